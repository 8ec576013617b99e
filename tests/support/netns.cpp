/*
 * Decides where a test that needs the fixed loopback ports runs: inside a private user and network
 * namespace when `unshare` and `ip` work, otherwise on the host's loopback after checking that the
 * ports are free. fixed_ports_step re-runs only the current test, by gtest filter, in a child
 * started through run_in_private_netns. It hands the outer namespace identity to the child in an
 * environment variable, so the child's in_private_netns sees that it is already inside and runs
 * the test body itself. Namespace support is probed once per process and cached.
 */
#include "support/netns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace qorvane::testing {

namespace {

// Carries the outer process's namespace link text to the re-run child, which compares it with its
// own to tell that it is inside.
constexpr const char* kOuterVariable = "QORVANE_NETNS_OUTER";

// Returns the first candidate the process may execute, or "" when none qualifies.
std::string first_executable(std::initializer_list<const char*> candidates) {
  for (const char* path : candidates) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// readlink does not NUL-terminate, so the length it returns builds the string; the link text
// differs between network namespaces, and "" means it could not be read.
std::string current_netns() {
  char buffer[128];
  ssize_t n = ::readlink("/proc/self/ns/net", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Suffix naming a well-known port's role in the busy-port message; other ports get none.
std::string port_role(uint16_t port) {
  if (port == kControllerPort) return " (controller)";
  if (port == kMixedPort) return " (mixed proxy)";
  return "";
}

}  // namespace

ProgramResult run_in_private_netns(const std::string& program, const std::vector<std::string>& args,
                                   const RunOptions& options) {
  std::string unshare = first_executable({"/usr/bin/unshare", "/bin/unshare"});
  std::string ip = first_executable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
  if (unshare.empty() || ip.empty()) {
    ProgramResult missing;
    missing.err = unshare.empty() ? "unshare (util-linux) is not installed" : "ip (iproute2) is not installed";
    return missing;
  }
  // The shell gets the `ip` path as $1 ("sh" fills $0), shifts it off, brings loopback up (exit
  // 125 if that fails), then execs the program with its arguments. --map-root-user makes it root
  // inside the new user namespace, which lets it configure the new network namespace.
  std::vector<std::string> words = {
      "--user", "--map-root-user", "--net", "--", "/bin/sh", "-c",
      "ip=$1; shift; \"$ip\" link set lo up || { echo 'cannot bring loopback up' >&2; exit 125; }; exec \"$@\"",
      "sh", ip, program};
  words.insert(words.end(), args.begin(), args.end());
  return run_program(unshare, words, options);
}

const NetnsSupport& private_netns_support() {
  // A function-local static, so the probe runs once per process even when several tests ask.
  static const NetnsSupport support = [] {
    NetnsSupport s;
    const char* disabled = std::getenv("QORVANE_TEST_NO_NETNS");
    if (disabled != nullptr && std::string(disabled) == "1") {
      s.reason = "disabled by QORVANE_TEST_NO_NETNS=1";
      return s;
    }
    RunOptions options;
    options.timeout = std::chrono::seconds(10);
    // Any failure makes namespaces unavailable: unshare refused, loopback not raised (exit 125) or
    // a timeout.
    ProgramResult probe = run_in_private_netns("/bin/true", {}, options);
    s.available = probe.ok();
    if (!s.available) {
      // Prefers the child's stderr as the reason, else the status description; trailing newlines
      // are stripped so the reason fits in one log line.
      s.reason = probe.err.empty() ? probe.describe() : probe.err;
      while (!s.reason.empty() && s.reason.back() == '\n') s.reason.pop_back();
    }
    return s;
  }();
  return support;
}

bool in_private_netns() {
  const char* outer = std::getenv(kOuterVariable);
  // Outside the helpers the variable is unset, so this returns false; an unreadable namespace link
  // also counts as not inside.
  if (outer == nullptr || *outer == '\0') return false;
  std::string here = current_netns();
  return !here.empty() && here != outer;
}

std::string busy_ports_message(const std::vector<uint16_t>& ports) {
  std::string busy;
  for (uint16_t port : ports) {
    // Example: ports {9090, 7890} with only 9090 taken gives "9090 (controller)".
    if (!port_is_free(port)) busy += (busy.empty() ? "" : ", ") + std::to_string(port) + port_role(port);
  }
  if (busy.empty()) return busy;
  return "127.0.0.1 port(s) " + busy +
         " already in use: a running core or another test holds them. Stop it, or run where `unshare -rn` "
         "works so the test gets a private network namespace.";
}

FixedPortsStep fixed_ports_step(const std::vector<uint16_t>& ports) {
  // Yields run_here when every port is free; otherwise it records a non-fatal failure and yields
  // done, so the test body is skipped.
  auto check_free = [&] {
    std::string busy = busy_ports_message(ports);
    if (busy.empty()) return FixedPortsStep::run_here;
    ADD_FAILURE() << busy;
    return FixedPortsStep::done;
  };
  // Already inside the re-run child: run the body here after the port check.
  if (in_private_netns()) return check_free();

  const NetnsSupport& support = private_netns_support();
  if (!support.available) {
    std::cout << "[fixed ports] no private network namespace (" << support.reason
              << "); using the host's loopback under the ctest resource lock fixed_ports\n";
    return check_free();
  }

  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    ADD_FAILURE() << "QORVANE_FIXED_PORTS_TEST used outside a running test";
    return FixedPortsStep::done;
  }
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  RunOptions options;
  options.timeout = std::chrono::seconds(240);
  // The std::nullopt entries remove these variables from the child, so it does not write the outer
  // run's report file or apply sharding, which could filter out the one selected test.
  options.env = {{kOuterVariable, current_netns()},
                 {"GTEST_OUTPUT", std::nullopt},
                 {"GTEST_SHARD_INDEX", std::nullopt},
                 {"GTEST_TOTAL_SHARDS", std::nullopt},
                 {"GTEST_SHARD_STATUS_FILE", std::nullopt}};
  // --gtest_also_run_disabled_tests lets the child run the test even when it is a disabled one
  // that the outer run was told to run.
  ProgramResult run = run_in_private_netns(self_executable(),
                                           {"--gtest_filter=" + name, "--gtest_also_run_disabled_tests", "--gtest_color=no"},
                                           options);
  // Without this check, a filter that matched nothing would exit 0 and look like a pass.
  const bool ran = run.out.find("[ RUN      ] " + name) != std::string::npos;
  if (run.ok() && ran && run.out.find("[  SKIPPED ] " + name) != std::string::npos) {
    // GTEST_SKIP returns from the enclosing function, so give it one of its own.
    [&] { GTEST_SKIP() << "skipped inside the private network namespace:\n" << run.out; }();
    return FixedPortsStep::done;
  }
  if (!run.ok() || !ran) {
    ADD_FAILURE() << "run of " << name << " in a private network namespace failed: " << run.describe();
  } else {
    std::cout << "[fixed ports] " << name << " passed in a private network namespace\n";
  }
  return FixedPortsStep::done;
}

}  // namespace qorvane::testing
