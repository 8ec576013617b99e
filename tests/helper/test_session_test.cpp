/*
 * Tests the helper that runs a core as a test session: open_test_session starts it in its own
 * session with stdout and stderr going to a 0600 log and records its pid in the shared registry,
 * wait_until_ready probes a port, and close_test_session or the handle's destructor stops and
 * reaps it and drops the pid. The registry behind session_pids() is mutex-guarded state that the
 * tests read and sometimes edit directly. The SIGTERM clean-up tests start this same test binary
 * again as a child. A static initializer spots an environment variable and turns that copy into a
 * process that opens sessions, reports their pids in a file and waits for the signal.
 */
#include "helper/test_session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/process.h"
#include "helper/termination.h"
#include "support/fake_core.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::seconds_since;

// Returns a copy taken under the registry mutex, so callers can compare snapshots without holding
// the lock.
std::vector<int32_t> registered_pids() {
  SessionPids& registry = session_pids();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.pids;
}

// Searches a snapshot, so the answer can be stale as soon as it returns.
bool registered(pid_t pid) {
  auto pids = registered_pids();
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// A session folder on a free port; its cores come from the test library.
struct SessionFolder {
  testing::TempDir dir{"qorvane-session"};
  // Chosen once per folder, so listening_core and wait_until_ready on this port refer to the same
  // port.
  uint16_t port = free_local_port();

  // A core that listens on the folder's port and ends on SIGTERM unless told otherwise.
  std::string listening_core(bool ignore_sigterm = false) const {
    testing::ListeningCoreOptions fake;
    fake.ports = {port};
    fake.ignore_sigterm = ignore_sigterm;
    return testing::write_listening_core(dir.path(), fake);
  }
  // Points the core at the temp folder and a config.yaml path inside it.
  std::vector<std::string> arguments() const { return {"-d", dir.path(), "-f", dir.file("config.yaml")}; }
  std::string log() const { return dir.file("private.log"); }
};

// The port must bind at once, and port_is_open must be true only while a listener exists: true
// after listen, false again after close.
TEST(FreeLocalPort, GivesAPortThatCanBeBoundAtOnce) {
  uint16_t port = free_local_port();
  ASSERT_NE(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(port_is_open(port));
  ::close(fd);
  EXPECT_FALSE(port_is_open(port));
}

TEST(TestSession, StartsReadyLogsAndCloses) {
  SessionFolder folder;
  auto opened = open_test_session(folder.listening_core(), folder.arguments(), folder.log());
  ASSERT_TRUE(opened.ok()) << opened.error();
  TestSession session = std::move(opened).value();
  pid_t pid = session.pid();
  EXPECT_TRUE(registered(pid));
  // A pid equal to its own session id means the core is a session leader.
  EXPECT_EQ(getsid(pid), pid);  // its own session, away from our terminal and group
  EXPECT_NE(getsid(pid), getsid(0));

  auto start = Clock::now();
  EXPECT_TRUE(wait_until_ready(session, folder.port));
  // A listening core must be found ready in well under three seconds.
  EXPECT_LT(seconds_since(start), 3.0);
  EXPECT_TRUE(session_is_alive(session));
  EXPECT_TRUE(port_is_open(folder.port));

  close_test_session(session);
  EXPECT_FALSE(registered(pid));
  ASSERT_TRUE(session.status().has_value());
  // A normal exit with code 0 means the listening core ended on SIGTERM by itself and was not
  // killed.
  EXPECT_TRUE(WIFEXITED(*session.status()));
  EXPECT_EQ(WEXITSTATUS(*session.status()), 0);
  EXPECT_FALSE(session_is_alive(session));

  // A second close sends nothing and changes nothing, not even the entry of
  // a later session core that was given the same pid.
  auto status = session.status();
  {
    // Re-adding the pid mimics a later core that reused it; a second close must leave that entry
    // alone.
    std::lock_guard<std::mutex> lock(session_pids().mutex);
    session_pids().pids.push_back(pid);
  }
  close_test_session(session);
  EXPECT_EQ(session.status(), status);
  EXPECT_TRUE(registered(pid));
  {
    std::lock_guard<std::mutex> lock(session_pids().mutex);
    auto& pids = session_pids().pids;
    // Restores the registry for later tests in this process.
    pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
  }

  struct stat st {};
  ASSERT_EQ(::stat(folder.log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto log = folder.dir.read("private.log");
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("fake core: started\n"), std::string::npos) << *log;
  EXPECT_NE(log->find("fake core: exiting on SIGTERM\n"), std::string::npos) << *log;
}

TEST(TestSession, LogIsTruncatedForEachSession) {
  SessionFolder folder;
  // A 0644 log with stale text: after the session it must hold none of that text.
  folder.dir.write("private.log", "left over from an earlier run\n", 0644);
  testing::FakeCoreOptions fake;
  fake.stdout_text = "core output\n";
  fake.stderr_text = "core errors\n";
  std::string core = testing::write_fake_core(folder.dir.path(), fake);
  {
    auto opened = open_test_session(core, folder.arguments(), folder.log());
    ASSERT_TRUE(opened.ok());
    TestSession session = std::move(opened).value();
    // The handle is destroyed at the closing brace, which stops the core before the log is read.
    testing::ClosedPort closed;  // no other test's server can answer there
    EXPECT_FALSE(wait_until_ready(session, closed.port()));
  }
  auto log = folder.dir.read("private.log");
  EXPECT_EQ(log->find("left over"), std::string::npos);
  // Both output streams go to the log.
  EXPECT_NE(log->find("core output\n"), std::string::npos);
  EXPECT_NE(log->find("core errors\n"), std::string::npos);
}

TEST(TestSession, StartFailuresRecordNothing) {
  SessionFolder folder;
  std::string core = folder.listening_core();
  // Fixes QORVANE_LANG so the error text can be compared, first in English and later in Chinese.
  testing::EnvOverride env;
  env.set("QORVANE_LANG", "en");
  auto before = registered_pids();
  struct Case {
    const char* name;
    std::string executable, log;
  } cases[] = {
      {"missing executable", folder.dir.file("no-such-core"), folder.log()},
      {"log in a missing folder", core, folder.dir.file("missing/private.log")},
      {"log path is a folder", core, folder.dir.mkdir("log-folder")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_test_session(c.executable, folder.arguments(), c.log);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "Could not start the test session");
    // Each failed start must leave the registry exactly as it was.
    EXPECT_EQ(registered_pids(), before);
  }
  env.set("QORVANE_LANG", "zh");
  auto opened = open_test_session(folder.dir.file("no-such-core"), folder.arguments(), folder.log());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "检测会话无法启动");
}

TEST(TestSession, CoreThatExitsEarlyIsNotReady) {
  SessionFolder folder;
  // This core exits with code 0 straight away instead of listening.
  auto opened =
      open_test_session(testing::write_exiting_core(folder.dir.path(), 0), folder.arguments(), folder.log());
  ASSERT_TRUE(opened.ok());
  TestSession session = std::move(opened).value();
  testing::ClosedPort closed;  // no other test's server can answer there
  auto start = Clock::now();
  // Returns false well inside three seconds, so readiness stops probing once the core has exited
  // instead of running through every probe.
  EXPECT_FALSE(wait_until_ready(session, closed.port()));
  EXPECT_LT(seconds_since(start), 3.0);
  // The status is already set here, so wait_until_ready reaped the exited core itself.
  ASSERT_TRUE(session.status().has_value());
  EXPECT_TRUE(WIFEXITED(*session.status()));
  // Still registered until closed; closing sends no signal.
  EXPECT_TRUE(registered(session.pid()));
  close_test_session(session);
  EXPECT_FALSE(registered(session.pid()));
  EXPECT_TRUE(WIFEXITED(*session.status()));
}

TEST(TestSession, CoreThatNeverListensIsGivenUpAfterAHundredProbes) {
  SessionFolder folder;
  auto opened =
      open_test_session(testing::write_sleeping_core(folder.dir.path(), 30), folder.arguments(), folder.log());
  ASSERT_TRUE(opened.ok());
  TestSession session = std::move(opened).value();
  testing::ClosedPort closed;  // no other test's server can answer there
  auto start = Clock::now();
  // Nothing listens on the closed port, so every probe fails. The 4.9 s lower bound for a hundred
  // probes means about 0.05 s per probe: 100 × 0.05 = 5 s.
  EXPECT_FALSE(wait_until_ready(session, closed.port()));
  double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 4.9);
  EXPECT_LT(elapsed, 8.0);
  // Giving up on readiness does not stop the core; the handle's destructor does that at the end of
  // the test.
  EXPECT_TRUE(session_is_alive(session));
}

TEST(TestSession, CoreIgnoringSigtermIsKilledAfterTwoSeconds) {
  SessionFolder folder;
  auto opened = open_test_session(folder.listening_core(true), folder.arguments(), folder.log());
  ASSERT_TRUE(opened.ok());
  TestSession session = std::move(opened).value();
  ASSERT_TRUE(wait_until_ready(session, folder.port));
  auto start = Clock::now();
  close_test_session(session);
  double elapsed = seconds_since(start);
  // Close waits about two seconds after SIGTERM before it sends SIGKILL; the 1.9 to 3.0 s window
  // checks that grace period.
  EXPECT_GE(elapsed, 1.9);
  EXPECT_LT(elapsed, 3.0);
  ASSERT_TRUE(session.status().has_value());
  EXPECT_EQ(WTERMSIG(*session.status()), SIGKILL);
  EXPECT_FALSE(registered(session.pid()));
}

TEST(TestSession, DestroyingTheHandleStopsAndReapsTheCore) {
  SessionFolder folder;
  pid_t pid = -1;
  {
    auto opened = open_test_session(folder.listening_core(), folder.arguments(), folder.log());
    ASSERT_TRUE(opened.ok());
    TestSession session = std::move(opened).value();
    pid = session.pid();
    ASSERT_TRUE(wait_until_ready(session, folder.port));
  }
  EXPECT_FALSE(registered(pid));
  // Cleared so the ECHILD check reflects only this waitpid call.
  errno = 0;
  // ECHILD means the destructor already reaped the child; otherwise WNOHANG would return 0 for it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(port_is_open(folder.port));
}

// The SIGTERM clean-up ends the process, so it runs in a copy of this test
// program started with QORVANE_TEST_SIGTERM_CHILD naming a work folder.
[[noreturn]] void sigterm_child(const std::string& dir) {
  install_sigterm_cleanup();
  install_sigterm_cleanup();  // a second call changes nothing
  std::vector<TestSession> sessions;
  std::string pids;
  // In "empty" mode no session is opened, and the pids file holds only the "ready" line.
  if (testing::read_file(dir + "/mode") == "sessions") {
    for (const char* name : {"plain", "stubborn"}) {
      std::string folder = dir + "/" + name;
      std::string port = *testing::read_file(folder + "/port");
      auto opened = open_test_session(folder + "/mihomo", {"-d", folder, "-f", folder + "/config.yaml"},
                                      folder + "/private.log");
      // The distinct exit codes 90, 91 and 92 show in the parent's status which setup step failed.
      if (!opened.ok()) ::_exit(90);
      sessions.push_back(std::move(opened).value());
      if (!wait_until_ready(sessions.back(), static_cast<uint16_t>(std::stoi(port)))) ::_exit(91);
      pids += std::to_string(sessions.back().pid()) + "\n";
    }
  }
  std::printf("buffered before the signal");  // still in the buffer when SIGTERM arrives
  // Written atomically, so the polling parent never reads a partial list. The trailing "ready"
  // line marks the end.
  if (!write_file_atomic(dir + "/pids", pids + "ready\n")) ::_exit(92);
  // Only the SIGTERM handler can end this loop.
  for (;;) ::pause();
}

// Runs during static initialization, before any test. In the child it never returns; in a normal
// run the variable is unset and it yields false.
const bool kSigtermChild = [] {
  if (const char* dir = std::getenv("QORVANE_TEST_SIGTERM_CHILD")) sigterm_child(dir);
  return false;
}();

struct SigtermRun {
  // Stays -1 if the child could not be started or reaped.
  int status = -1;
  // Seconds from sending SIGTERM until the child is reaped.
  double after_signal = 0;
  std::vector<pid_t> cores;
  std::string output;
};

SigtermRun run_sigterm_child(bool with_sessions) {
  SigtermRun run;
  testing::TempDir dir("qorvane-sigterm");
  dir.write("mode", with_sessions ? "sessions" : "empty");
  // Both core folders are prepared even in "empty" mode; only "stubborn" ignores SIGTERM.
  for (const char* name : {"plain", "stubborn"}) {
    testing::ListeningCoreOptions fake;
    fake.ports = {free_local_port()};
    fake.ignore_sigterm = std::string(name) == "stubborn";
    dir.write(std::string(name) + "/port", std::to_string(fake.ports[0]));
    testing::write_listening_core(dir.file(name), fake);
  }
  testing::EnvOverride env;
  env.set("QORVANE_TEST_SIGTERM_CHILD", dir.path());
  // The child's stdout goes to this file. The parent closes its own copy once the start has been
  // attempted.
  int out = ::open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  DetachedStart setup;
  setup.output_fd = out;
  // Starts this same test binary again; the EnvOverride above puts the variable in its
  // environment.
  StartResult child = start_detached("/proc/self/exe", {}, setup);
  ::close(out);
  // Returns a run with status -1 and no cores.
  if (!child.ok()) return run;

  // Polls every 20 ms for up to 20 s. If no pids file appears, SIGTERM is still sent and the cores
  // list stays empty.
  auto until = Clock::now() + 20s;
  while (!dir.read("pids") && Clock::now() < until) std::this_thread::sleep_for(20ms);
  auto pids = dir.read("pids");
  if (pids) {
    // Reads one pid per line until the "ready" marker.
    std::istringstream lines(*pids);
    std::string line;
    while (std::getline(lines, line) && line != "ready") run.cores.push_back(std::stoi(line));
  }
  // Taken just before the kill, so after_signal covers the handler's whole run.
  auto sent = Clock::now();
  ::kill(child.pid, SIGTERM);
  if (auto status = reap_child(child.pid)) run.status = *status;
  run.after_signal = seconds_since(sent);
  run.output = dir.read("stdout").value_or("");
  return run;
}

// Exit code 143 is 128 plus SIGTERM's number 15.
TEST(SigtermCleanup, StopsEverySessionCoreAndExitsWith143) {
  SigtermRun run = run_sigterm_child(true);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 143);
  // At least 0.3 s means the handler waits a grace period; under 1.5 s means it does not wait for
  // the full two-second close of each core.
  EXPECT_GE(run.after_signal, 0.3);
  EXPECT_LT(run.after_signal, 1.5);
  ASSERT_EQ(run.cores.size(), 2u);
  // The stubborn core ignores SIGTERM and still goes: SIGKILL follows.
  for (pid_t core : run.cores) EXPECT_TRUE(testing::wait_gone(core, 1s)) << core;
  EXPECT_EQ(run.output, "buffered before the signal");  // flushed, not lost
}

// The same 0.3 s minimum with no registered core shows the grace period is always waited.
TEST(SigtermCleanup, WithoutSessionsExitsAfterTheGracePeriod) {
  SigtermRun run = run_sigterm_child(false);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 143);
  EXPECT_GE(run.after_signal, 0.3);
  EXPECT_LT(run.after_signal, 1.5);
  EXPECT_TRUE(run.cores.empty());
}

}  // namespace
}  // namespace qorvane
