#include "runtime/core_pid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::runtime {
namespace {

using testing::TempDir;

TEST(CorePid, PidTextNamesOneProcessOnly) {
  const std::pair<const char*, std::optional<pid_t>> cases[] = {
      {" 1234\n", 1234},
      {"  1234\n", 1234},
      {"+7", 7},
      {"1", 1},
      {"2147483647", 2147483647},
      // 0 and negative ids would probe whole process groups.
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"-5", std::nullopt},
      {"4294967295", std::nullopt},
      {"12a", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(pid_from_text(text), expected) << text;
}

// A pid that names no process: a child that has been reaped.
pid_t dead_pid() {
  auto run = testing::run_program("/bin/sh", {"-c", "echo $$"});
  return static_cast<pid_t>(std::stoi(run.out));
}

TEST(CorePid, PidFileStates) {
  TempDir dir;
  const std::string live = std::to_string(::getpid());
  const std::string dead = std::to_string(dead_pid());
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    PidFileState expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, PidFileState::missing},
      {"live process", " " + live + "\n", PidFileState::running},
      {"live process with plus", "+" + live, PidFileState::running},
      {"dead process", dead + "\n", PidFileState::stopped},
      {"letters", "abc", PidFileState::stopped},
      {"empty", "", PidFileState::stopped},
      {"zero", "0", PidFileState::stopped},
      {"minus one", "-1", PidFileState::stopped},
      {"above 32 bits", "4294967297", PidFileState::stopped},
      {"not UTF-8", live + "\xff", PidFileState::unreadable},
      {"over the small-file ceiling", live + std::string(64 * 1024, ' '),
       PidFileState::unreadable},
  };
  for (const auto& c : cases) {
    std::string path = dir.file(".mihomo.pid");
    ::unlink(path.c_str());
    if (c.content) dir.write(".mihomo.pid", *c.content);
    EXPECT_EQ(read_pid_file(path), c.expected) << c.what;
  }
}

TEST(CorePid, PidFileThatIsNoRegularFileIsUnreadableAtOnce) {
  TempDir dir;
  EXPECT_EQ(read_pid_file(dir.mkdir(".mihomo.pid")), PidFileState::unreadable);
  // A FIFO would hold a blocking read for ever; a device never ends.
  const std::string fifo = dir.file("fifo.pid");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_pid_file(fifo), PidFileState::unreadable);
  ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.pid").c_str()), 0);
  EXPECT_EQ(read_pid_file(dir.file("zero.pid")), PidFileState::unreadable);
  // A file where the runtime folder should be: the pid file has no metadata.
  dir.write("runtime", "x");
  EXPECT_EQ(read_pid_file(dir.file("runtime/.mihomo.pid")), PidFileState::missing);
}

TEST(CorePid, ProcessOfAnotherUserCountsAsRunning) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to probe from the nobody account";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  dir.write("running.pid", std::to_string(::getpid()) + "\n", 0644);
  dir.write("stopped.pid", std::to_string(dead_pid()), 0644);
  // Our pid, probed by nobody: the signal-0 probe fails with EPERM.
  auto running = testing::run_program(QORVANE_PID_PROBE, {dir.file("running.pid")});
  ASSERT_TRUE(running.ok()) << running.describe();
  EXPECT_EQ(running.out, "running\n");
  auto stopped = testing::run_program(QORVANE_PID_PROBE, {dir.file("stopped.pid")});
  ASSERT_TRUE(stopped.ok()) << stopped.describe();
  EXPECT_EQ(stopped.out, "stopped\n");
}

TEST(CorePid, ControllerIsAskedOnlyForAnUnreadablePidFile) {
  TempDir dir;
  const std::string path = dir.file(".mihomo.pid");
  const std::string home = dir.path();
  int asked = 0;
  auto answers = [&](bool answer) {
    return [&asked, answer] {
      ++asked;
      return answer;
    };
  };
  // No pid file: not running, even with a controller that would answer.
  EXPECT_FALSE(core_is_running(home, answers(true)));
  dir.write(".mihomo.pid", "abc");
  EXPECT_FALSE(core_is_running(home, answers(true)));
  dir.write(".mihomo.pid", std::to_string(::getpid()));
  EXPECT_TRUE(core_is_running(home, answers(false)));
  EXPECT_TRUE(core_is_running(home));
  EXPECT_EQ(asked, 0);
  ::unlink(path.c_str());
  dir.mkdir(".mihomo.pid");
  EXPECT_TRUE(core_is_running(home, answers(true)));
  EXPECT_FALSE(core_is_running(home, answers(false)));
  EXPECT_EQ(asked, 2);
  // The helper asks no controller: an unreadable pid file is no core.
  EXPECT_FALSE(core_is_running(home));
}

}  // namespace
}  // namespace qorvane::runtime
