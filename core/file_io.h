// Reading whole files with the cause of a failure kept, and writing all of a
// text to a descriptor.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "result.h"

namespace qorvane {

// The file's bytes, at most max_bytes of them; the errno of a failed open or read.
Result<std::string, int> read_file_bytes(const std::string& path,
                                         size_t max_bytes = std::numeric_limits<size_t>::max());

// Writes every byte, going on after partial writes and interruptions; a write
// that writes nothing or fails otherwise is a failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace qorvane
