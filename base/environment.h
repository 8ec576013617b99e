// Settings read from the environment. Each caller keeps its own rule for an
// empty value: a setting with a built-in default treats it as unset.
#pragma once

#include <optional>
#include <string>

namespace qorvane {

// The variable's value when it is set and valid UTF-8 (an empty value too).
std::optional<std::string> environment_value(const char* variable);

// The variable's value, or fallback when it is unset, empty or not UTF-8.
std::string environment_setting(const char* variable, const char* fallback);

}  // namespace qorvane
