/*
 * Turns quit signals into callbacks on the GUI thread: the handler writes each signal's number as
 * one byte into a socket pair, a notifier wakes on the read end, and drain passes each byte on.
 * Only one instance holds the handlers at a time.
 */
#include "desktop/QuitSignals.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qorvane::desktop {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<int> gWriteFd{-1};
struct sigaction gPrevious[3];

void onQuitSignal(int signal) {
  // The handler calls nothing but write, and it restores errno so the interrupted code never sees
  // a value the write set.
  int saved = errno;
  unsigned char number = static_cast<unsigned char>(signal);
  int fd = gWriteFd.load();
  // A full socket drops the byte: the quit step is on its way already.
  if (fd >= 0) (void)!::write(fd, &number, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  if (gWriteFd.load() >= 0) return;
  int fds[2];
  // Non-blocking ends keep the handler from stalling on a full socket and let drain stop once the
  // socket is empty.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return;
  readFd_ = fds[0];
  gWriteFd = fds[1];
  notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { drain(); });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &gPrevious[i]);
  installed_ = true;
}

QuitSignals::~QuitSignals() {
  if (!installed_) return;
  // The old handlers go back before the socket closes, so no signal writes to a closed descriptor;
  // resetting the write end to -1 lets a later instance install.
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
  notifier_.reset();
  int writeFd = gWriteFd.exchange(-1);
  ::close(writeFd);
  ::close(readFd_);
}

void QuitSignals::drain() {
  unsigned char numbers[16];
  for (;;) {
    ssize_t n = ::read(readFd_, numbers, sizeof numbers);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i)
      if (onSignal_) onSignal_(numbers[i]);
  }
}

}  // namespace qorvane::desktop
