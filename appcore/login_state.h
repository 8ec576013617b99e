// Launch at login as both halves of the application name it: four states and
// the words the UI module's C interface carries them in.
#pragma once

#include <optional>
#include <string_view>

namespace qorvane::appcore {

enum class LoginState { disabled, enabled, requires_approval, unavailable };

// "disabled", "enabled", "requiresApproval", "unavailable".
std::string_view login_state_word(LoginState state);

// Only those four exact words.
std::optional<LoginState> login_state_from_word(std::string_view word);

}  // namespace qorvane::appcore
