/*
 * Turns any failure of the atomic write into one failure carrying kWriteConfigFailed, picked by
 * pick_text when it happens.
 */
#include "model/config_file.h"

#include "base/file_io.h"

namespace qorvane {

const TextPair kWriteConfigFailed{"无法写入配置文件。", "Could not write the config file."};

Status write_config_file(const std::string& path, std::string_view content) {
  if (!write_file_atomic(path, content)) return fail(pick_text(kWriteConfigFailed));
  return {};
}

}  // namespace qorvane
