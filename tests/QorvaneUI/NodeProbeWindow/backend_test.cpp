/*
 * Tests LocalNodeProbeBackend, which runs qorvane-helper from a runtime folder with node-speed,
 * --home and the caller's arguments, parses its JSON output, and returns the result or an error
 * message. It also builds a fingerprint of two node files. The BackendTest fixture makes a
 * temporary folder, writes a shell-script helper into it and sets English. The tests cover the
 * helper's arguments, PATH, QORVANE_LANG and inherited standard input, a message for every
 * failure, and stop before and during a run. They also check how the fingerprint reacts to size,
 * time and file replacement, and how shortestFixed formats doubles.
 */
#include "QorvaneUI/NodeProbeWindow/NodeProbeBackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "probe_test_util.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::Lang;
using testing::UseLanguage;

// A runtime folder with a fake helper: a shell script that answers as told
// and notes how it was started.
class BackendTest : public ::testing::Test {
 protected:
  qorvane::testing::TempDir home{"qorvane-probe-backend"};
  UseLanguage language{Lang::en};

  void helper(const std::string& body) {
    // Mode 0755 makes the script executable; its body runs under /bin/sh.
    home.write("qorvane-helper", "#!/bin/sh\n" + body + "\n", 0755);
  }
  std::string failure(const ProbeRunResult& result) {
    // An unexpected success shows as "(succeeded)" in the comparison instead of an empty message.
    return result.ok() ? "(succeeded)" : result.error().message;
  }
  void setTime(const std::string& name, time_t seconds, long nanoseconds) {
    // Access and modification times are set alike, to the second and nanosecond, so the stamp's
    // time is known exactly.
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, home.file(name).c_str(), times, 0), 0);
  }
};

TEST_F(BackendTest, RunsTheHelperWithItsArgumentsEnvironmentAndStreams) {
  // The node list exists beforehand, so the helper's rewrite during the run changes the
  // fingerprint.
  home.write("providers/nodes.yaml", "proxies: []\n");
  // Notes its start, writes noise to standard error, changes the node list
  // while it runs, and answers with a fingerprint of its own.
  helper(
      "for a in \"$@\"; do echo \"$a\"; done > \"$0.args\"\n"
      "printf '%s|%s' \"$PATH\" \"$QORVANE_LANG\" > \"$0.env\"\n"
      "readlink /proc/$$/fd/0 > \"$0.stdin\"\n"
      "echo noise >&2\n"
      "echo 'proxies: [x]' > \"$(dirname \"$0\")/providers/nodes.yaml\"\n"
      "echo '{\"names\":[\"a\"],\"fingerprint\":\"the helper'\"'\"'s own\"}'");
  LocalNodeProbeBackend backend(home.path());
  std::string before = backend.fingerprint();
  // "a b" arrives as one line in .args, so it reaches the helper as a single argument.
  ProbeRunResult result = backend.run({"--node", "a b"});
  ASSERT_TRUE(result.ok()) << failure(result);
  // The result's fingerprint is the backend's stamp taken before the run, replacing the one the
  // helper printed.
  EXPECT_EQ(to_json_text(*result),
            "{\"names\":[\"a\"],\"fingerprint\":" + quote_json_string(before) + "}");
  EXPECT_NE(backend.fingerprint(), before) << "the stamp is taken before the helper runs";
  EXPECT_EQ(home.read("qorvane-helper.args"),
            "node-speed\n--home\n" + home.path() + "\n--node\na b\n");
  // The helper gets a fixed PATH rather than the test's, and QORVANE_LANG follows the current UI
  // language.
  EXPECT_EQ(home.read("qorvane-helper.env"), "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin|en");
  char ours[512] = {};
  // sizeof ours - 1 leaves the zeroed last byte as terminator; the helper's standard input must be
  // the same file as the test's.
  ASSERT_GT(::readlink("/proc/self/fd/0", ours, sizeof ours - 1), 0);
  EXPECT_EQ(home.read("qorvane-helper.stdin"), std::string(ours) + "\n");

  // Switching language between runs on the same backend takes effect in the next run.
  UseLanguage::set(Lang::zh);
  ASSERT_TRUE(backend.run({"--latency"}).ok());
  EXPECT_EQ(home.read("qorvane-helper.env"), "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin|zh");
  EXPECT_EQ(home.read("qorvane-helper.args"), "node-speed\n--home\n" + home.path() + "\n--latency\n");
}

