/*
 * Decides whether the core runs from its pid file. read_pid_file reads the file under a size
 * ceiling, requires UTF-8, parses the id and probes it with signal 0. The two core_is_running
 * overloads differ only in how they treat a file that exists but cannot be read.
 */
#include "runtime/core_pid.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>

#include "base/file_io.h"
#include "base/number.h"
#include "base/unicode.h"
#include "runtime/files.h"

namespace qorvane::runtime {

std::optional<pid_t> pid_from_text(std::string_view text) {
  // " 42\n" gives 42; "0", "-5" and "abc" give none.
  std::optional<int32_t> number = parse_int32(trim_unicode_space(text));
  if (!number || *number < 1) return std::nullopt;
  return static_cast<pid_t>(*number);
}

bool process_exists(pid_t pid) {
  // Signal 0 sends nothing. errno is read only when kill fails, and EPERM still means a process
  // exists.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

PidFileState read_pid_file(const std::string& path) {
  auto bytes = read_regular_file(path, kSmallFileReadLimit);
  // Nothing at the path, or a file where a folder above it should be.
  if (!bytes)
    return bytes.error() == ENOENT || bytes.error() == ENOTDIR ? PidFileState::missing
                                                                : PidFileState::unreadable;
  if (!is_valid_utf8(*bytes)) return PidFileState::unreadable;
  std::optional<pid_t> pid = pid_from_text(*bytes);
  // Text that names no valid id counts as stopped, not unreadable.
  return pid && process_exists(*pid) ? PidFileState::running : PidFileState::stopped;
}

bool core_is_running(const std::string& home) {
  return read_pid_file(join_path(home, kPidFile)) == PidFileState::running;
}

bool core_is_running(const std::string& home, const std::function<bool()>& controller_answers) {
  switch (read_pid_file(join_path(home, kPidFile))) {
    case PidFileState::running:
      return true;
    case PidFileState::unreadable:
      // Only an unreadable file falls back to asking the controller.
      return controller_answers();
    case PidFileState::missing:
    case PidFileState::stopped:
      break;
  }
  return false;
}

}  // namespace qorvane::runtime
