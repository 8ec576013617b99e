/*
 * Reads the core's pid and secret files and probes the named process, giving the running test both
 * halves share. read_pid_file sorts the pid file into four states through read_utf8_file,
 * pid_from_text and a signal-0 probe; core_is_running asks the controller only in the state where
 * the file exists but its text cannot be read.
 */
#include "appcore/core_files.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "base/file_io.h"
#include "base/number.h"
#include "base/unicode.h"

namespace qorvane::appcore {

std::optional<int32_t> parse_int32(std::string_view text) {
  std::optional<int64_t> value = parse_int64(text);
  // Range-checked through a 64-bit parse: "2147483648" parses but is refused.
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*value);
}

std::optional<pid_t> pid_from_text(std::string_view text) {
  std::optional<int32_t> number = parse_int32(trim_unicode_space(text));
  // Trimmed first, so "1234\n" gives 1234; zero and negatives are refused.
  if (!number || *number < 1) return std::nullopt;
  return static_cast<pid_t>(*number);
}

bool process_exists(pid_t pid) {
  // errno is read only when kill fails; EPERM means the process exists but belongs to another
  // user, and any other error counts as no process.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<std::string> read_utf8_file(const std::string& path) {
  Result<std::string, int> bytes = read_file_bytes(path);
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

PidFileState read_pid_file(const std::string& path) {
  struct stat info {};
  // Only a failed stat counts as missing; a file that exists but cannot be opened or is not UTF-8
  // is unreadable.
  if (::stat(path.c_str(), &info) != 0) return PidFileState::missing;
  std::optional<std::string> text = read_utf8_file(path);
  if (!text) return PidFileState::unreadable;
  std::optional<pid_t> pid = pid_from_text(*text);
  // Text that names no valid process id counts as stopped, the same as a dead process.
  return pid && process_exists(*pid) ? PidFileState::running : PidFileState::stopped;
}

bool core_is_running(const std::string& pid_file, const std::function<bool()>& controller_answers) {
  switch (read_pid_file(pid_file)) {
    case PidFileState::running:
      return true;
    case PidFileState::unreadable:
      // Only this state costs a controller request.
      return controller_answers();
    case PidFileState::missing:
    case PidFileState::stopped:
      break;
  }
  return false;
}

std::string read_secret_file(const std::string& path) {
  std::optional<std::string> text = read_utf8_file(path);
  // Trimming drops the file's line end, so "abc\n" gives "abc".
  return text ? std::string(trim_unicode_space(*text)) : std::string();
}

}  // namespace qorvane::appcore
