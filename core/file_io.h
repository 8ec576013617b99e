// Reading whole files with the cause of a failure kept.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "result.h"

namespace qorvane {

// The file's bytes, at most max_bytes of them; the errno of a failed open or read.
Result<std::string, int> read_file_bytes(const std::string& path,
                                         size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace qorvane
