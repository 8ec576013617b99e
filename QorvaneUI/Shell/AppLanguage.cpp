/*
 * Forwards the language services to appcore: the current language from the user defaults, its
 * code, and L's choice by that language.
 */
#include "QorvaneUI/Shell/AppLanguage.h"

#include "appqt/user_defaults.h"

namespace qorvane::ui {

AppLanguage currentAppLanguage() {
  return appqt::interface_language();
}

std::string_view rawValue(AppLanguage language) {
  return appcore::language_code(language);
}

std::string L(std::string_view zh, std::string_view en) {
  return appcore::pick(currentAppLanguage(), zh, en);
}

}  // namespace qorvane::ui
