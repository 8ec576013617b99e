/*
 * Turns SIGTERM into an orderly end: the handler only sets a flag and writes a byte into a socket
 * pair, and a detached watcher thread blocked on the other end wakes, stops every listed session
 * core, deletes the listed session folders and exits with 143. If the socket pair, the handler or
 * the thread cannot be set up, SIGTERM keeps its previous action.
 */
#include "helper/termination.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "helper/test_session.h"

namespace qorvane {

namespace {

// The handler may only record the signal and wake the watcher.
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_sigterm{false};

void on_sigterm(int) {
  // errno is saved and restored because send may change it under whatever code the signal
  // interrupted.
  int saved = errno;
  g_sigterm.store(true);
  // MSG_DONTWAIT keeps the handler from blocking on a full socket, and MSG_NOSIGNAL keeps a closed
  // peer from raising SIGPIPE.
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
  // Cores get 300 ms to exit on SIGTERM; SIGKILL then goes to every pid regardless.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int32_t pid : pids) ::kill(pid, SIGKILL);
  // The other threads stop wherever they are: the session folders they
  // would have removed go now, with the secrets in them.
  std::vector<std::string> folders;
  {
    SessionPids& registry = session_pids();
    std::lock_guard<std::mutex> lock(registry.mutex);
    folders = registry.folders;
  }
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  // _exit skips destructors, atexit handlers and stdio flushing, hence the explicit fflush; 143 is
  // 128 plus SIGTERM's number 15.
  std::fflush(stdout);
  ::_exit(143);
}

void watch_for_sigterm(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      // A poll failure other than an interrupted call is retried after 100 ms instead of spinning.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    char buf[64];
    // Draining every byte lets several signals that arrived together lead to a single check of the
    // flag.
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    if (g_sigterm.load()) clean_up_and_exit();
  }
}

void install_once() {
  int pair[2];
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
    // A SIGTERM caught while the handler was briefly installed is raised again so the restored
    // action handles it.
    if (g_sigterm.load()) ::raise(SIGTERM);
  }
}

}  // namespace

void install_sigterm_cleanup() {
  static std::once_flag once;
  std::call_once(once, install_once);
}

bool termination_started() {
  return g_sigterm.load();
}

void await_termination() {
  for (;;) ::pause();
}

}  // namespace qorvane
