// One writer at a time on the runtime folder.
//
// A change of the runtime folder holds the writer lock from its first read of
// what it will rewrite to its commit or roll-back: another change that read
// the same files meanwhile would write back a stale copy, and a roll-back
// would put back backups that predate a change committed since. The lock is
// an flock on the runtime folder itself (the journal folder is removed when
// empty, so it cannot hold the lock). A process takes it once, through one
// descriptor that children never inherit, and hands the lock to what needs it
// (a child only on purpose, passed fd()); a second descriptor on the same
// folder in the same process would wait on its own lock.
//
// Readers never take it. Recovery at the start of a command tries it once and
// skips the journal when a writer holds it; that writer recovers right after
// taking the lock, before it reads.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"

namespace qorvane::runtime {

// The failure of a writer that waited past its limit.
extern const TextPair kWriterBusy;

// How long a writer waits for the lock: QORVANE_WRITER_WAIT seconds (a
// decimal number), else 30 s, so that a waiting node save still ends inside
// its window's 60 s limit.
std::chrono::milliseconds writer_wait();

// No waiting: one try (the application's start-up, a save on the GUI thread).
inline constexpr std::chrono::milliseconds kTryOnce{0};

// The files that changes of the folder may replace, as paths inside it
// (runtime/files.h lists the helper's and the application's): a change that
// stages another fails to begin, and recovery leaves a record that names
// another alone. None: any plain relative path.
using ChangeFiles = std::optional<std::span<const std::string_view>>;

class WriterLock {
 public:
  // Takes the lock on home (an existing folder), trying again until wait has
  // passed. EWOULDBLOCK when another writer still holds it; another errno
  // when the folder cannot be opened. The changes and the recovery that the
  // lock is handed to accept the files `files` names.
  static Result<WriterLock, int> take(const std::string& home, std::chrono::milliseconds wait,
                                      ChangeFiles files = std::nullopt);

  WriterLock(WriterLock&& other) noexcept;
  WriterLock& operator=(WriterLock&&) = delete;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock();

  const std::string& home() const { return home_; }
  int fd() const { return fd_; }
  // Whether a change under this lock may replace path (relative to home).
  bool accepts(std::string_view path) const;

 private:
  WriterLock(std::string home, int fd, ChangeFiles files)
      : home_(std::move(home)), fd_(fd), files_(files) {}

  std::string home_;
  int fd_ = -1;
  ChangeFiles files_;
};

}  // namespace qorvane::runtime
