// The UI module's language: AppLanguage and L, the same rule as the main
// program's pickers. Texts are UTF-8 std::string; widgets convert them.
#pragma once

#include <string>
#include <string_view>

#include "appcore/language.h"

namespace qorvane::ui {

// Cases zh and en, raw values "zh" and "en".
using AppLanguage = appcore::Language;

// AppLanguage.current: the user default QorvaneLanguage when it is "zh" or
// "en", else zh when the first system language begins with "zh", else en.
// Read anew on every call; safe on any thread.
AppLanguage currentAppLanguage();

std::string_view rawValue(AppLanguage language);

// The text of the current language.
std::string L(std::string_view zh, std::string_view en);

}  // namespace qorvane::ui
