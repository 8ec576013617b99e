// Stopping test-session cores when the helper is told to terminate.
#pragma once

namespace qorvane {

// From the first call on, SIGTERM stops every session core (SIGTERM, 300 ms,
// SIGKILL) and ends the process with status 143. Later calls do nothing.
void install_sigterm_cleanup();

}  // namespace qorvane
