// Launch at login: one of four states, switched through a registration that
// may accept, refuse or defer, and read back after every step. On Linux the
// registration is the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/qorvane.desktop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QorvaneUI/Shell/UserError.h"
#include "appcore/login_state.h"
#include "base/result.h"

namespace qorvane::desktop {
class Opener;
}

namespace qorvane::ui {

// Cases disabled, enabled, requires_approval, unavailable; raw values
// "disabled", "enabled", "requiresApproval", "unavailable".
using LoginStartupState = appcore::LoginState;

inline std::string_view rawValue(LoginStartupState state) {
  return appcore::login_state_word(state);
}

// What the controller works through. register and unregister fail with the
// system's description of what went wrong.
class LoginRegistration {
 public:
  virtual ~LoginRegistration() = default;
  virtual LoginStartupState status() = 0;
  virtual Result<void, std::string> registerItem() = 0;
  virtual Result<void, std::string> unregisterItem() = 0;
};

// The autostart folder: $XDG_CONFIG_HOME/autostart, where an unset, empty or
// relative XDG_CONFIG_HOME means $HOME/.config. Read anew on every call.
std::string autostartFolder();

// The XDG autostart entry. No entry: disabled; an entry: enabled, unless it
// says Hidden=true or X-GNOME-Autostart-enabled=false (the desktop's own
// switch turned it off: requires approval); an entry that cannot be read, or
// a folder that cannot hold one: unavailable. Register writes the entry
// (atomically, Exec naming executable); unregister removes it.
class AutostartRegistration : public LoginRegistration {
 public:
  AutostartRegistration(std::string entryPath, std::string executable);
  // autostartFolder()/qorvane.desktop, naming the running executable.
  static std::shared_ptr<AutostartRegistration> forCurrentUser();

  LoginStartupState status() override;
  Result<void, std::string> registerItem() override;
  Result<void, std::string> unregisterItem() override;

  const std::string& entryPath() const { return entryPath_; }

 private:
  std::string entryPath_;
  std::string executable_;
};

// The entry's text for an executable (Exec quoted by the Desktop Entry
// rules).
std::string autostartEntryText(const std::string& executable);

class LoginStartupController {
 public:
  // Over AutostartRegistration::forCurrentUser().
  LoginStartupController();
  explicit LoginStartupController(std::shared_ptr<LoginRegistration> registration);

  LoginStartupState state();
  // The state reached: enabling counts approval still pending as success.
  Result<LoginStartupState, LoginStartupError> setEnabled(bool enable);

 private:
  std::shared_ptr<LoginRegistration> registration_;
};

// Shows where launch at login is managed: the autostart folder, made first
// when missing (the desktop's startup settings read the same entries).
void openLoginItemsSettings(desktop::Opener& opener);

}  // namespace qorvane::ui
