// The application's command runner: the one core under the main program's
// run_command and the UI module's runCommand. A program given by absolute
// path runs with a fixed PATH and the interface language, standard output
// and error merged in writing order, and a time limit; every outcome,
// including a failed start, comes back as a status and a text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appcore/language.h"
#include "base/process.h"

namespace qorvane::appcore {

// PATH of every child of the application.
inline constexpr char kChildPath[] = "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin";

inline constexpr int32_t kCouldNotRun = -1;  // not started, ended by a signal, or lost
inline constexpr int32_t kTimedOut = -2;

// What to do with output that is not UTF-8.
enum class InvalidUtf8 { replace, empty_text };

struct CommandOptions {
  std::optional<std::string> input;               // written to standard input, which then ends
  ChildInput no_input = ChildInput::null_device;  // standard input when input is none
  std::chrono::milliseconds limit{0};  // from the start; the whole process group is stopped then
  StopSignal stop = StopSignal::kill;  // how the group is stopped at the limit
  std::chrono::milliseconds stop_grace{
      1000};  // SIGTERM to SIGKILL, with StopSignal::terminate_then_kill
  InvalidUtf8 invalid_utf8 = InvalidUtf8::replace;
  std::string working_folder;  // used when it is a folder; else the application's own
  // The interface language, asked when the child starts (its QORVANE_LANG)
  // and again for a failure text, so a switch meanwhile shows at once.
  std::function<Language()> language;
};

// The main program's record of a child's outcome (run_command's), also what
// the UI module's runCommand is made from.
struct CommandOutput {
  std::string output;  // merged output, or the failure text
  int32_t status = 0;  // exit status, kCouldNotRun or kTimedOut
};

CommandOutput run_app_command(const std::string& program, const std::vector<std::string>& arguments,
                              const CommandOptions& options);

// The application's own environment with PATH and QORVANE_LANG set for a child.
std::map<std::string, std::string> child_environment(Language language);
// The same as changes to the application's environment (ProcessOptions::environment).
std::vector<std::pair<std::string, std::optional<std::string>>> child_environment_changes(
    Language language);

}  // namespace qorvane::appcore
