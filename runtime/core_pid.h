// Whether the core runs: the process id in the runtime folder's pid file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qorvane::runtime {

// The process id a pid file's text names: a signed 32-bit decimal number
// (an optional "+" or "-" and digits) once white space is trimmed, and only 1
// to 2147483647 (0 and negative numbers would probe whole process groups).
std::optional<pid_t> pid_from_text(std::string_view text);

// A signal-0 probe succeeds, or fails only because the process belongs to
// another user.
bool process_exists(pid_t pid);

enum class PidFileState {
  missing,     // nothing stands at the path: no core
  unreadable,  // something does, but not a small regular file of UTF-8 text
  running,     // it names a live process
  stopped,     // it names no process, or no valid process id
};

PidFileState read_pid_file(const std::string& path);

// The helper's test: only a pid file naming a live process counts.
bool core_is_running(const std::string& home);

// The application's test: the same, and when the pid file exists but cannot
// be read, what controller_answers says (a request of "/version").
bool core_is_running(const std::string& home, const std::function<bool()>& controller_answers);

}  // namespace qorvane::runtime
