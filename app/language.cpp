/*
 * Both pickers ask `appqt::interface_language` anew on every call, mapping it to a bool or to one
 * of two texts.
 */
#include "app/language.h"

#include "appcore/language.h"
#include "appqt/user_defaults.h"

namespace qorvane::app {

bool current_language() {
  return appqt::interface_language() == appcore::Language::en;
}

std::string pick_app_text(std::string_view zh, std::string_view en) {
  return appcore::pick(appqt::interface_language(), zh, en);
}

}  // namespace qorvane::app
