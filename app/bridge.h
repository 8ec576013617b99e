// The main program's wrappers over the UI module's C interface: they take
// the module's C strings back (and release them) and turn them into the main
// program's own records.
#pragma once

#include <optional>
#include <string>

#include "appcore/login_state.h"
#include "base/result.h"

namespace qorvane::app {

// Disabled, enabled, requires approval, unavailable; login_state_word gives
// the word of each.
using appcore::login_state_word;
using LoginState = appcore::LoginState;

// A module string as text (invalid UTF-8 replaced by U+FFFD), released with
// qor_free; none for a null pointer.
std::optional<std::string> take_c_string(char* text);

// The launch-at-login state; a text that is none of the four words is unavailable.
LoginState login_state();

// Turns launch at login on or off: the state reached, or the module's
// message (empty when it gave none).
Result<LoginState, std::string> set_login_enabled(bool enable);

// Prepares the runtime folder: whether files were installed, or the message.
Result<bool, std::string> prepare_runtime();

// After prepare_runtime: fine when it installed files or mihomoctl.sh in
// the runtime folder has an execute bit; else "This build does not include
// runtime components."
Result<void, std::string> check_runtime_components(bool installed);

}  // namespace qorvane::app
