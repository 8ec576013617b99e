/*
 * Starts private core processes as test sessions and keeps their pids and folders in one
 * process-wide registry that the SIGTERM clean-up reads. start_session_core makes the folder
 * (listed by SessionFolder), writes the config, starts the core (listed by open_test_session) and
 * polls its port; close_test_session and SessionFolder's destructor take the entries out again.
 * Every registry access holds its mutex.
 */
#include "helper/test_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/loopback.h"
#include "base/process.h"
#include "base/text.h"
#include "model/session_config.h"
#include "runtime/files.h"

namespace qorvane {

namespace {

using Clock = std::chrono::steady_clock;

const TextPair kSessionStartFailed{"检测会话无法启动", "Could not start the test session"};

}  // namespace

SessionPids& session_pids() {
  static SessionPids* pids = new SessionPids;
  return *pids;
}

TestSession::~TestSession() {
  close_test_session(*this);
}

SessionFolder::SessionFolder(TempFolder folder) : folder_(std::move(folder)) {
  SessionPids& registry = session_pids();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.folders.push_back(folder_.path());
}

SessionFolder::~SessionFolder() {
  const std::string path = folder_.path();
  if (path.empty()) return;  // moved from
  { TempFolder gone(std::move(folder_)); }
  // The TempFolder has already ended at the brace above, before the path leaves the registry, so a
  // clean-up starting meanwhile still finds the path.
  SessionPids& registry = session_pids();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto& folders = registry.folders;
  auto at = std::find(folders.begin(), folders.end(), path);
  if (at != folders.end()) folders.erase(at);
}

uint16_t free_local_port() {
  return probe_loopback_bind(0);
}

Result<TestSession, std::string> open_test_session(const std::string& executable,
                                                   const std::vector<std::string>& arguments,
                                                   const std::string& log) {
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return fail(pick_text(kSessionStartFailed));
  // The error stream gets its own descriptor on the same log, numbered 3 or higher so it never
  // takes a standard stream's number.
  int err = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
  if (err < 0) {
    ::close(out);
    return fail(pick_text(kSessionStartFailed));
  }
  DetachedStart setup;
  setup.output_fd = out;
  setup.error_fd = err;
  setup.new_session = true;
  // A helper killed outright leaves nobody to stop its session core. The
  // kernel's signal follows the starting thread: sessions are opened on the
  // thread that runs the command and lives until it ends.
  setup.die_with_starter = true;
  StartResult started = start_detached(executable, arguments, setup);
  ::close(out);
  ::close(err);
  // The helper's own copies of both descriptors are closed before the result is checked, so a
  // failed start leaks neither.
  if (!started.ok()) return fail(pick_text(kSessionStartFailed));

  SessionPids& registry = session_pids();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The pid is listed only after a successful start; TestSession's constructor marks it listed
    // when it is positive.
    registry.pids.push_back(static_cast<int32_t>(started.pid));
  }
  return TestSession(started.pid);
}

bool session_is_alive(TestSession& session) {
  // A core already reaped, or a moved-from or never-started session, counts as not alive without
  // another waitpid.
  if (session.status_ || session.pid_ <= 0) return false;
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(session.pid_, &status, WNOHANG);
  } while (w < 0 && errno == EINTR);
  if (w == 0) return true;
  // A reaped child's wait status is kept so later calls return false at once; a waitpid error
  // returns false and records nothing.
  if (w == session.pid_) session.status_ = status;
  return false;
}

bool port_is_open(uint16_t port) {
  return loopback_port_accepts(port, std::chrono::milliseconds(100));
}

bool wait_until_ready(TestSession& session, uint16_t port) {
  // Each round checks the core still runs, tries a 100 ms connect, then sleeps 50 ms; after 100
  // rounds it gives up, which is 5 s of sleeping plus up to 10 s of connect attempts.
  for (int probes = 0;;) {
    if (!session_is_alive(session)) return false;
    if (port_is_open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (++probes == 100) return false;
  }
}

void close_test_session(TestSession& session) {
  if (session.pid_ <= 0) return;
  // Only a core still running gets SIGTERM, then is polled every 50 ms for up to 2 s.
  if (session_is_alive(session)) {
    ::kill(session.pid_, SIGTERM);
    auto until = Clock::now() + std::chrono::seconds(2);
    while (session_is_alive(session) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // With no status yet the core outlived the wait or was never reaped; it is killed if still
  // running and then reaped, and the status stays empty if reap_child gives nothing.
  if (!session.status_) {
    if (session_is_alive(session)) ::kill(session.pid_, SIGKILL);
    if (!session.status_) {
      if (auto status = reap_child(session.pid_)) session.status_ = *status;
    }
  }
  // listed_ lets the removal happen once, so a second close cannot remove the same pid after it
  // went to another core.
  if (!session.listed_) return;
  session.listed_ = false;
  SessionPids& registry = session_pids();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto& pids = registry.pids;
  pids.erase(std::remove(pids.begin(), pids.end(), static_cast<int32_t>(session.pid_)), pids.end());
}

Result<RunningSession, std::string> start_session_core(const std::string& home,
                                                       const std::string& prefix, uint16_t port,
                                                       const JsonValue& config,
                                                       const TextPair& not_ready) {
  auto made = make_temp_folder(prefix);
  if (!made) return fail(made.error());
  SessionFolder folder(std::move(made).value());
  auto config_path = write_session_config(folder.path(), config);
  if (!config_path) return fail(std::move(config_path).error());
  auto core =
      open_test_session(join_path(home, runtime::kCoreProgram),
                        {"-d", folder.path(), "-f", *config_path}, folder.join("private.log"));
  if (!core) return fail(std::move(core).error());
  RunningSession running{std::move(folder), std::move(core).value()};
  // A core that dies or never opens its port is stopped here; on return running is destroyed, core
  // before folder.
  if (!wait_until_ready(running.core, port)) {
    close_test_session(running.core);
    return fail(pick_text(not_ready));
  }
  return running;
}

}  // namespace qorvane
