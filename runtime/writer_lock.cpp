/*
 * Takes an exclusive flock on the runtime folder's own descriptor, polling until a deadline, and
 * wraps the held descriptor in a move-only WriterLock whose destructor releases the lock by
 * closing it; writer_wait turns an environment setting into the wait.
 */
#include "runtime/writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/environment.h"

namespace qorvane::runtime {

const TextPair kWriterBusy{"另一项配置修改仍在进行，请稍后再试。",
                           "Another configuration change is in progress. Please try again later."};

namespace {

constexpr std::chrono::seconds kDefaultWait{30};

}  // namespace

std::chrono::milliseconds writer_wait() {
  const std::string text = environment_setting("QORVANE_WRITER_WAIT", "");
  if (!text.empty()) {
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    // Only a whole number from 0 to 3600 counts: "2.5" gives 2500 ms, while "5s", NaN or "-1" fall
    // back to 30 s.
    if (end != nullptr && *end == '\0' && std::isfinite(seconds) && seconds >= 0 && seconds <= 3600)
      return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }
  return kDefaultWait;
}

Result<WriterLock, int> WriterLock::take(const std::string& home, std::chrono::milliseconds wait,
                                         ChangeFiles files) {
  // O_CLOEXEC: a core or script started under the lock must not keep it.
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return WriterLock(home, fd, files);
    int error = errno;
    if (error == EINTR) continue;
    const auto now = std::chrono::steady_clock::now();
    // With kTryOnce the deadline is reached after one busy try, so EWOULDBLOCK comes back at once;
    // any other error also ends the loop.
    if (error != EWOULDBLOCK || now >= deadline) {
      ::close(fd);
      return fail(error);
    }
    // Polled rather than blocked on: a thread of the application can wait
    // without a signal to cut the wait short.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // Pauses run 5, 10, 20, 40, 80, then 100 ms, each clipped to the time left.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

WriterLock::WriterLock(WriterLock&& other) noexcept
    : home_(std::move(other.home_)), fd_(other.fd_), files_(other.files_) {
  // The moved-from lock must not close the descriptor, which would release the flock the new owner
  // holds.
  other.fd_ = -1;
}

bool WriterLock::accepts(std::string_view path) const {
  return !files_ || std::find(files_->begin(), files_->end(), path) != files_->end();
}

WriterLock::~WriterLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qorvane::runtime
