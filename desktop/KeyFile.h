// Reading the desktop's key files ("[Group]" headers, "Key=Value" lines):
// XDG desktop entries and KDE's settings files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorvane::desktop {

// The value of key in group, white space around "=" and the value removed;
// a later line wins; comments ("#") and lines of other groups are skipped.
// None when the key is not in the group.
std::optional<std::string> keyFileValue(std::string_view text, std::string_view group,
                                        std::string_view key);

}  // namespace qorvane::desktop
