/*
 * Builds the process options for one application command, runs it and turns every outcome into a
 * CommandOutput of text and status. run_app_command maps CommandOptions onto the runner's
 * ProcessOptions and asks the language callback both for the child's QORVANE_LANG and for any
 * failure text. child_environment_changes is the one list of PATH and QORVANE_LANG overrides,
 * which child_environment lays over the process's own environment.
 */
#include "appcore/command.h"

#include <cstring>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/unicode.h"

// The process environment, walked by child_environment.
extern char** environ;

namespace qorvane::appcore {

namespace {

Language language_now(const CommandOptions& options) {
  // Without a language callback everything is English.
  return options.language ? options.language() : Language::en;
}

}  // namespace

CommandOutput run_app_command(const std::string& program, const std::vector<std::string>& arguments,
                              const CommandOptions& options) {
  ProcessOptions process;
  // Given input wins over no_input; an empty input string still selects written input, with
  // nothing to write.
  if (options.input) {
    process.input = ChildInput::bytes;
    process.input_bytes = *options.input;
  } else {
    process.input = options.no_input;
  }
  process.errors = ChildErrors::merged;
  process.deadline = options.limit;
  process.stop = options.stop;
  process.stop_grace = options.stop_grace;
  // Its own group, so that at the limit whatever it started goes with it.
  process.process_group = true;
  if (is_folder(options.working_folder)) process.working_folder = options.working_folder;
  process.environment = child_environment_changes(language_now(options));
  // A descendant that keeps the output pipe open must not hold the caller;
  // the default bound of the runner applies.

  ProcessResult run = run_process(program, arguments, process);
  // A failed start gives kCouldNotRun with the system's error text after the prefix.
  if (!run.started) {
    return {pick(language_now(options), "无法执行: ", "Could not run: ") +
                system_error_text(run.start_error),
            kCouldNotRun};
  }
  // Counts as a timeout only when the wait itself worked; a failed wait falls through to
  // kCouldNotRun below, keeping whatever output was gathered.
  if (run.timed_out && !run.wait_failed)
    return {pick(language_now(options), "命令超时", "Command timed out"), kTimedOut};

  CommandOutput result;
  // A child ended by a signal, or whose wait failed, has no exit code and gets kCouldNotRun.
  result.status = run.exited && !run.wait_failed ? run.code : kCouldNotRun;
  // With empty_text, output that is not valid UTF-8 is dropped whole while the status still
  // stands.
  if (options.invalid_utf8 == InvalidUtf8::replace)
    result.output = to_valid_utf8(run.output);
  else if (is_valid_utf8(run.output))
    result.output = std::move(run.output);
  return result;
}

std::map<std::string, std::string> child_environment(Language language) {
  std::map<std::string, std::string> environment;
  // Entries without "=" are skipped; for a repeated name emplace keeps the first one.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    environment.emplace(std::string(*entry, static_cast<size_t>(equals - *entry)),
                        std::string(equals + 1));
  }
  for (auto& [name, value] : child_environment_changes(language)) environment[name] = *value;
  return environment;
}

std::vector<std::pair<std::string, std::optional<std::string>>> child_environment_changes(
    Language language) {
  // With Language::zh this is PATH set to kChildPath and QORVANE_LANG set to "zh"; neither entry
  // is ever none.
  return {{"PATH", std::string(kChildPath)},
          {"QORVANE_LANG", std::string(language_code(language))}};
}

}  // namespace qorvane::appcore
