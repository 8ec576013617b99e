/*
 * Self-tests for the private network namespace helpers. They report whether such namespaces can be
 * made, and check that a command run inside one gets its own working loopback where a port already
 * bound on the host is free. They also check the busy-port message. The fixed-port tests run
 * inside a namespace where one is available. Two of them rerun this same test binary as a child
 * with environment variables set, then check the child's exit code and output for the reports they
 * expect.
 */
#include "support/netns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "support/fake_core.h"
#include "support/http_server.h"

namespace qorvane::testing {
namespace {

TEST(Netns, ReportsWhetherNamespacesWork) {
  const NetnsSupport& support = private_netns_support();
  // The result goes to standard output, so the test log states either way whether the namespace
  // tests below can run.
  std::cout << "private network namespaces: " << (support.available ? "available" : "unavailable: " + support.reason)
            << "\n";
  if (!support.available) {
    // An unavailable result must carry a reason, because the skips below print it.
    EXPECT_FALSE(support.reason.empty());
  }
}

TEST(Netns, CommandGetsItsOwnWorkingLoopback) {
  if (!private_netns_support().available) GTEST_SKIP() << private_netns_support().reason;
  // A port taken out here is free in there, and loopback connections work in there.
  TestServer host;
  host.start();
  const std::string port = std::to_string(host.port());
  // In the script, "sh" fills $0, the fake core is $1 and the port is $2. It starts the core
  // listening on that port in the background. It then tries a TCP connection through bash's
  // /dev/tcp up to 100 times, 50 ms apart, which is about 5 s. On success it prints "connected",
  // kills and reaps the core and exits 0; otherwise it exits 1.
  ProgramResult r = run_in_private_netns(
      "/bin/bash",
      {"-c",
       "\"$1\" --listen \"$2\" --exit-after-ms 5000 -- -d x -f y & "
       "for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$2) 2>/dev/null && { echo connected; kill $!; wait; exit 0; }; "
       "sleep 0.05; done; exit 1",
       "sh", fake_core_program(), port});
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(r.out.find("connected"), std::string::npos);
  // "listen failed" would mean the core found the port taken, that is, the host's listener was
  // visible inside.
  EXPECT_EQ(r.out.find("listen failed"), std::string::npos);
}

TEST(Netns, BusyPortsAreNamed) {
  TestServer holder;
  holder.start();
  // A port just handed out as free gives an empty message. A port held by a live server must be
  // named by number together with "already in use".
  EXPECT_EQ(busy_ports_message({free_loopback_port()}), "");
  std::string message = busy_ports_message({holder.port()});
  EXPECT_NE(message.find(std::to_string(holder.port())), std::string::npos) << message;
  EXPECT_NE(message.find("already in use"), std::string::npos) << message;
}

// Runs inside a private namespace where possible; binds both fixed ports.
TEST(NetnsFixedPorts, BindsTheFixedPorts) {
  QORVANE_FIXED_PORTS_TEST();
  if (private_netns_support().available) {
    EXPECT_TRUE(in_private_netns());
  }
  TempDir dir;
  ListeningCoreOptions params;
  params.ports = {kControllerPort, kMixedPort};
  // Both fixed ports are given to one listening core. Each wait allows 5 s and prints the core's
  // output on failure.
  BackgroundProcess core(write_listening_core(dir.path(), params), {"-d", dir.path(), "-f", "none"});
  EXPECT_TRUE(wait_for_port(kControllerPort, std::chrono::seconds(5))) << core.output();
  EXPECT_TRUE(wait_for_port(kMixedPort, std::chrono::seconds(5))) << core.output();
}

// A test that always fails, registered only in the runs that
// NetnsFixedPorts.FailureInsideIsReported starts with this variable set, so
// an ordinary run neither runs nor lists it.
constexpr const char* kFailsInsideVariable = "QORVANE_TEST_FAILS_INSIDE";

class FailsInside : public ::testing::Test {
  void TestBody() override {
    QORVANE_FIXED_PORTS_TEST();
    ADD_FAILURE() << "deliberate failure " << (in_private_netns() ? "inside" : "outside");
  }
};

// This runs during static initialisation, before any test runs. So FailsInside is registered only
// when the variable is exactly "1"; when it is absent or has any other value, nothing is
// registered.
const bool kFailsInsideRegistered = [] {
  const char* wanted = std::getenv(kFailsInsideVariable);
  if (wanted == nullptr || std::string(wanted) != "1") return false;
  ::testing::RegisterTest("NetnsFixedPorts", "FailsInside", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new FailsInside; });
  return true;
}();

TEST(NetnsFixedPorts, FailureInsideIsReported) {
  if (!private_netns_support().available) GTEST_SKIP() << private_netns_support().reason;
  RunOptions options;
  // A nullopt value removes the variable for the child, as EnvOverride's tests show, so the child
  // does not inherit GTEST_OUTPUT.
  options.env = {{"GTEST_OUTPUT", std::nullopt}, {kFailsInsideVariable, "1"}};
  ProgramResult r = run_program(self_executable(), {"--gtest_filter=NetnsFixedPorts.FailsInside"}, options);
  // Exit code 1 means the child's run failed. The output must show that the failure happened
  // inside the namespace and that the namespace run reported it as failed.
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_NE(r.out.find("deliberate failure inside"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("in a private network namespace failed"), std::string::npos) << r.out;
}

TEST(NetnsFixedPorts, WithoutNamespacesRunsOnHostOrFailsClearly) {
  RunOptions options;
  options.env = {{"QORVANE_TEST_NO_NETNS", "1"}, {"GTEST_OUTPUT", std::nullopt}};
  ProgramResult r = run_program(self_executable(), {"--gtest_filter=NetnsFixedPorts.BindsTheFixedPorts"}, options);
  EXPECT_NE(r.out.find("no private network namespace (disabled by QORVANE_TEST_NO_NETNS=1)"), std::string::npos)
      << r.out;
  // The expected outcome depends on the host. If both fixed ports are free, the child passes on
  // the host and exits 0. If either is taken, it exits 1 and names the ports as already in use.
  if (busy_ports_message({kControllerPort, kMixedPort}).empty()) {
    EXPECT_EQ(r.exit_code, 0) << r.describe();
  } else {
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_NE(r.out.find("already in use"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace qorvane::testing