TEST_F(BackendTest, EveryFailureHasItsMessage) {
  struct Case {
    const char* name;
    std::string script;  // empty: no helper at all
    const char* message;
  };
  // A text error is passed through. Output that is not a complete JSON object gives the read
  // message. An object without a text error on a non-zero exit or a signal gives the generic
  // failure, even when the printed JSON is valid.
  const Case cases[] = {
      {"the helper's own error", "echo '{\"ok\":false,\"error\":\"Session did not start\"}'; exit 1",
       "Session did not start"},
      {"no output and a failure", "exit 1", "Could not read node test results."},
      {"a list on success", "echo '[1,2]'", "Could not read node test results."},
      {"not JSON on success", "echo 'all good'", "Could not read node test results."},
      {"output cut off", "printf '{\"names\":['", "Could not read node test results."},
      {"no text error", "echo '{\"error\":5}'; exit 3", "Node test failed."},
      {"an object without error", "echo '{}'; exit 2", "Node test failed."},
      {"ended by a signal", "echo '{\"names\":[]}'; kill -KILL $$", "Node test failed."},
      {"missing", "", "The speed test component could not start. Please reinstall Qorvane."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(home.file("qorvane-helper").c_str());
    if (!c.script.empty()) helper(c.script);
    // A fresh backend for each case, after the previous helper was removed.
    LocalNodeProbeBackend backend(home.path());
    EXPECT_EQ(failure(backend.run({"--latency"})), c.message);
  }

  // Not executable, and the text follows the language.
  home.write("qorvane-helper", "#!/bin/sh\necho '{}'\n", 0644);
  // A present but non-executable helper gives the same start message as a missing one, here in
  // Chinese.
  UseLanguage::set(Lang::zh);
  LocalNodeProbeBackend backend(home.path());
  EXPECT_EQ(failure(backend.run({"--latency"})), "测速组件无法启动，请重新安装 Qorvane。");
}

TEST_F(BackendTest, StopBeforeARunStartsNothing) {
  helper("touch \"$0.ran\"; echo '{}'");
  LocalNodeProbeBackend backend(home.path());
  backend.stop();
  // One stop cancels every later run, three here, and the helper never starts.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(failure(backend.run({"--latency"})), "Test cancelled");
  EXPECT_FALSE(home.exists("qorvane-helper.ran"));
  // With neither node file present, each half is inode, time and size all zero.
  EXPECT_EQ(backend.fingerprint(), "0:0.0:0|0:0.0:0") << "the fingerprint still works";
}

TEST_F(BackendTest, StopDuringARunTerminatesTheHelper) {
  // The helper ends its own child on SIGTERM, as the real one ends its sessions.
  helper(
      "sleep 30 & child=$!\n"
      "trap 'kill $child; exit 143' TERM\n"
      "echo \"$$ $child\" > \"$0.pids.tmp\"; mv \"$0.pids.tmp\" \"$0.pids\"\n"
      "printf '{\"names\":'\n"
      "wait");
  // The helper writes both pids to a temporary file and renames it, so the test never reads half a
  // line; it prints the start of an object and waits.
  LocalNodeProbeBackend backend(home.path());
  std::string message;
  auto start = std::chrono::steady_clock::now();
  std::thread worker([&] { message = failure(backend.run({"--latency"})); });
  // Polls every 5 ms, for up to 10 s, until the helper has started, then stops it from the main
  // thread while run blocks on the worker.
  while (!home.exists("qorvane-helper.pids") && std::chrono::steady_clock::now() - start < 10s)
    std::this_thread::sleep_for(5ms);
  backend.stop();
  worker.join();
  EXPECT_LT(qorvane::testing::seconds_since(start), 10.0);
  // Only '{"names":' was printed before the stop, so the cut-off output gives the read error
  // rather than the cancel message.
  EXPECT_EQ(message, "Could not read node test results.");
  auto pids = home.read("qorvane-helper.pids");
  ASSERT_TRUE(pids);
  pid_t helperPid = 0, childPid = 0;
  ASSERT_EQ(std::sscanf(pids->c_str(), "%d %d", &helperPid, &childPid), 2);
  // The helper and its child must both be gone within 2 s, and later runs stay cancelled.
  EXPECT_TRUE(qorvane::testing::wait_gone(helperPid, 2s));
  EXPECT_TRUE(qorvane::testing::wait_gone(childPid, 2s));
  EXPECT_EQ(failure(backend.run({"--latency"})), "Test cancelled");
}

TEST_F(BackendTest, StampsOfTheTwoNodeFiles) {
  LocalNodeProbeBackend backend(home.path());
  EXPECT_EQ(backend.fingerprint(), "0:0.0:0|0:0.0:0");

  home.write("providers/nodes.yaml", std::string(2048, 'x'));
  setTime("providers/nodes.yaml", 1718000000, 500000000);
  struct stat info {};
  ASSERT_EQ(::stat(home.file("providers/nodes.yaml").c_str(), &info), 0);
  // A stamp is inode:time:size, with time in seconds and a fraction, e.g. 1718000000 s plus
  // 500000000 ns gives 1718000000.5, and 2048 bytes.
  std::string nodes = std::to_string(info.st_ino) + ":1718000000.5:2048";
  EXPECT_EQ(backend.fingerprint(), nodes + "|0:0.0:0");

  // The second half stamps .zomra-chain.json; "{}" gives size 2 and a whole-second time printed as
  // 1718000001.0.
  home.write(".zomra-chain.json", "{}");
  setTime(".zomra-chain.json", 1718000001, 0);
  ASSERT_EQ(::stat(home.file(".zomra-chain.json").c_str(), &info), 0);
  EXPECT_EQ(backend.fingerprint(), nodes + "|" + std::to_string(info.st_ino) + ":1718000001.0:2");

  // A rewrite in place with the same size shows through the time.
  std::string before = backend.fingerprint();
  home.write("providers/nodes.yaml", std::string(2048, 'y'));
  setTime("providers/nodes.yaml", 1718000000, 600000000);
  EXPECT_NE(backend.fingerprint(), before);
  // A replacement with the same size and time shows through the file number.
  before = backend.fingerprint();
  std::string copy = home.write("providers/nodes.yaml.new", std::string(2048, 'z'));
  timespec times[2] = {{1718000000, 600000000}, {1718000000, 600000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  // The copy already has the same size and time, so after the rename only the inode differs.
  ASSERT_EQ(::rename(copy.c_str(), home.file("providers/nodes.yaml").c_str()), 0);
  EXPECT_NE(backend.fingerprint(), before);
}

// shortestFixed gives the fewest digits that strtod reads back to the same double, always with a
// decimal point and never an exponent. For example, 1718000000.123456789 prints as
// 1718000000.1234567 because those digits already round-trip, and 1e21 is written out in full.
TEST(ShortestFixedTest, RoundTripsWithoutAnExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {1718000000.0, "1718000000.0"},
      {1718000000.5, "1718000000.5"},
      {1718000000.123456789, "1718000000.1234567"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortestFixed(c.value), c.text);
    EXPECT_EQ(std::strtod(c.text, nullptr), c.value);
  }
}

}  // namespace
}  // namespace qorvane::ui
