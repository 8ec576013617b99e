/*
 * Opens the application's user-scope settings store in the platform's native format and works out
 * the interface language from it. A stored string under the language key is weighed against the
 * system's first UI language by appcore::choose_language.
 */
#include "appqt/user_defaults.h"

#include <QLocale>
#include <QSettings>
#include <QStringList>

namespace qorvane::appqt {

std::unique_ptr<QSettings> user_defaults() {
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                     appcore::kSettingsOrganization, appcore::kSettingsApplication);
}

appcore::Language interface_language() {
  QVariant stored = user_defaults()->value(appcore::kLanguageKey);
  QStringList system = QLocale::system().uiLanguages();
  // A stored value of any type but a string is passed as none, and so is an empty system language
  // list.
  return appcore::choose_language(
      stored.typeId() == QMetaType::QString ? std::optional(stored.toString().toStdString())
                                            : std::nullopt,
      system.isEmpty() ? std::nullopt : std::optional(system.first().toStdString()));
}

}  // namespace qorvane::appqt
