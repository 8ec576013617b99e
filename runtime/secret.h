// The controller secret of the runtime folder (.api-secret).
#pragma once

#include <string>

namespace qorvane::runtime {

// How bytes that are not UTF-8 are read.
enum class SecretText {
  lossy,   // replaced by U+FFFD (the helper)
  strict,  // the file counts as unreadable (the application)
};

// The secret file's text trimmed of white space and line breaks at both
// ends; the empty text when it cannot be read. Only a regular file of at
// most a few KiB is read.
std::string read_secret(const std::string& home, SecretText rule);

}  // namespace qorvane::runtime
