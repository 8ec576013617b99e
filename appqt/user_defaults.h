// The application's user defaults and the interface language read from them.
#pragma once

#include <memory>

#include "appcore/language.h"

class QSettings;

namespace qorvane::appqt {

// The standard user defaults: QSettings of organization and application
// "Qorvane" ($XDG_CONFIG_HOME/Qorvane/Qorvane.conf). Objects made on several
// threads at once share one store and see each other's changes.
std::unique_ptr<QSettings> user_defaults();

// The interface language now: the user default QorvaneLanguage over the
// system's first preferred language (appcore::choose_language).
appcore::Language interface_language();

}  // namespace qorvane::appqt
