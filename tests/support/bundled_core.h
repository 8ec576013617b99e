// The bundle's proxy core (the stand-in, or a real core put in its place) in a
// runtime folder of a test, started from a configuration as the service
// scripts start it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/run_program.h"

namespace qorvane::testing {

// Contents/MacOS/mihomo of this build tree.
std::string bundled_core_path();

// Links the bundled core into `home` as "mihomo" and copies the "good" rule
// data fixtures next to it. Throws std::runtime_error on failure.
void prepare_core_home(const std::string& home);

// `mihomo -d home -f config` in the background in its own process group, its
// output appended to `log`; the group is stopped on destruction.
class RunningCore {
 public:
  // Waits until 127.0.0.1:`port` accepts. Throws std::runtime_error (with the
  // log) when the core cannot start or does not listen within 10 s.
  RunningCore(const std::string& home, const std::string& config, const std::string& log,
              uint16_t port);
  RunningCore(const RunningCore&) = delete;
  RunningCore& operator=(const RunningCore&) = delete;

  pid_t pid() const { return process_.pid(); }

 private:
  BackgroundProcess process_;
};

}  // namespace qorvane::testing
