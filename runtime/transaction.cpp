#include "runtime/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include "base/json.h"
#include "base/lines.h"
#include "base/paths.h"
#include "runtime/journal.h"
#include "runtime/temporaries.h"

namespace qorvane {

namespace {

enum class PartKind { root, current, parent, normal };

struct PathPart {
  PartKind kind;
  std::string_view text;
  bool operator<(const PathPart& o) const {
    if (kind != o.kind) return kind < o.kind;
    return text < o.text;  // char_traits<char> compares bytes as unsigned
  }
};

std::vector<PathPart> path_parts(std::string_view path) {
  std::vector<PathPart> parts;
  bool absolute = !path.empty() && path[0] == '/';
  if (absolute) parts.push_back({PartKind::root, {}});
  bool first = true;
  for (std::string_view piece : split_pieces(path, '/')) {
    if (piece.empty()) continue;
    if (piece == ".") {
      if (first && !absolute) parts.push_back({PartKind::current, piece});
    } else if (piece == "..") {
      parts.push_back({PartKind::parent, piece});
    } else {
      parts.push_back({PartKind::normal, piece});
    }
    first = false;
  }
  return parts;
}

}  // namespace

bool PathLess::operator()(const std::string& a, const std::string& b) const {
  auto pa = path_parts(a), pb = path_parts(b);
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

}  // namespace qorvane

namespace qorvane::runtime {

struct FileTransaction::Impl {
  enum class Kind { write, install, cover };
  struct Entry {
    std::string path;
    Kind kind = Kind::write;
    std::string content;  // write
    std::string source;   // install
    bool protect = false;
    Recorded recorded;
    bool backed_up = false;
  };

  ~Impl() {
    if (journal >= 0) ::close(journal);
  }

  std::string home;
  const WriterLock* lock = nullptr;
  std::string name;
  RollBack policy;
  std::vector<Entry> entries;
  int journal = -1;                  // the journal folder, open while the record is
  std::optional<TempFolder> change;  // the record's folder, locked while the change lives
  std::string kept;                  // the record's folder, left for a later run
  bool finished = false;

  std::string journal_path() const { return join_path(home, kJournalFolder); }

