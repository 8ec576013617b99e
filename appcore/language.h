// The language rule both halves of the application follow: the user's choice
// when there is one, else the system's first preferred language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorvane::appcore {

enum class Language { zh, en };

// Where the user's choice is stored: QSettings with this organization and
// application name, i.e. $XDG_CONFIG_HOME/Qorvane/Qorvane.conf.
inline constexpr char kSettingsOrganization[] = "Qorvane";
inline constexpr char kSettingsApplication[] = "Qorvane";
inline constexpr char kLanguageKey[] = "QorvaneLanguage";

// A stored value of exactly "zh" or "en" decides; any other value is
// ignored. Otherwise Chinese when the first system language begins with "zh",
// else English (also without any system language).
Language choose_language(const std::optional<std::string>& stored,
                         const std::optional<std::string>& first_system_language);

// "zh" or "en": the value children get as QORVANE_LANG.
std::string_view language_code(Language language);

std::string pick(Language language, std::string_view zh, std::string_view en);

}  // namespace qorvane::appcore
