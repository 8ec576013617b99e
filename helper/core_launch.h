// Starting the proxy core detached from the helper.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace qorvane {

// Starts binary in a new session with both output streams appended to
// log_file (created 0600 when missing); the helper keeps no handle to it.
Result<pid_t> spawn_core(const std::string& binary, const std::vector<std::string>& arguments,
                         const std::string& log_file, const std::string& working_folder);

}  // namespace qorvane