  Result<void, TransactionError> back_up(Entry& entry, std::set<std::string>& taken) {
    auto failed = [&](int error) {
      return fail(TransactionError{TransactionStep::back_up, FileError{error, entry.path}});
    };
    struct stat st {};
    if (::lstat(entry.path.c_str(), &st) != 0) {
      if (errno != ENOENT) return failed(errno);
      entry.backed_up = true;  // absent: removed again on a roll-back
      return {};
    }
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
    const std::string name = backup_name(entry.recorded.path, taken);
    bool linked = false;
    // A link itself, or a private file with no other name: a second name
    // would make the backup some other file's too.
    if (!S_ISREG(st.st_mode) || ((st.st_mode & 077) == 0 && st.st_nlink == 1)) {
      linked = ::linkat(AT_FDCWD, entry.path.c_str(), change->fd(), name.c_str(), 0) == 0;
      if (!linked && !S_ISREG(st.st_mode)) return failed(errno);
    }
    if (!linked) {
      // Readable by others, with another name, or no hard link possible: a private copy.
      auto copied = copy_file_at(entry.path, change->fd(), name);
      if (!copied) return failed(copied.error().error);
      int fd = ::openat(change->fd(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      bool synced = fd >= 0 && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      if (!synced) return failed(EIO);
      entry.recorded.mode = st.st_mode & 07777;
    }
    entry.recorded.backup = name;
    taken.insert(name);
    entry.backed_up = true;
    return {};
  }

  Result<void, TransactionError> write_entry(const Entry& entry) {
    Result<void, FileError> written;
    if (entry.kind == Kind::install) {
      written = copy_file_atomic(entry.source, entry.path,
                                 CopyRoute{incoming_name(last_component(entry.path)), 0644});
    } else {
      written = write_file_atomic(entry.path, entry.content);
      if (written && entry.protect && ::chmod(entry.path.c_str(), 0600) != 0)
        written = fail(FileError{errno, entry.path});
    }
    if (!written) return fail(TransactionError{TransactionStep::write, written.error()});
    return {};
  }

  // The record and its backups go.
  void finish_record() {
    if (!change) return;
    remove_change_folder(lock->fd(), journal, std::string(last_component(change->path())));
    change->release();
    change.reset();
    ::close(journal);
    journal = -1;
  }

  // The record folder stays, unlocked, for a later run's recovery.
  void leave_record() {
    kept = change->release();
    change.reset();
    if (journal >= 0) ::close(journal);
    journal = -1;
  }
};

FileTransaction::FileTransaction(const WriterLock& lock, std::string name, RollBack policy)
    : impl_(std::make_unique<Impl>()) {
  impl_->home = lock.home();
  impl_->lock = &lock;
  impl_->name = std::move(name);
  impl_->policy = policy;
}

FileTransaction::~FileTransaction() {
  Impl& impl = *impl_;
  if (impl.change && !impl.finished) {
    try {
      (void)roll_back();
    } catch (...) {
      // What is not back yet stays recorded.
    }
  }
  // Never removed unasked: its backups may be all that is left of the old files.
  if (impl.change) impl.leave_record();
}

void FileTransaction::write(const std::string& path, std::string content, bool protect) {
  Impl::Entry entry;
  entry.path = path;
  entry.content = std::move(content);
  entry.protect = protect;
  entry.recorded.digest = digest_of(entry.content);
  impl_->entries.push_back(std::move(entry));
}

void FileTransaction::install(const std::string& path, const std::string& source) {
  Impl::Entry entry;
  entry.path = path;
  entry.kind = Impl::Kind::install;
  entry.source = source;
  entry.recorded.digest = digest_of_file(source);
  impl_->entries.push_back(std::move(entry));
}

bool FileTransaction::empty() const {
  return impl_->entries.empty();
}

void FileTransaction::cover(const std::string& path) {
  Impl::Entry entry;
  entry.path = path;
  entry.kind = Impl::Kind::cover;
  impl_->entries.push_back(std::move(entry));
}

Result<void, TransactionError> FileTransaction::begin() {
  Impl& impl = *impl_;
  const std::string journal = impl.journal_path();
  auto journal_failed = [&](int error) {
    return fail(TransactionError{TransactionStep::journal, FileError{error, journal}});
  };
  // Only files of the folder that its changes may write, checked before
  // anything is made.
  std::string prefix = impl.home;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (Impl::Entry& entry : impl.entries) {
    const std::string_view relative =
        std::string_view(entry.path)
            .substr(entry.path.starts_with(prefix) ? prefix.size() : entry.path.size());
    if (!is_plain_relative(relative) || !impl.lock->accepts(relative))
      return fail(TransactionError{TransactionStep::journal, FileError{EINVAL, entry.path}});
    entry.recorded.path = std::string(relative);
  }
  // A killed change before this one goes back first, or this one's backups
  // would keep its half-done state; one that cannot yet would undo this one.
  if (auto pending = recover_changes(*impl.lock))
    return fail(TransactionError{TransactionStep::journal, FileError{EBUSY, *pending}});
  // Only this user's real journal folder in home: one that links elsewhere
  // would take the backups (the node store's passwords) out of the folder.
  impl.journal = open_journal(impl.lock->fd(), true);
  if (impl.journal < 0) return journal_failed(errno);
  auto made = make_temp_folder_at(impl.journal, journal, kChangePrefix);
  if (!made) {
    ::close(impl.journal);
    impl.journal = -1;
    return journal_failed(EIO);
  }
  impl.change.emplace(std::move(made).value());
  ::fchmod(impl.change->fd(), 0700);

  std::vector<Recorded> files;
  std::set<std::string> taken;
  for (Impl::Entry& entry : impl.entries) {
    auto backed = impl.back_up(entry, taken);
    if (!backed) {
      impl.finish_record();
      return backed;
    }
    files.push_back(entry.recorded);
  }
  auto written = write_file_atomic_at(impl.change->fd(), kRecordFile,
                                      to_json_text(record_json(impl.name, files)));
  if (!written) {
    const std::string record = impl.change->join(kRecordFile);
    impl.finish_record();
    return fail(
        TransactionError{TransactionStep::journal, FileError{written.error().error, record}});
  }
  sync_folder(impl.change->fd());
  sync_folder(impl.journal);
  return {};
}

Result<void, TransactionError> FileTransaction::apply(const std::function<bool()>& stop) {
  for (const Impl::Entry& entry : impl_->entries) {
    if (entry.kind == Impl::Kind::cover) continue;
    if (stop && stop())
      return fail(TransactionError{TransactionStep::write, FileError{EINTR, entry.path}});
    auto written = impl_->write_entry(entry);
    if (!written) return written;
  }
  return {};
}

void FileTransaction::commit() {
  Impl& impl = *impl_;
  // From here the change stands, even if what follows is cut short.
  impl.finished = true;
  std::set<std::string> parents;
  for (const Impl::Entry& entry : impl.entries) parents.insert(parent_folder(entry.path));
  // The renames must be on the disk before the record that undoes them goes.
  for (const std::string& parent : parents) sync_folder(parent);
  impl.finish_record();
}

RollBackReport FileTransaction::roll_back() {
  Impl& impl = *impl_;
  RollBackReport report;
  impl.finished = true;
  if (!impl.change) return report;
  std::vector<const Impl::Entry*> order;
  for (const Impl::Entry& entry : impl.entries)
    if (entry.backed_up) order.push_back(&entry);
  if (impl.policy == RollBack::stop_at_first_failure)
    std::stable_sort(order.begin(), order.end(), [](const Impl::Entry* a, const Impl::Entry* b) {
      return PathLess()(a->path, b->path);
    });
  for (size_t i = 0; i < order.size(); ++i) {
    const Impl::Entry& entry = *order[i];
    if (put_back(impl.lock->fd(), impl.change->fd(), entry.recorded)) continue;
    size_t last = impl.policy == RollBack::stop_at_first_failure ? order.size() : i + 1;
    for (size_t j = i; j < last; ++j) {
      report.not_restored.push_back(order[j]->path);
      if (order[j]->recorded.backup) report.kept.push_back(order[j]->path);
    }
    if (impl.policy == RollBack::stop_at_first_failure) break;
  }
  if (report.complete()) {
    impl.finish_record();
  } else {
    // The record stays for a later run to finish; unlocked, it counts as gone.
    impl.leave_record();
  }
  return report;
}

std::string FileTransaction::backup_folder() const {
  return impl_->change ? impl_->change->path() : impl_->kept;
}

const WriterLock& FileTransaction::lock() const {
  return *impl_->lock;
}

}  // namespace qorvane::runtime
