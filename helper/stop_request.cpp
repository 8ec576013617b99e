/*
 * Keeps one process-wide stop flag that the SIGTERM handler or a direct call sets and long steps
 * read; a signal and a hand-made request look the same.
 */
#include "helper/stop_request.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace qorvane {

namespace {

std::atomic<bool> g_stop{false};
// The handler stores to the flag in signal context, where only a lock-free atomic may be used.
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");

void on_sigterm(int) {
  g_stop.store(true);
}

}  // namespace

void stop_on_sigterm() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
  });
}

bool stop_requested() {
  return g_stop.load();
}

void request_stop() {
  g_stop.store(true);
}

void clear_stop_request() {
  g_stop.store(false);
}

}  // namespace qorvane
