// One outside program of an upgrade step: its merged output streamed to the
// caller while it runs, a tick at every poll, and a time limit after which
// the program and its process group are told to stop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QorvaneUI/UpgradeCenter/Releases.h"

namespace qorvane::ui {

struct UpgradeRun {
  int status = 0;    // the exit code, or the number of the ending signal
  std::string text;  // the whole output, invalid UTF-8 as U+FFFD
};

struct UpgradeProcessOptions {
  // Whole output so far, on the calling thread, only when it changed; once
  // more at the end whether or not it changed.
  std::function<void(const std::string&)> onOutput;
  // On the calling thread at every poll and once at the end.
  std::function<void()> onTick;
  // From the start; past it the run fails with the time-out text.
  std::chrono::milliseconds limit{std::chrono::seconds(60)};
  std::chrono::milliseconds pollInterval{150};
  // After the exit, how long a descendant holding the pipe may delay the end.
  std::chrono::milliseconds outputGrace{std::chrono::seconds(5)};
  // After SIGTERM at the time limit, how long before SIGKILL ends the group.
  std::chrono::milliseconds stopGrace{std::chrono::seconds(3)};
};

struct UpgradeProcess {
  // Starts executable (no shell, no PATH search) in a new session with the
  // children's environment and the null device as input. Fails with the
  // launch error's text, or with the time-out text once the limit passed
  // (the group is then sent SIGTERM, SIGKILL after stopGrace, and reaped in
  // the background). A non-zero status is a result, not a failure.
  static UpdateResult<UpgradeRun> run(const std::string& executable,
                                      const std::vector<std::string>& arguments,
                                      const UpgradeProcessOptions& options);
};

// The user text of an errno.
std::string systemErrorText(int error);

// The shell's environment for children (childEnvironment) in the runner's
// form: every variable set.
std::vector<std::pair<std::string, std::optional<std::string>>> upgradeChildEnvironment();

}  // namespace qorvane::ui
