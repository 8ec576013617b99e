/*
 * Chooses the interface language from the stored choice and the system's first language, and maps
 * a language to its code and to one of two texts.
 */
#include "appcore/language.h"

namespace qorvane::appcore {

Language choose_language(const std::optional<std::string>& stored,
                         const std::optional<std::string>& first_system_language) {
  if (stored == "zh") return Language::zh;
  if (stored == "en") return Language::en;
  // A prefix test, so "zh_CN" and "zh-Hant" both give Chinese.
  if (first_system_language && first_system_language->starts_with("zh")) return Language::zh;
  return Language::en;
}

std::string_view language_code(Language language) {
  return language == Language::en ? "en" : "zh";
}

std::string pick(Language language, std::string_view zh, std::string_view en) {
  return std::string(language == Language::en ? en : zh);
}

}  // namespace qorvane::appcore
