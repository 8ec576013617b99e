/*
 * Runs one helper program for an upgrade step and returns its exit status and UTF-8 output. The
 * process runner is configured to use the null device as input, merge error output into the
 * output, start a new session, close other descriptors, and use the children's environment. While
 * the program runs, the observer forwards output that has changed, plus a tick on each poll. After
 * the program ends, the caller gets the whole output and one more tick.
 */
#include "QorvaneUI/UpgradeCenter/UpgradeProcess.h"

#include <cstring>

#include "QorvaneUI/Shell/AppLanguage.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "base/process.h"
#include "base/unicode.h"

namespace qorvane::ui {

std::string systemErrorText(int error) {
  return std::strerror(error);
}

std::vector<std::pair<std::string, std::optional<std::string>>> upgradeChildEnvironment() {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  // Wraps each variable in an optional that is always set, the runner's form for an assignment.
  for (auto& [name, value] : childEnvironment()) changes.emplace_back(name, std::move(value));
  return changes;
}

UpdateResult<UpgradeRun> UpgradeProcess::run(const std::string& executable,
                                             const std::vector<std::string>& arguments,
                                             const UpgradeProcessOptions& options) {
  ProcessOptions process;
  process.input = ChildInput::null_device;
  process.errors = ChildErrors::merged;
  process.deadline = options.limit;
  process.poll_interval = options.pollInterval;
  process.stop = StopSignal::terminate_detached;
  process.stop_grace = options.stopGrace;
  process.new_session = true;
  process.environment = upgradeChildEnvironment();
  process.close_other_descriptors = true;
  process.output_grace = options.outputGrace;

  std::string delivered;
  std::string last_bytes;
  process.observer = [&](const std::string& bytes) {
    // Skips the UTF-8 conversion when the byte count is unchanged since the last poll. Even when
    // the size changed, output is delivered only if the converted text differs from what was
    // delivered before.
    if (bytes.size() != last_bytes.size()) {
      last_bytes = bytes;
      std::string text = to_valid_utf8(bytes);
      if (text != delivered) {
        delivered = std::move(text);
        if (options.onOutput) options.onOutput(delivered);
      }
    }
    if (options.onTick) options.onTick();
  };

  ProcessResult result = run_process(executable, arguments, process);
  // A launch failure reports the system's text for the start error. A time-out reports its own
  // text, and any partial output is discarded.
  if (!result.started) return fail(AppUpdateError{systemErrorText(result.start_error)});
  if (result.timed_out)
    return fail(AppUpdateError{
        L("更新超时，请检查网络后重试。", "Update timed out. Check your network and try again.")});

  UpgradeRun run;
  // A program ended by a signal reports the signal number as its status. Callers treat any
  // non-zero status as a failed step.
  run.status = result.exited ? result.code : result.signal;
  run.text = to_valid_utf8(result.output);
  if (options.onOutput) options.onOutput(run.text);
  if (options.onTick) options.onTick();
  return run;
}

}  // namespace qorvane::ui
