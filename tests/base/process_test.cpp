/*
 * Exercises the process helpers by running real system programs, mostly /bin/sh scripts, and
 * checking what they report. run_with_deadline is the short path: it captures standard output
 * under a deadline in seconds, with an optional cancel poll. run_process takes ProcessOptions for
 * input bytes, error-stream modes, working folder, environment changes, stop signals, process
 * groups, sessions, passed descriptors, an observer and a shared ProcessStopHandle.
 * start_detached, stop_and_reap and reap_child cover children the caller waits for itself. Results
 * are judged by their fields, wall time, /proc entries and open descriptor counts, and tests kill
 * leftover grandchildren so none outlive the run.
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::seconds_since;

// Counts the entries of /proc/self/fd, skipping the dot entries. The directory stream's own
// descriptor is in the listing, so two calls with nothing else changed give the same number.
size_t open_descriptor_count() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// One row of the ending table. exited false with code 0 stands both for a death by signal and for
// a start that never ran a program.
struct EndCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  std::string output;
  bool exited;
  int code;
};

TEST(RunWithDeadline, ReportsHowTheChildEnded) {
  // The rows for a missing program, a non-executable file and an argument with an embedded NUL all
  // expect empty output and exited false. A failed start thus looks like an abnormal end, not a
  // normal exit.
  const EndCase cases[] = {
      {"exit 0 with output", "/bin/sh", {"-c", "printf 'hello\\nworld'"}, "hello\nworld", true, 0},
      {"exit 3", "/bin/sh", {"-c", "echo out; exit 3"}, "out\n", true, 3},
      {"exit 255", "/bin/sh", {"-c", "exit 255"}, "", true, 255},
      {"standard error is not captured", "/bin/sh", {"-c", "echo only-error >&2"}, "", true, 0},
      {"standard input is the null device", "/bin/sh", {"-c", "cat; echo end"}, "end\n", true, 0},
      {"killed by a signal", "/bin/sh", {"-c", "echo before; kill -9 $$"}, "before\n", false, 0},
      {"missing program", "/nonexistent/program", {"x"}, "", false, 0},
      {"not executable", "/etc/passwd", {}, "", false, 0},
      {"argument with a NUL byte", "/bin/echo", {std::string("a\0b", 3)}, "", false, 0},
      {"arguments are not shell words", "/bin/echo", {"$HOME", "a b", "*"}, "$HOME a b *\n", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    // The deadline is in whole seconds; the 1-second case below takes at least 1.0 s. 10 leaves
    // ample room, and the 1.5 s bound shows that no row waits for it.
    RunOutcome r = run_with_deadline(c.program, c.args, 10);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exited, c.exited);
    EXPECT_EQ(r.code, c.code);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(seconds_since(start), 1.5);
  }
}

TEST(RunWithDeadline, CapturesLargeOutputWithoutBlockingTheChild) {
  // head writes 3,000,000 zero bytes, far more than a pipe holds at once. If the caller only read
  // after the child ended, head would block on a full pipe and the 20 s deadline would end it
  // instead of a clean exit.
  RunOutcome r = run_with_deadline("/usr/bin/head", {"-c", "3000000", "/dev/zero"}, 20);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.output.size(), 3000000u);
  // No byte other than zero means every captured byte is one that head wrote.
  EXPECT_EQ(r.output.find_first_not_of('\0'), std::string::npos);
}

TEST(RunWithDeadline, KillsTheChildAtTheDeadline) {
  auto start = Clock::now();
  // exec makes sleep the child itself, so the kill at the deadline hits it directly. The earlier
  // "started" line checks that output read before the kill is kept.
  RunOutcome r = run_with_deadline("/bin/sh", {"-c", "echo started; exec sleep 30"}, 1);
  double elapsed = seconds_since(start);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "started\n");
  // Elapsed time between 1.0 and 1.5 s: the kill comes no earlier than the deadline and within
  // half a second after it.
  EXPECT_GE(elapsed, 1.0);
  EXPECT_LT(elapsed, 1.5);
}

TEST(RunWithDeadline, DeadlineZeroKillsAtTheFirstPoll) {
  auto start = Clock::now();
  // A deadline of 0 is already past at the first check, so the sleep is killed well before 0.5 s.
  RunOutcome r = run_with_deadline("/bin/sleep", {"30"}, 0);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_LT(seconds_since(start), 0.5);
}

TEST(RunWithDeadline, CancelledPollStopsTheChildEarly) {
  std::atomic<int> polls{0};
  auto start = Clock::now();
  // The poll runs repeatedly while the child runs and returns true on its tenth call. Finishing
  // under 2 s shows the polls come often. A cancel is reported as cancelled, not as timed_out.
  RunOutcome r = run_with_deadline("/bin/sh", {"-c", "echo started; exec sleep 30"}, 20,
                                   [&] { return ++polls >= 10; });
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(seconds_since(start), 2.0);

  // A poll that never gives true changes nothing.
  r = run_with_deadline("/bin/echo", {"x"}, 5, [] { return false; });
  // The poll is only asked for a stop; returning false never marks the run cancelled.
  EXPECT_FALSE(r.cancelled);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.output, "x\n");
}

// The background subshell inherits the child's standard output, so the pipe stays open about 4 s
// after the shell exits. Elapsed between 1.9 and 3.0 s, with no "late" in the output, shows
// reading stops about two seconds after the child ends instead of waiting for end of file.
TEST(RunWithDeadline, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
  testing::TempDir dir;
  std::string pid_file = dir.file("grandchild");
  auto start = Clock::now();
  RunOutcome r = run_with_deadline(
      "/bin/sh", {"-c", "(sleep 4; echo late) & echo $! > '" + pid_file + "'; echo early"}, 10);
  double elapsed = seconds_since(start);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "early\n");
  EXPECT_GE(elapsed, 1.9);
  EXPECT_LT(elapsed, 3.0);
  // Kills the leftover subshell so its sleep does not outlive the test. If the file was never
  // written, the kill is skipped.
  if (auto pid = dir.read("grandchild")) ::kill(std::atoi(pid->c_str()), SIGKILL);
}

// Six threads run fifteen children each at the same time. A result crossed between runs would show
// up as a wrong word or code. Failures go into an atomic counter, because an assertion inside a
// thread cannot fail the test directly.
TEST(RunWithDeadline, ConcurrentRunsStayIndependent) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 15; ++i) {
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        // Every fifth run (i = 4, 9, 14) goes through the shell and exits with the thread number.
        // For example, thread 3 at i = 9 expects "3-9\n" and code 3.
        RunOutcome r = i % 5 == 4 ? run_with_deadline("/bin/sh", {"-c", "echo " + word + "; exit " + std::to_string(t)}, 5)
                                  : run_with_deadline("/bin/echo", {word}, 5);
        int code = i % 5 == 4 ? t : 0;
        if (r.output != word + "\n" || !r.exited || r.code != code || r.timed_out) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Runs ls on the child's own /proc/self/fd under all four pairings of input and error mode. A
// bytes input or separate errors each add pipes on the caller's side. Apart from the standard
// streams and what this process already leaves inheritable, only the one descriptor ls opens may
// appear.
TEST(RunProcess, ChildInheritsOnlyItsStandardStreams) {
  // Descriptors this process already passes on (none normally) are allowed;
  // ls adds one for the folder it reads.
  std::set<int> inherited{0, 1, 2};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    // F_GETFD below zero means the number is no longer open by the time it is checked, so it is
    // skipped.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inherited.insert(fd);
  }
  for (ChildInput input : {ChildInput::null_device, ChildInput::bytes}) {
    for (ChildErrors errors : {ChildErrors::null_device, ChildErrors::separate}) {
      ProcessOptions options;
      options.input = input;
      options.input_bytes = "x";
      options.errors = errors;
      ProcessResult r = run_process("/bin/ls", {"/proc/self/fd"}, options);
      std::istringstream names(r.output);
      int fd, unexpected = 0;
      while (names >> fd) unexpected += inherited.count(fd) == 0;
      // Each listed number not in inherited counts once. More than one means a pipe or other
      // descriptor of the caller reached the child.
      EXPECT_LE(unexpected, 1) << r.output;
    }
  }
}

// Each round covers three endings: a normal exit, a kill at a zero deadline and a failed start.
// After thirty runs the descriptor count must be unchanged.
TEST(RunWithDeadline, LeavesNoDescriptorsOrChildrenBehind) {
  size_t before = open_descriptor_count();
  for (int i = 0; i < 10; ++i) {
    (void)run_with_deadline("/bin/echo", {"x"}, 5);
    (void)run_with_deadline("/bin/sleep", {"5"}, 0);
    (void)run_with_deadline("/nonexistent", {}, 5);
  }
  EXPECT_EQ(open_descriptor_count(), before);
  // errno is cleared first so the check below sees only what waitpid set. Failing with ECHILD
  // means no child, running or zombie, is left to reap.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Forty thousand lines are far more than a pipe holds. cat only writes what it has read, so if all
// input were written before any output was read, cat would block on a full output pipe and the 20
// s deadline would end the run.
TEST(RunProcess, FeedsInputBytesAndSeesEndOfFile) {
  ProcessOptions options;
  options.input = ChildInput::bytes;
  for (int i = 0; i < 40000; ++i) options.input_bytes += "line " + std::to_string(i) + "\n";
  options.deadline = 20s;
  ProcessResult r = run_process("/bin/cat", {}, options);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.output, options.input_bytes);
  // cat exits only after end of file on its input, so a normal exit shows the input pipe was
  // closed once all bytes were written.
  EXPECT_TRUE(r.output_complete);
}

TEST(RunProcess, ChildThatIgnoresItsInputStillFinishes) {
  ProcessOptions options;
  options.input = ChildInput::bytes;
  // 4 << 20 is 4,194,304 bytes. The shell closes its standard input at once, so writes to that
  // pipe have no reader. Exiting with code 0 and "done" shows the caller drops the rest of the
  // input without failing the run.
  options.input_bytes.assign(4 << 20, 'x');
  options.deadline = 10s;
  ProcessResult r = run_process("/bin/sh", {"-c", "exec 0<&-; echo done"}, options);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunProcess, ErrorStreamModes) {
  // The short sleeps keep the three writes in time order across the two streams. In merged mode
  // standard error shares the output pipe, which gives "abc".
  const std::string script = "printf a; sleep 0.05; printf b >&2; sleep 0.05; printf c";
  struct Case {
    ChildErrors mode;
    std::string output, error_output;
  } cases[] = {
      {ChildErrors::null_device, "ac", ""},
      {ChildErrors::merged, "abc", ""},
      {ChildErrors::separate, "ac", "b"},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.errors = c.mode;
    // output_complete is expected in every mode, because the child writes nothing after it ends.
    ProcessResult r = run_process("/bin/sh", {"-c", script}, options);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error_output, c.error_output);
    EXPECT_TRUE(r.output_complete);
  }
}

TEST(RunProcess, WorkingFolderAndEnvironment) {
  testing::TempDir dir;
  // Both names are set in this process. The child sees QORVANE_TEST_KEPT unchanged, so
  // options.environment only applies changes on top of the inherited environment.
  testing::EnvOverride env({{"QORVANE_TEST_REMOVED", "present"}, {"QORVANE_TEST_KEPT", "kept"}});
  ProcessOptions options;
  options.working_folder = dir.path();
  // A later entry for the same name wins, a removal after a value too.
  options.environment = {{"QORVANE_TEST_SET", "first"},
                         {"QORVANE_TEST_REMOVED", std::nullopt},
                         {"QORVANE_TEST_SET", "second"},
                         {"QORVANE_TEST_LATE", "set"},
                         {"QORVANE_TEST_LATE", std::nullopt}};
  // ${NAME-unset} prints "unset" only when the variable is absent, not when it is empty, so a
  // removal is told apart from an empty value.
  ProcessResult r = run_process(
      "/bin/sh",
      {"-c",
       "pwd -P; printf '%s|%s|%s|%s' \"$QORVANE_TEST_SET\" \"${QORVANE_TEST_REMOVED-unset}\" "
       "\"$QORVANE_TEST_KEPT\" \"${QORVANE_TEST_LATE-unset}\""},
      options);
  // pwd -P prints the physical path, so the temporary folder's path is resolved the same way
  // before comparing.
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(r.output, std::string(real) + "\nsecond|unset|kept|unset");

  // A working folder that does not exist fails the start itself: started is false and start_error
  // holds the errno.
  options.working_folder = dir.file("missing");
  r = run_process("/bin/true", {}, options);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.start_error, ENOENT);
}

// With a 200 ms deadline and a 500 ms grace period, SIGTERM is sent at the deadline and SIGKILL
// about 500 ms later, unless the child ends first.
TEST(RunProcess, TerminateThenKill) {
  ProcessOptions options;
  options.deadline = 200ms;
  options.stop = StopSignal::terminate_then_kill;
  options.stop_grace = 500ms;

  // Ends on SIGTERM with its own status.
  ProcessResult r = run_process("/bin/sh", {"-c", "trap 'exit 7' TERM; while :; do sleep 0.02; done"}, options);
  // The trap exits 7, so the run is both timed_out and a normal exit with the script's own code.
  // The loop of short sleeps lets the shell run the trap between them.
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 7);

  // Ignores SIGTERM: killed after the grace period.
  auto start = Clock::now();
  // An ignored signal stays ignored across exec, so sleep ignores SIGTERM as well. It ends only at
  // SIGKILL, about 200 + 500 = 700 ms in, hence the 0.7 s lower bound.
  r = run_process("/bin/sh", {"-c", "trap '' TERM; exec sleep 30"}, options);
  double elapsed = seconds_since(start);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_GE(elapsed, 0.7);
  EXPECT_LT(elapsed, 1.5);
}

// With its own process group, the child and the background sleep are both killed at the 300 ms
// deadline. The sleep held the output pipe, so end of file arrives at once.
TEST(RunProcess, ProcessGroupStopTakesTheDescendantsToo) {
  ProcessOptions options;
  options.deadline = 300ms;
  options.process_group = true;
  auto start = Clock::now();
  ProcessResult r = run_process("/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  // The descendant held the pipe; with it gone the output ends at once.
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_TRUE(r.output_complete);
  // The script's first output line is the background sleep's pid. wait_gone checks that it died
  // with the group.
  pid_t grandchild = std::atoi(r.output.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::wait_gone(grandchild, 1s));
}

// Field 6 of /proc/PID/stat is the session id. In a new session the shell is the session leader,
// so its pid and session id match.
TEST(RunProcess, NewSessionAndUnboundedOutputWait) {
  ProcessOptions options;
  options.new_session = true;
  // Resetting output_grace leaves the wait for end of file unbounded. This script starts nothing
  // in the background, so end of file comes when the shell exits.
  options.output_grace.reset();
  ProcessResult r = run_process("/bin/sh", {"-c", "echo $$; cut -d' ' -f6 /proc/$$/stat"}, options);
  std::istringstream lines(r.output);
  std::string pid, sid;
  lines >> pid >> sid;
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid, sid);

  options.new_session = false;
  r = run_process("/bin/sh", {"-c", "echo $$; cut -d' ' -f6 /proc/$$/stat"}, options);
  std::istringstream lines2(r.output);
  lines2 >> pid >> sid;
  EXPECT_NE(pid, sid);
  // Without a new session, the child shares the test process's session.
  EXPECT_EQ(sid, std::to_string(getsid(0)));
}

// A detached shell running script, its standard output in a new file at path.
StartResult start_shell_into(const std::string& path, const std::string& script, DetachedStart setup) {
  // The file is opened close-on-exec and handed over as output_fd. The caller's copy is closed
  // once the start returns, and the test later reads the file by name. On an open failure, pid -1
  // and the errno are returned.
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return {-1, errno};
  setup.output_fd = out;
  StartResult started = start_detached("/bin/sh", {"-c", script}, setup);
  ::close(out);
  return started;
}

// The shell ignores SIGTERM and then becomes sleep through exec. stop_and_reap must therefore send
// SIGKILL once the 300 ms grace period runs out.
TEST(StopAndReap, EscalatesToKill) {
  testing::TempDir dir;
  StartResult started = start_shell_into(dir.file("out"), "trap '' TERM; echo ready; exec sleep 30", {});
  ASSERT_TRUE(started.ok());
  // SIGTERM must not arrive before the trap is set, however slow the start.
  auto until = Clock::now() + 10s;
  while (dir.read("out") != "ready\n" && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(dir.read("out"), "ready\n");
  // The raw wait status comes back, so WIFSIGNALED and WTERMSIG decode it.
  auto status = stop_and_reap(started.pid, 300ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  // Once stop_and_reap has reaped the child, a second reap finds nothing.
  EXPECT_FALSE(reap_child(started.pid).has_value());
}

// The descriptor is opened without O_CLOEXEC, so only close_other_descriptors can keep it from the
// child. The shell probes for it under its own /proc entry.
TEST(ProcessOptionsTest, CloseOtherDescriptorsTakesEvenInheritableOnes) {
  testing::TempDir dir;
  int held = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GT(held, 2);
  const std::string probe = "if [ -e /proc/$$/fd/" + std::to_string(held) + " ]; then echo open; else echo closed; fi";
  // Both run_process and start_detached must honour the option, and start_detached on both of its
  // roads, chosen by die_with_starter.
  for (bool close_others : {false, true}) {
    SCOPED_TRACE(close_others ? "closed" : "inherited");
    const std::string expected = close_others ? "closed\n" : "open\n";
    ProcessOptions options;
    options.close_other_descriptors = close_others;
    EXPECT_EQ(run_process("/bin/sh", {"-c", probe}, options).output, expected);

    for (bool die_with_starter : {false, true}) {
      SCOPED_TRACE(die_with_starter ? "fork road" : "spawn road");
      // Each combination writes its own file, so output from an earlier pass cannot satisfy a
      // later check.
      std::string out_path = dir.file(std::string(close_others ? "closed" : "inherited") +
                                      (die_with_starter ? "-fork" : ""));
      DetachedStart setup;
      setup.close_other_descriptors = close_others;
      setup.die_with_starter = die_with_starter;
      StartResult started = start_shell_into(out_path, probe, setup);
      ASSERT_TRUE(started.ok());
      // The file is read only after the shell has been reaped, so its output is complete.
      reap_child(started.pid);
      EXPECT_EQ(testing::read_file(out_path), expected);
    }
  }
  ::close(held);
}

// A passed descriptor reaches the child under its own number, sharing its
// open file (a write there moves the caller's offset); nothing else of the
// caller's does, and the caller's copy stays close-on-exec.
TEST(ProcessOptionsTest, APassedDescriptorIsTheOnlyOneTheChildKeeps) {
  // The descriptor is close-on-exec. Passing it is the only way the child keeps it. A write by the
  // child moves the offset the caller sees, because both share one open file.
  testing::TempDir dir;
  const int fd = ::open(dir.file("shared").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GT(fd, 2);
  const std::string n = std::to_string(fd);
  const std::string probe =
      "if [ -e /proc/$$/fd/" + n + " ]; then printf x >&" + n + "; echo open; else echo closed; fi";
  struct Row {
    const char* what;
    int passed;
    bool close_others;
    // The last two rows expect EINVAL: a standard stream cannot be passed, and passing a
    // descriptor conflicts with closing every other one.
    std::string output;  // empty: the start fails with EINVAL
    off_t offset;        // of the caller's descriptor afterwards
  } rows[] = {
      {"not passed", -1, false, "closed\n", 0},
      {"passed", fd, false, "open\n", 1},
      {"a standard stream", 1, false, "", 1},
      {"with every other descriptor closed", fd, true, "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ProcessOptions options;
    options.passed_descriptor = row.passed;
    options.close_other_descriptors = row.close_others;
    ProcessResult r = run_process("/bin/sh", {"-c", probe}, options);
    if (row.output.empty()) {
      EXPECT_FALSE(r.started);
      EXPECT_EQ(r.start_error, EINVAL);
    } else {
      EXPECT_EQ(r.output, row.output);
    }
    // Rows run in order. Only the "passed" row writes, moving the offset to 1, and the failed
    // starts after it leave it there.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), row.offset);
    // The caller's copy keeps FD_CLOEXEC after every run, passed or not.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  ::close(fd);
}

// Each shell reports its pid, process group (field 5) and session (field 6) from /proc, then the
// two variables, then the pid of a background sleep.
TEST(StartDetached, ProcessGroupAndEnvironment) {
  testing::TempDir dir;
  testing::EnvOverride env({{"QORVANE_TEST_REMOVED", "present"}});
  // pid, process group, session, then the variables.
  const std::string report =
      "cut -d' ' -f1,5,6 /proc/$$/stat; echo \"$QORVANE_TEST_SET|${QORVANE_TEST_REMOVED-unset}\"; "
      "sleep 30 & echo $!; wait";
  for (int road = 0; road < 4; ++road) {
    // Bit 0 of road picks an own process group and roads 2 and 3 take the fork road. For example,
    // road 3 runs its own group on the fork road.
    const bool group = road % 2 == 1, die_with_starter = road >= 2;
    SCOPED_TRACE(group ? "own group" : "our group");
    SCOPED_TRACE(die_with_starter ? "fork road" : "spawn road");
    std::string out_path = dir.file("road" + std::to_string(road));
    DetachedStart setup;
    setup.process_group = group;
    setup.die_with_starter = die_with_starter;
    setup.environment = {{"QORVANE_TEST_SET", "set"}, {"QORVANE_TEST_REMOVED", std::nullopt}};
    StartResult started = start_shell_into(out_path, report, setup);
    ASSERT_TRUE(started.ok());

    std::string text;
    auto until = Clock::now() + 5s;
    // Polls until all three lines are in the file: the stat fields, the variables and the
    // background pid. It gives up after 5 s.
    while (std::count(text.begin(), text.end(), '\n') < 3 && Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      text = testing::read_file(out_path).value_or("");
    }
    std::istringstream lines(text);
    pid_t pid = 0, pgid = 0, sid = 0, grandchild = 0;
    std::string variables;
    lines >> pid >> pgid >> sid >> variables >> grandchild;
    EXPECT_EQ(pid, started.pid);
    // With a group, the child leads it, so its group id is its own pid. Otherwise it shares the
    // test's group. No road starts a new session, so the session always matches ours.
    EXPECT_EQ(pgid, group ? started.pid : getpgrp());
    EXPECT_EQ(sid, getsid(0));
    EXPECT_EQ(variables, "set|unset");
    ASSERT_GT(grandchild, 0) << text;

    // Stopping the whole group takes the descendant too.
    auto status = stop_and_reap(started.pid, 500ms, group);
    ASSERT_TRUE(status.has_value());
    if (group) {
      EXPECT_TRUE(testing::wait_gone(grandchild, 1s));
    } else {
      EXPECT_FALSE(testing::process_gone(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

// Waits up to limit for a child of ours to end; its raw status, or none
// (and then it is killed and reaped).
std::optional<int> wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  // Polls waitpid without blocking every 10 ms. Once the limit passes, the child is killed and
  // reaped so it cannot outlive the test.
  auto until = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (Clock::now() > until) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  // Reaping after the kill leaves no zombie behind.
  reap_child(pid);
  return std::nullopt;
}

// The child is started from a short-lived thread that is joined at once, while the test process
// lives on.
TEST(StartDetached, DiesWithTheThreadThatStartedIt) {
  testing::TempDir dir;
  for (bool die_with_starter : {false, true}) {
    SCOPED_TRACE(die_with_starter ? "dies with its starter" : "outlives its starter");
    StartResult started;
    // started is written inside the thread and read after join, which orders the two accesses.
    std::thread([&] {
      DetachedStart setup;
      setup.new_session = true;
      setup.die_with_starter = die_with_starter;
      started = start_shell_into(dir.file("out"), "echo up; exec sleep 30", setup);
    }).join();
    ASSERT_TRUE(started.ok()) << started.error;
    // The starting thread is gone; the rest of the process is not.
    auto status = wait_for_end(started.pid, die_with_starter ? 10s : 500ms);
    if (die_with_starter) {
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFSIGNALED(*status));
      EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    } else {
      EXPECT_FALSE(status.has_value());
    }
  }
}

// Each start failure must come back as its errno on both roads. A folder given as the program
// yields EACCES, and a missing working folder yields ENOENT.
TEST(StartDetached, StartFailuresGiveTheErrnoOnBothRoads) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string program;
    std::string working_folder;
    int error;
  } cases[] = {
      {"no such program", dir.file("missing"), "", ENOENT},
      {"a folder as the program", dir.mkdir("folder"), "", EACCES},
      {"no such working folder", "/bin/true", dir.file("missing-folder"), ENOENT},
  };
  for (const auto& c : cases) {
    for (bool die_with_starter : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(die_with_starter ? "fork road" : "spawn road");
      DetachedStart setup;
      setup.working_folder = c.working_folder;
      setup.die_with_starter = die_with_starter;
      StartResult started = start_detached(c.program, {}, setup);
      EXPECT_FALSE(started.ok());
      EXPECT_EQ(started.error, c.error);
    }
  }
}

}  // namespace
}  // namespace qorvane

namespace qorvane {
namespace {

using namespace std::chrono_literals;

// The script runs about 0.6 s. With a poll every 20 ms, at least ten observer calls are expected,
// each on the calling thread and each with all output so far. In merged mode the "b" written to
// standard error joins that output.
TEST(RunProcess, ObserverSeesTheOutputSoFarAtEachPollOnTheCallingThread) {
  ProcessOptions options;
  options.errors = ChildErrors::merged;
  options.poll_interval = 20ms;
  std::vector<std::string> seen;
  std::thread::id caller = std::this_thread::get_id();
  bool same_thread = true;
  options.observer = [&](const std::string& output) {
    same_thread = same_thread && std::this_thread::get_id() == caller;
    seen.push_back(output);
  };
  ProcessResult r =
      run_process("/bin/sh", {"-c", "echo a; sleep 0.3; echo b >&2; sleep 0.3"}, options);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.output, "a\nb\n");
  EXPECT_TRUE(same_thread);
  ASSERT_GE(seen.size(), 10u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "a\n"), seen.end());
  // The last call already sees the whole output, the same as the result.
  EXPECT_EQ(seen.back(), "a\nb\n");
  // Output only grows between calls.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].rfind(seen[i - 1], 0), 0u);

  // A child that has ended before the first poll is never observed.
  seen.clear();
  // With a 200 ms interval, /bin/true normally ends before the first poll, so at most one call is
  // allowed.
  options.poll_interval = 200ms;
  r = run_process("/bin/true", {}, options);
  EXPECT_LE(seen.size(), 1u);
}

// With terminate_detached, the call returns without waiting for the child to end. Stopping it and
// reaping it happen after run_process has returned.
TEST(RunProcess, TerminateDetachedReturnsAtOnceAndTheGroupIsReaped) {
  testing::TempDir dir;
  ProcessOptions options;
  options.deadline = 200ms;
  options.stop = StopSignal::terminate_detached;
  options.stop_grace = 300ms;
  options.new_session = true;
  auto start = Clock::now();
  // The child ignores SIGTERM and so does its descendant.
  ProcessResult r =
      run_process("/bin/sh", {"-c", "trap '' TERM; echo $$; sleep 30 & echo $!; wait"}, options);
  double elapsed = seconds_since(start);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  // No ending is known when run_process returns, so exited is false and signal is 0.
  EXPECT_EQ(r.signal, 0);
  EXPECT_LT(elapsed, 0.6);
  std::istringstream lines(r.output);
  pid_t child = 0, descendant = 0;
  lines >> child >> descendant;
  ASSERT_GT(child, 0);
  ASSERT_GT(descendant, 0);
  EXPECT_TRUE(testing::wait_gone(descendant, 2s));
  // The reaper has collected the child: no zombie is left.
  auto until = Clock::now() + 2s;
  while (::kill(child, 0) == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  // A zombie still answers kill with signal 0, so -1 here shows the child has been reaped in the
  // background.
  EXPECT_EQ(::kill(child, 0), -1);
}

// A stop handle shared with another thread: a stop before the start starts
// nothing, a stop during the run ends the child with SIGTERM (its group with
// a group), and a stop after the run has ended signals nothing.
TEST(ProcessStopHandleTest, StopsBeforeDuringAndAfterARun) {
  testing::TempDir dir;
  std::string marker = dir.file("ran");

  // A handle stopped before the start prevents the run: nothing is started, the run reports
  // cancelled, and the marker file is never created.
  auto early = std::make_shared<ProcessStopHandle>();
  early->stop();
  ProcessOptions options;
  options.stop_handle = early;
  ProcessResult r = run_process("/bin/sh", {"-c", "touch '" + marker + "'"}, options);
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(std::filesystem::exists(marker));

  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "process group" : "single process");
    auto handle = std::make_shared<ProcessStopHandle>();
    ProcessOptions during;
    during.stop_handle = handle;
    during.process_group = group;
    std::string pid_file = dir.file(group ? "group-pid" : "pid");
    // The stopper waits for the pid file, so the stop lands while the child is running rather than
    // before the start.
    std::thread stopper([&] {
      while (!dir.read(group ? "group-pid" : "pid")) std::this_thread::sleep_for(5ms);
      handle->stop();
    });
    auto start = Clock::now();
    // exec makes sleep the child, so SIGTERM from the handle ends it directly, and signal reports
    // SIGTERM.
    r = run_process("/bin/sh", {"-c", "echo $$ > '" + pid_file + "'; exec sleep 30"}, during);
    stopper.join();
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_FALSE(r.cancelled);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_TRUE(handle->stopped());
    // Stopped for good: the next run with it starts nothing.
    r = run_process("/bin/true", {}, during);
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(r.cancelled);
  }

  // Ended and reaped before the stop: nothing is signalled, and the handle
  // still refuses later runs.
  auto after = std::make_shared<ProcessStopHandle>();
  ProcessOptions finished;
  finished.stop_handle = after;
  r = run_process("/bin/sh", {"-c", "exit 3"}, finished);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 3);
  // Ending a run normally does not mark the handle stopped. Only stop() does, and it still works
  // after the run.
  EXPECT_FALSE(after->stopped());
  after->stop();
  EXPECT_TRUE(after->stopped());
}

}  // namespace
}  // namespace qorvane
