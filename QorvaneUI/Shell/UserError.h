// The UI module's one error with a ready message: every failure made for the
// user (node probes, routing, updates, runtime preparation, launch at login)
// is one, and callers show the message unchanged.
#pragma once

#include <string>

namespace qorvane::ui {

// A failure with its complete user text, already in the language of the
// moment it was raised.
struct UserError {
  std::string message;

  const std::string& description() const { return message; }
  bool operator==(const UserError&) const = default;
};

// The names each part of the module gives it.
using RoutingError = UserError;
using AppUpdateError = UserError;
using RuntimeInstallError = UserError;
using LoginStartupError = UserError;

}  // namespace qorvane::ui
