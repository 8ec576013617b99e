/*
 * Starts the proxy core as a detached process logging to a file and records its pid, and turns
 * SIGTERM into a cleanup of the test-session cores. The signal handler only sets g_sigterm and
 * pushes a byte into one end of a socket pair. A detached watcher thread blocks on the other end
 * and, once the flag is set, signals every pid in session_pids() and ends the process.
 * install_sigterm_cleanup sets this up through call_once.
 */
#include "core_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "file_io.h"
#include "process.h"
#include "session.h"
#include "text.h"

namespace qorvane {

namespace {

const TextPair kCoreStartFailed{"无法创建后台内核进程", "Could not start the core process"};

// The handler may only record the signal and wake the watcher.
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_sigterm{false};

void on_sigterm(int) {
  // errno is saved and restored because send may overwrite it while the interrupted code is still
  // reading its own errno.
  int saved = errno;
  g_sigterm.store(true);
  // The byte's value carries nothing; MSG_DONTWAIT keeps the handler from blocking on a full
  // socket and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  char byte = 1;
  ::send(g_wake_fd.load(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  errno = saved;
}

[[noreturn]] void clean_up_and_exit() {
  std::vector<int32_t> pids;
  {
    SessionPids& registry = session_pids();
    std::lock_guard<std::mutex> lock(registry.mutex);
    pids = registry.pids;
  }
  for (int32_t pid : pids) ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int32_t pid : pids) ::kill(pid, SIGKILL);
  // _exit runs no atexit handlers and flushes no stdio buffers, so stdout is flushed by hand; 143
  // is 128 plus SIGTERM's number 15.
  std::fflush(stdout);
  ::_exit(143);
}

void watch_for_sigterm(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    char buf[64];
    // Draining every pending byte folds several signals into one wake-up and keeps poll from
    // returning again at once.
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    if (g_sigterm.load()) clean_up_and_exit();
  }
}

void install_once() {
  int pair[2];
  // Close-on-exec keeps the pair out of spawned cores; if the pair cannot be made, SIGTERM keeps
  // its previous handling.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return;
  g_wake_fd.store(pair[0]);

  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  if (::sigaction(SIGTERM, &action, &previous) != 0) {
    g_wake_fd.store(-1);
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  try {
    std::thread(watch_for_sigterm, pair[1]).detach();
  } catch (const std::system_error&) {
    // Without a watcher SIGTERM must end the helper the default way.
    ::sigaction(SIGTERM, &previous, nullptr);
    g_wake_fd.store(-1);
    ::close(pair[0]);
    ::close(pair[1]);
    // A SIGTERM that arrived while the handler was installed was only recorded; raising it again
    // lets the restored action end the process.
    if (g_sigterm.load()) ::raise(SIGTERM);
  }
}

}  // namespace

Result<pid_t> spawn_core(const std::string& binary, const std::vector<std::string>& arguments,
                         const std::string& log_file, const std::string& working_folder) {
  int out = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return fail(kCoreStartFailed);
  // Both output streams share one open of the log; F_DUPFD_CLOEXEC with 3 places the copy at
  // descriptor 3 or above, never on 0 to 2.
  int err = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
  if (err < 0) {
    ::close(out);
    return fail(kCoreStartFailed);
  }
  DetachedStart setup;
  setup.output_fd = out;
  setup.error_fd = err;
  setup.new_session = true;
  setup.working_folder = working_folder;
  // An empty working folder cannot be entered; to start_detached it would mean ours.
  StartResult started =
      working_folder.empty() ? StartResult{-1, ENOENT} : start_detached(binary, arguments, setup);
  ::close(out);
  ::close(err);
  if (!started.ok()) return fail(kCoreStartFailed);
  return started.pid;
}

int spawn_core_command(const std::string& binary, const std::string& dir, const std::string& log_file,
                       const std::string& pid_file) {
  auto pid = spawn_core(binary, {"-d", dir, "-f", dir + "/.run-config.yaml"}, log_file, dir);
  if (!pid) return 1;

  // O_TRUNC keeps a longer older pid from leaving trailing digits; the file is created under the
  // umask and set to 0644 only after a full write.
  int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool written = fd >= 0 && write_all(fd, std::to_string(*pid));
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    // Nobody could find this core without its pid: stop it rather than
    // leave it holding the ports. A partly written pid file would point
    // at some other process.
    if (fd >= 0) ::unlink(pid_file.c_str());
    stop_and_reap(*pid, std::chrono::milliseconds(1000));
    return 1;
  }
  ::chmod(pid_file.c_str(), 0644);
  return 0;
}

void install_sigterm_cleanup() {
  static std::once_flag once;
  std::call_once(once, install_once);
}

}  // namespace qorvane
