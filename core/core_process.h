// Starting the proxy core detached, and stopping test-session cores when the
// helper is told to terminate.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "result.h"

namespace qorvane {

// Starts binary in a new session with both output streams appended to
// log_file (created 0600 when missing); the helper keeps no handle to it.
Result<pid_t> spawn_core(const std::string& binary, const std::vector<std::string>& arguments,
                         const std::string& log_file, const std::string& working_folder);

// The spawn-core command: BINARY DIR LOGFILE PIDFILE. Silent; returns 0 or 1.
int spawn_core_command(const std::string& binary, const std::string& dir, const std::string& log_file,
                       const std::string& pid_file);

// From the first call on, SIGTERM stops every session core (SIGTERM, 300 ms,
// SIGKILL) and ends the process with status 143. Later calls do nothing.
void install_sigterm_cleanup();

}  // namespace qorvane
