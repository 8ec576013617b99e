// Stopping test-session cores when the helper is told to terminate.
#pragma once

namespace qorvane {

// From the first call on, SIGTERM stops every session core (SIGTERM, 300 ms,
// SIGKILL), removes the session folders still listed and ends the process
// with status 143. Later calls do nothing.
void install_sigterm_cleanup();

// SIGTERM arrived and the clean-up is ending the process: whatever the
// command found out since (a session core that vanished under it) is no
// answer to give.
bool termination_started();

// Waits for the clean-up to end the process; call once termination_started().
[[noreturn]] void await_termination();

}  // namespace qorvane
