// The application bundle's own facts, found at run time from the running
// executable, so that a bundle copied elsewhere still finds its parts:
// Qorvane.app/Contents/{MacOS/<programs>,Resources/,Info.plist}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorvane::appcore {

struct BundleLayout {
  // The bundle folder (".../Qorvane.app") when the executable sits in
  // "Contents/MacOS" of one; else the executable's own folder.
  std::string path;
  bool in_bundle = false;
};

// The layout around an executable path.
BundleLayout bundle_layout_for(std::string_view executable);

// The running executable (/proc/self/exe); empty when it cannot be read.
std::string executable_path();

// bundle_layout_for(executable_path()), read anew on every call.
BundleLayout main_bundle();

// path + "/Contents/MacOS/" + name.
std::string bundle_executable(const BundleLayout& bundle, std::string_view name);

// path + "/Contents/Resources" when that is a folder.
std::optional<std::string> bundle_resources(const BundleLayout& bundle);

// The string value of a top-level key of the bundle's Contents/Info.plist;
// none when the file, the key or a string value is missing.
std::optional<std::string> info_string(const BundleLayout& bundle, std::string_view key);

// The same lookup in the text of an XML property list.
std::optional<std::string> plist_string(std::string_view plist, std::string_view key);

}  // namespace qorvane::appcore
