/*
 * Converts launch-at-login states to their interface words and back; login_state_from_word tries
 * each state through login_state_word, so both directions share one mapping.
 */
#include "appcore/login_state.h"

namespace qorvane::appcore {

std::string_view login_state_word(LoginState state) {
  switch (state) {
    case LoginState::disabled:
      return "disabled";
    case LoginState::enabled:
      return "enabled";
    case LoginState::requires_approval:
      return "requiresApproval";
    case LoginState::unavailable:
      break;
  }
  // Any value outside the four named states also gives "unavailable".
  return "unavailable";
}

std::optional<LoginState> login_state_from_word(std::string_view word) {
  for (LoginState state : {LoginState::disabled, LoginState::enabled, LoginState::requires_approval,
                           LoginState::unavailable})
    if (login_state_word(state) == word) return state;
  return std::nullopt;
}

}  // namespace qorvane::appcore
