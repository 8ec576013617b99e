/*
 * Tests UpgradeProcess::run by launching /bin/sh scripts and checking the exit status, the
 * collected text and the callbacks. Each test builds its options from a Seen, whose onOutput and
 * onTick callbacks record into that Seen. The tests cover when output is reported and how often
 * ticks come. They also cover how bytes are decoded, how the time limit and the grace periods
 * bound the run, a program that cannot start, and the session, environment and input the child is
 * given.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "QorvaneUI/UpgradeCenter/UpgradeProcess.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "upgrade_test_util.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using qorvane::testing::seconds_since;

// What the callbacks saw during one run.
struct Seen {
  // Every onOutput call's text in order; the tests show it is the whole output so far, not just
  // the newest piece.
  std::vector<std::string> outputs;
  int ticks = 0;
  // The callbacks capture this, so the Seen must outlive the run that uses the options; the 10 s
  // default keeps ordinary tests clear of the time limit.
  UpgradeProcessOptions options(std::chrono::milliseconds limit = 10s) {
    UpgradeProcessOptions o;
    o.limit = limit;
    o.onOutput = [this](const std::string& text) { outputs.push_back(text); };
    o.onTick = [this] { ++ticks; };
    return o;
  }
};

UpdateResult<UpgradeRun> sh(const std::string& script, const UpgradeProcessOptions& options) {
  return UpgradeProcess::run("/bin/sh", {"-c", script}, options);
}

TEST(UpgradeProcessTest, SilentChildGetsTicksAndOneFinalEmptyOutput) {
  Seen seen;
  auto r = sh("sleep 0.5", seen.options());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 0);
  // Even a child that prints nothing gets exactly one output call, the final one, with empty text.
  EXPECT_EQ(seen.outputs, std::vector<std::string>{""});
  // One tick per 0.15 s poll and one at the end.
  EXPECT_GE(seen.ticks, 2);
  EXPECT_LE(seen.ticks, 8);
}

TEST(UpgradeProcessTest, OutputReportedOnlyWhenItChanges) {
  Seen seen;
  auto r = sh("echo one; sleep 0.6", seen.options());
  ASSERT_TRUE(r.ok());
  // The first report comes when "one\n" first appears; polls during the sleep see no change and
  // report nothing; the second is the final report.
  EXPECT_EQ(seen.outputs, (std::vector<std::string>{"one\n", "one\n"}));
  EXPECT_GE(seen.ticks, 3);
}

TEST(UpgradeProcessTest, StatusTextAndLastCallback) {
  Seen seen;
  auto r = sh("printf x; exit 3", seen.options());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->text, "x");
  ASSERT_FALSE(seen.outputs.empty());
  EXPECT_EQ(seen.outputs.back(), "x");

  // A signal's number is the status.
  r = sh("kill -USR1 $$", seen.options());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, SIGUSR1);
}

TEST(UpgradeProcessTest, StandardErrorJoinsOutputInArrivalOrder) {
  Seen seen;
  auto r = sh("echo out1; sleep 0.05; echo err1 >&2; sleep 0.05; echo out2", seen.options());
  ASSERT_TRUE(r.ok());
  // Standard error goes into the same text as standard output, and the sleeps fix the order in
  // which the lines arrive.
  EXPECT_EQ(r->text, "out1\nerr1\nout2\n");
}

TEST(UpgradeProcessTest, InvalidUtf8BecomesReplacementCharacters) {
  Seen seen;
  auto r = sh(R"(printf 'ok \377 \303\251 end')", seen.options());
  ASSERT_TRUE(r.ok());
  // The invalid byte becomes one U+FFFD, while the valid two-byte character passes through
  // unchanged.
  EXPECT_EQ(r->text, "ok \xEF\xBF\xBD \xC3\xA9 end");
}

TEST(UpgradeProcessTest, CharacterSplitAcrossWritesDecodesOnceWhole) {
  Seen seen;
  auto o = seen.options();
  // Short polls make the first half of the character visible on its own before the last byte is
  // written.
  o.pollInterval = 20ms;
  auto r = sh(R"(printf '\344\270'; sleep 0.3; printf '\255')", o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "中");
  ASSERT_GE(seen.outputs.size(), 2u);
  // The early report shows the incomplete bytes as one replacement character; the final text
  // decodes them together.
  EXPECT_EQ(seen.outputs.front(), "\xEF\xBF\xBD");
}

TEST(UpgradeProcessTest, TimeLimitEndsTheWholeGroupAndLeavesNoSurvivor) {
  qorvane::testing::TempDir dir;
  std::string pids = dir.file("pids");
  Seen seen;
  auto start = std::chrono::steady_clock::now();
  // The child and a descendant that ignores SIGTERM.
  auto options = seen.options(1s);
  // After the 1 s limit the group is stopped with this grace, so the run should end between 1.0
  // and 2.0 s.
  options.stopGrace = 300ms;
  auto r = sh(testing::stubbornChildren(pids), options);
  double elapsed = seconds_since(start);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Update timed out. Check your network and try again.");
  EXPECT_GE(elapsed, 1.0);
  EXPECT_LT(elapsed, 2.0);
  // No output callback after the time-out; ticks ran until it.
  EXPECT_TRUE(seen.outputs.empty());
  // At the 0.15 s poll interval, a one-second run should tick at least four times.
  EXPECT_GE(seen.ticks, 4);

  testing::expectBothGone(pids, 2s);
  // Reaped in the background, not left a zombie of ours.
  pid_t child = std::atoi(dir.read("pids")->c_str());
  EXPECT_TRUE(testing::waitFor([&] { return ::kill(child, 0) == -1; }, 2s));
}

TEST(UpgradeProcessTest, DescendantHoldingThePipeDelaysTheEndByTheGrace) {
  Seen seen;
  auto o = seen.options();
  o.outputGrace = 500ms;
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the output pipe open after the shell exits, so the run waits out
  // the 0.5 s outputGrace rather than the whole 5 s sleep.
  auto r = sh("echo started; sleep 5 & exit 0", o);
  double elapsed = seconds_since(start);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "started\n");
  EXPECT_GE(elapsed, 0.5);
  EXPECT_LT(elapsed, 1.5);
}

TEST(UpgradeProcessTest, MissingProgramFailsBeforeAnyCallback) {
  Seen seen;
  auto r = UpgradeProcess::run("/nonexistent/qorvane-helper", {}, seen.options());
  ASSERT_FALSE(r.ok());
  // A program that cannot start fails with the system's text for ENOENT, and no callback runs.
  EXPECT_EQ(r.error().message, systemErrorText(ENOENT));
  EXPECT_TRUE(seen.outputs.empty());
  EXPECT_EQ(seen.ticks, 0);
}

TEST(UpgradeProcessTest, ChildRunsInItsOwnSessionWithTheChildEnvironment) {
  Seen seen;
  // Field 6 of /proc/$$/stat is the session id; when it equals the pid, the shell leads its own
  // session.
  auto r = sh(
      "cut -d' ' -f6 /proc/$$/stat; echo $$; echo \"$PATH|$QORVANE_LANG\"; readlink /proc/$$/fd/0",
      seen.options());
  ASSERT_TRUE(r.ok());
  std::istringstream lines(r->text);
  std::string sid, pid, environment, input;
  // The fields are split on whitespace, so the PATH and language line must contain no spaces to
  // arrive as one field.
  lines >> sid >> pid >> environment >> input;
  EXPECT_EQ(sid, pid);
  // PATH is a fixed list, and QORVANE_LANG carries the test language that main sets to English.
  EXPECT_EQ(environment, "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin|en");
  EXPECT_EQ(input, "/dev/null");
}

}  // namespace
}  // namespace qorvane::ui
