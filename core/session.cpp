/*
 * Starts test-session processes detached with output in a truncated log and keeps their pids in a
 * process-wide registry that the SIGTERM cleanup reads. A TestSession tracks one pid:
 * session_is_alive polls waitpid without blocking and stores the exit status once reaped, and
 * wait_until_ready alternates that check with loopback connect probes. close_test_session, also
 * run by the destructor, ends the process, reaps it and drops its pid from the registry.
 */
#include "session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "process.h"
#include "text.h"

namespace qorvane {

namespace {

using Clock = std::chrono::steady_clock;

const TextPair kSessionStartFailed{"检测会话无法启动", "Could not start the test session"};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

SessionPids& session_pids() {
  // Allocated once and never deleted, so the registry outlives static destruction and stays usable
  // from the watcher thread while the process exits.
  static SessionPids* pids = new SessionPids;
  return *pids;
}

TestSession::~TestSession() { close_test_session(*this); }

// Binding port 0 makes the kernel pick a free port, read back through getsockname; 0 is returned
// on any failure.
uint16_t free_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = loopback(0);
  uint16_t port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

Result<TestSession, std::string> open_test_session(const std::string& executable,
                                                   const std::vector<std::string>& arguments,
                                                   const std::string& log) {
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return fail(pick_text(kSessionStartFailed));
  int err = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
  if (err < 0) {
    ::close(out);
    return fail(pick_text(kSessionStartFailed));
  }
  DetachedStart setup;
  setup.output_fd = out;
  setup.error_fd = err;
  setup.new_session = true;
  StartResult started = start_detached(executable, arguments, setup);
  ::close(out);
  ::close(err);
  if (!started.ok()) return fail(pick_text(kSessionStartFailed));

  SessionPids& registry = session_pids();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Registered right after the start, so a SIGTERM from here on also stops this process.
    registry.pids.push_back(static_cast<int32_t>(started.pid));
  }
  return TestSession(started.pid);
}

bool session_is_alive(TestSession& session) {
  // A stored status means the child was already reaped, so waitpid is not asked again.
  if (session.status_ || session.pid_ <= 0) return false;
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(session.pid_, &status, WNOHANG);
  } while (w < 0 && errno == EINTR);
  // 0 means still running; any other result, including an error, counts as ended, with the status
  // kept only when the wait reaped this pid.
  if (w == 0) return true;
  if (w == session.pid_) session.status_ = status;
  return false;
}

bool port_is_open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    auto until = Clock::now() + std::chrono::milliseconds(100);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left < 0) left = 0;
      pollfd p{fd, POLLOUT, 0};
      // The remaining time is recomputed after EINTR so all waits together stay within 100 ms; a
      // timeout leaves open false.
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        int error = 0;
        socklen_t len = sizeof error;
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return open;
}

// Up to 100 rounds, each a liveness check, a probe of up to 100 ms and a 50 ms sleep, so roughly 5
// to 15 s; a process that exits ends the wait at once.
bool wait_until_ready(TestSession& session, uint16_t port) {
  for (int probes = 0;;) {
    if (!session_is_alive(session)) return false;
    if (port_is_open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (++probes == 100) return false;
  }
}

void close_test_session(TestSession& session) {
  if (session.pid_ <= 0) return;
  if (session_is_alive(session)) {
    ::kill(session.pid_, SIGTERM);
    auto until = Clock::now() + std::chrono::seconds(2);
    while (session_is_alive(session) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The status may already be set by session_is_alive in the wait loop; SIGKILL and reap_child are
  // only for a child still unreaped.
  if (!session.status_) {
    if (session_is_alive(session)) ::kill(session.pid_, SIGKILL);
    if (!session.status_) {
      if (auto status = reap_child(session.pid_)) session.status_ = *status;
    }
  }
  if (!session.listed_) return;
  session.listed_ = false;
  SessionPids& registry = session_pids();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto& pids = registry.pids;
  pids.erase(std::remove(pids.begin(), pids.end(), static_cast<int32_t>(session.pid_)), pids.end());
}

}  // namespace qorvane
