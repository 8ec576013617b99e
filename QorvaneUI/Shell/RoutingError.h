// The UI module's one error with a ready message: node probes and routing
// fail with it, and callers show the message unchanged.
#pragma once

#include <string>

namespace qorvane::ui {

// A failure with its complete user text, already in the language of the
// moment it was raised.
struct RoutingError {
  std::string message;

  const std::string& description() const { return message; }
  bool operator==(const RoutingError&) const = default;
};

}  // namespace qorvane::ui
