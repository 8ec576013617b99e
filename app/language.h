// The main program's language pickers; the same rule as the UI module's.
#pragma once

#include <string>
#include <string_view>

namespace qorvane::app {

// True when the interface language is English, false for Chinese: the user
// default QorvaneLanguage when it is "zh" or "en", else the first system
// language. Read anew on every call.
bool current_language();

// The text of the current language.
std::string pick_app_text(std::string_view zh, std::string_view en);

}  // namespace qorvane::app
