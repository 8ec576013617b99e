// The helper's atomic write of a configuration file, with its one message.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"

namespace qorvane {

extern const TextPair kWriteConfigFailed;  // a write or backup failure

// write_file_atomic with the helper's message for any failure.
Status write_config_file(const std::string& path, std::string_view content);

}  // namespace qorvane
