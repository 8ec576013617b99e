// Runs a part of a test with the UI module in one interface language: the
// user default QorvaneLanguage, put back as it was (or removed) at the end.
// The one language helper of every UI-module test.
#pragma once

#include <QSettings>
#include <QVariant>

#include "appcore/language.h"
#include "appqt/user_defaults.h"

namespace qorvane::testing {

enum class Lang { zh, en };

// "zh" or "en", the stored value (and a name for files of one language).
inline const char* code(Lang lang) {
  return lang == Lang::en ? "en" : "zh";
}

class UseLanguage {
 public:
  explicit UseLanguage(Lang lang) : UseLanguage(code(lang)) {}
  // "zh" or "en" (any other text: the system's language decides).
  explicit UseLanguage(const char* language) : previous_(appqt::user_defaults()->value(kKey)) {
    set(language);
  }
  ~UseLanguage() {
    if (previous_.isValid()) {
      appqt::user_defaults()->setValue(kKey, previous_);
    } else {
      appqt::user_defaults()->remove(kKey);
    }
  }
  UseLanguage(const UseLanguage&) = delete;
  UseLanguage& operator=(const UseLanguage&) = delete;

  // Sets the user default for good (a test program's start); a scope around it still puts
  // its value back.
  static void set(Lang lang) { set(code(lang)); }
  static void set(const char* language) { appqt::user_defaults()->setValue(kKey, language); }

 private:
  static constexpr const char* kKey = appcore::kLanguageKey;
  QVariant previous_;
};

}  // namespace qorvane::testing
