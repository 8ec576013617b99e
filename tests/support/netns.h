// Tests that need the application's fixed ports (controller 127.0.0.1:9090, mixed proxy 127.0.0.1:7890).
//
// Such a test starts with QORVANE_FIXED_PORTS_TEST(); and has "FixedPorts" in its suite or test name:
//
//   TEST(CoreControlFixedPorts, ReloadsRunningCore) {
//     QORVANE_FIXED_PORTS_TEST();
//     ... start a core on 9090/7890 and test against it ...
//   }
//
// Where `unshare -rn` works, the macro re-runs just this test (--gtest_filter) in a new user and
// network namespace with its own loopback (`ip link set lo up`) and reports that run's outcome, so
// such tests never meet each other or a real core. Where namespaces are refused it runs the test on
// the host's loopback; ctest then serialises all "FixedPorts" tests through the resource lock
// `fixed_ports` (tests/support/support.cmake), and the test fails with a clear message when a port
// is already taken. Everything the test talks to (servers, cores) must be started after the macro,
// inside the test: the namespace cannot reach listeners of the outer process. Fixture SetUp/TearDown
// run in both the outer and the inner process.
// QORVANE_TEST_NO_NETNS=1 forces the host-loopback path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace qorvane::testing {

inline constexpr uint16_t kControllerPort = 9090;
inline constexpr uint16_t kMixedPort = 7890;

struct NetnsSupport {
  bool available = false;
  std::string reason;  // why not, when unavailable
};

// Whether `unshare -rn` with `ip link set lo up` works here (probed once per process).
const NetnsSupport& private_netns_support();
// True when this process runs in a private network namespace entered through these helpers.
bool in_private_netns();
// Runs `program` with `args` in a new user + network namespace whose loopback is up.
ProgramResult run_in_private_netns(const std::string& program, const std::vector<std::string>& args,
                                   const RunOptions& options = {});
// "" when every port of `ports` can be bound on 127.0.0.1, else a message naming the taken ones.
std::string busy_ports_message(const std::vector<uint16_t>& ports);

enum class FixedPortsStep { run_here, done };
// The logic behind QORVANE_FIXED_PORTS_TEST: `done` when the test was run (or failed) elsewhere.
FixedPortsStep fixed_ports_step(const std::vector<uint16_t>& ports = {kControllerPort, kMixedPort});

}  // namespace qorvane::testing

// First statement of a test that binds the fixed ports; optional argument: the list of ports.
#define QORVANE_FIXED_PORTS_TEST(...)                                                                   \
  if (::qorvane::testing::fixed_ports_step(__VA_ARGS__) == ::qorvane::testing::FixedPortsStep::done) \
  return
