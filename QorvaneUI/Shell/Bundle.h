// The running application bundle's facts, read at run time from the
// executable's own path (a copied bundle still finds its parts).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorvane::ui {

// ".../Qorvane.app"; outside a bundle, the executable's folder.
std::string mainBundlePath();

// Contents/MacOS/<name> of the running bundle.
std::string bundleExecutablePath(std::string_view name);

// Contents/Resources of the running bundle, when it is a folder.
std::optional<std::string> bundleResourcesPath();

// A string value of the bundle's Info.plist ("CFBundleShortVersionString",
// "CFBundleVersion"); none when missing or not a string.
std::optional<std::string> bundleInfoString(std::string_view key);

// The same of another bundle (".../Qorvane.app"), such as a copy being
// replaced or staged.
std::optional<std::string> bundleInfoString(const std::string& bundle, std::string_view key);

}  // namespace qorvane::ui
