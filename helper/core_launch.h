// Starting the proxy core detached from the helper.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace qorvane {

// Opens path (open(2) flags and mode) only as a regular file at that very
// name: a link is refused, and so is a FIFO, a device or a folder. The core
// may be started as root, and must then write nowhere else. -1 on refusal.
int open_own_file(const std::string& path, int flags, mode_t mode);

// Starts binary in a new session with both output streams appended to
// log_file (created 0600 when missing; only a regular file, never through
// a link); the helper keeps no handle to it.
Result<pid_t> spawn_core(const std::string& binary, const std::vector<std::string>& arguments,
                         const std::string& log_file, const std::string& working_folder);

}  // namespace qorvane
