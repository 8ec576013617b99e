// The core's files in the runtime folder that both halves of the application
// read: the pid file (is the core running?) and the controller secret.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qorvane::appcore {

// A signed 32-bit decimal number: an optional "+" or "-" and digits only.
std::optional<int32_t> parse_int32(std::string_view text);

// The process id a pid file's text names: parse_int32 of the trimmed text,
// and only 1 to 2147483647 (0 and negative numbers would probe whole process
// groups).
std::optional<pid_t> pid_from_text(std::string_view text);

// A signal-0 probe succeeds, or fails only because the process belongs to
// another user.
bool process_exists(pid_t pid);

enum class PidFileState {
  missing,     // its metadata cannot be read: no core
  unreadable,  // it exists but cannot be read as UTF-8 text
  running,     // it names a live process
  stopped,     // it names no process, or no valid process id
};

PidFileState read_pid_file(const std::string& path);

// The running test of both halves: the pid file names a live process; when
// it exists but cannot be read, what controller_answers says (a request of
// "/version" with a 1 s limit).
bool core_is_running(const std::string& pid_file, const std::function<bool()>& controller_answers);

// The file's text when it can be read and is UTF-8.
std::optional<std::string> read_utf8_file(const std::string& path);

// The secret file's text trimmed of white space and line ends at both ends;
// empty when it cannot be read as UTF-8.
std::string read_secret_file(const std::string& path);

}  // namespace qorvane::appcore
