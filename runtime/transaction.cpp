#include "runtime/transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/json.h"
#include "base/lines.h"
#include "base/paths.h"
#include "runtime/files.h"

namespace qorvane {

const TextPair kWriteConfigFailed{"无法写入配置文件。", "Could not write the config file."};
const TextPair kRestoreConfigFailed{"恢复配置文件失败。", "Could not restore config files."};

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

Status write_config_file(const std::string& path, std::string_view content) {
  if (!write_file_atomic(path, content)) return fail(pick_text(kWriteConfigFailed));
  return {};
}

}  // namespace qorvane

namespace qorvane::runtime {

namespace {

namespace fs = std::filesystem;

constexpr char kChangePrefix[] = "change-";
constexpr char kRecordFile[] = "record";
constexpr size_t kRecordLimit = 1u << 20;
// A lockless temporary that is still empty may belong to a writer that has
// not locked it yet; it goes once it is this old.
constexpr std::chrono::seconds kEmptyGrace{60};

// Temporary names in the runtime folder and in the system's temporary folder,
// with the kind each one is: nothing of another kind is touched.
struct Temporary {
  std::string_view prefix;
  TemporaryKind kind;
};
constexpr Temporary kHomeTemporaries[] = {
    {".sub-write-", TemporaryKind::file},         {".zomra-validate-", TemporaryKind::file},
    {".node-validate-", TemporaryKind::folder},   {".chain-validate-", TemporaryKind::folder},
    {".sub-stage-", TemporaryKind::folder},       {".geodata-update-", TemporaryKind::folder}};
constexpr std::string_view kSessionTemporaries[] = {"zomra-latency-", "zomra-download-",
                                                    "qorvane-geo-check-"};

std::string incoming_name(std::string_view file) {
  return "." + std::string(file) + ".incoming";
}

// A digest of new content, to tell a change whose every file was written
// (and needs nothing back) from one cut short. Not a secret: a fast 64-bit mix.
class Digest {
 public:
  void add_words(std::string_view bytes) {
    size_t i = 0;
    size_ += bytes.size();
    for (; i + 8 <= bytes.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      state_ = (state_ ^ word) * 0x9E3779B97F4A7C15ull;
      state_ ^= state_ >> 29;
    }
    for (; i < bytes.size(); ++i) {
      state_ = (state_ ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ull;
    }
  }
  std::string text() const {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%llu:%016llx", static_cast<unsigned long long>(size_),
                  static_cast<unsigned long long>(state_));
    return buffer;
  }

 private:
  uint64_t state_ = 0xcbf29ce484222325ull;
  uint64_t size_ = 0;
};

// Pieces of 1 MiB keep the word boundaries of a whole-text digest.
constexpr size_t kDigestPiece = 1u << 20;

std::string digest_of(std::string_view bytes) {
  Digest digest;
  for (size_t at = 0; at < bytes.size(); at += kDigestPiece)
    digest.add_words(bytes.substr(at, kDigestPiece));
  return digest.text();
}

// The digest of a regular file's bytes, read in pieces; none otherwise.
std::optional<std::string> digest_of_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> result;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    Digest digest;
    std::string piece(kDigestPiece, '\0');
    bool ok = true;
    for (;;) {
      size_t have = 0;
      while (have < piece.size()) {
        ssize_t n = ::read(fd, piece.data() + have, piece.size() - have);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        have += static_cast<size_t>(n);
      }
      if (!ok) break;
      digest.add_words(std::string_view(piece.data(), have));
      if (have < piece.size()) break;
    }
    if (ok) result = digest.text();
  }
  ::close(fd);
  return result;
}

void sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

// The journal's lock is the runtime folder itself (an flock on the folder),
// so the journal folder can go whenever it is empty. It is held only while a
// change takes its backups and while records are put back or removed.
class HomeLock {
 public:
  explicit HomeLock(const std::string& home) {
    fd_ = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~HomeLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A relative path inside home that a record may name: no "..", no empty
// or "." component, never absolute.
bool is_plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (std::string_view part : split_pieces(path, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

bool is_backup_name(std::string_view name) {
  if (name.empty() || name.size() > 6) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// One file of a change as its record keeps it.
struct Recorded {
  std::string path;                   // inside home
  std::optional<std::string> backup;  // the backup's name in the change folder; none: absent before
  std::optional<mode_t> mode;         // a copy's original mode, set again when it is put back
  std::optional<std::string> digest;  // of the new content; none: written by someone else
};

// Puts one file back from the change folder. A backup that is gone was put
// back by a recovery that was itself cut short.
bool put_back(const std::string& path, const std::string& folder, const Recorded& file) {
  if (!file.backup) {
    if (!target_exists(path)) return true;
    // A file, or an empty folder; a folder with something in it is not ours.
    return std::remove(path.c_str()) == 0;
  }
  const std::string saved = join_path(folder, *file.backup);
  if (!path_exists(saved)) return true;
  if (::rename(saved.c_str(), path.c_str()) != 0) {
    if (errno != ENOENT) return false;
    std::error_code ec;
    fs::create_directories(parent_folder(path), ec);
    if (::rename(saved.c_str(), path.c_str()) != 0) return false;
  }
  // Renaming a link onto the very file it links does nothing.
  if (path_exists(saved)) ::unlink(saved.c_str());
  if (file.mode) ::chmod(path.c_str(), *file.mode);
  return true;
}

JsonValue record_json(const std::string& name, const std::vector<Recorded>& files) {
  JsonValue list = JsonValue::array();
  for (const Recorded& file : files) {
    JsonValue entry = JsonValue::object();
    entry.set("path", json_string(file.path));
    entry.set("backup", file.backup ? json_string(*file.backup) : JsonValue());
    entry.set("mode", file.mode ? JsonValue::unsigned_integer(*file.mode) : JsonValue());
    entry.set("digest", file.digest ? json_string(*file.digest) : JsonValue());
    list.push_back(std::move(entry));
  }
  JsonValue record = JsonValue::object();
  record.set("change", json_string(name));
  record.set("files", std::move(list));
  return record;
}

std::optional<std::vector<Recorded>> parse_record(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  const JsonValue* files = parsed->get("files");
  if (files == nullptr || !files->is_array()) return std::nullopt;
  std::vector<Recorded> out;
  for (const JsonValue& entry : files->as_array()) {
    Recorded file;
    const std::string* path = entry.get_string("path");
    if (path == nullptr || !is_plain_relative(*path)) return std::nullopt;
    file.path = *path;
    if (const std::string* backup = entry.get_string("backup")) {
      if (!is_backup_name(*backup)) return std::nullopt;
      file.backup = *backup;
    }
    const JsonValue* mode = entry.get("mode");
    if (mode != nullptr && mode->is_number()) {
      auto value = mode->to_int64();
      if (!value || *value < 0 || *value > 07777) return std::nullopt;
      file.mode = static_cast<mode_t>(*value);
    }
    if (const std::string* digest = entry.get_string("digest")) file.digest = *digest;
    out.push_back(std::move(file));
  }
  return out;
}

bool holds_new_content(const std::string& home, const std::vector<Recorded>& files) {
  bool any = false;
  for (const Recorded& file : files) {
    if (!file.digest) continue;
    any = true;
    if (digest_of_file(join_path(home, file.path)) != file.digest) return false;
  }
  return any;
}

// Under the home lock.
void remove_change_folder(const std::string& folder, const std::string& journal) {
  // The record first: a removal cut short then reads as nothing to do.
  ::unlink(join_path(folder, kRecordFile).c_str());
  std::error_code ec;
  fs::remove_all(folder, ec);
  // A removal lost to a power cut would bring back a record that a later
  // change's files no longer match, and that change would be undone.
  if (::rmdir(journal.c_str()) == 0)
    sync_folder(parent_folder(journal));
  else
    sync_folder(journal);
}

// A change whose lock is free: its files are the new set, or go back.
void recover_change(const std::string& home, const std::string& journal,
                    const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);  // its change is alive
    return;
  }
  auto text = read_regular_file(join_path(folder, kRecordFile), kRecordLimit);
  std::optional<std::vector<Recorded>> files;
  if (text) files = parse_record(*text);
  // No record: the change died before its first write.
  if (!files || holds_new_content(home, *files)) {
    remove_change_folder(folder, journal);
    ::close(fd);
    return;
  }
  bool complete = true;
  std::set<std::string> parents;
  for (const Recorded& file : *files) {
    const std::string path = join_path(home, file.path);
    complete = put_back(path, folder, file) && complete;
    parents.insert(parent_folder(path));
  }
  for (const std::string& parent : parents) sync_folder(parent);
  if (complete) remove_change_folder(folder, journal);
  ::close(fd);
}

std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

// Every record whose change is gone, under the journal lock.
void recover_changes(const std::string& home, const std::string& journal) {
  for (const std::string& name : folder_names(journal))
    if (name.starts_with(kChangePrefix)) recover_change(home, journal, join_path(journal, name));
}

void sweep_temporaries(const std::string& home) {
  for (const std::string& name : folder_names(home)) {
    for (const Temporary& temporary : kHomeTemporaries)
      if (name.starts_with(temporary.prefix))
        remove_if_abandoned(join_path(home, name), temporary.kind, kEmptyGrace);
    for (std::string_view file : kRuleDataNames)
      if (name == incoming_name(file))
        remove_if_abandoned(join_path(home, name), TemporaryKind::file, kEmptyGrace);
  }
  const std::string providers = join_path(home, kProvidersFolder);
  for (const std::string& name : folder_names(providers))
    if (name.starts_with(".sub-write-"))
      remove_if_abandoned(join_path(providers, name), TemporaryKind::file, kEmptyGrace);

  const std::string temporary = system_temp_folder();
  for (const std::string& name : folder_names(temporary)) {
    bool session = false;
    for (std::string_view prefix : kSessionTemporaries) session = session || name.starts_with(prefix);
    if (!session) continue;
    const std::string path = join_path(temporary, name);
    struct stat st {};
    // Other users' folders are theirs to clean.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    remove_if_abandoned(path, TemporaryKind::folder, kEmptyGrace);
  }
}

// Copies source into path through ".NAME.incoming": synced, mode 0644, renamed.
Result<void, FileError> install_copy(const std::string& source, const std::string& path) {
  const std::string incoming = join_path(parent_folder(path), incoming_name(last_component(path)));
  ::unlink(incoming.c_str());
  int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return fail(FileError{errno, source});
  int out = ::open(incoming.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int error = errno;
    ::close(in);
    return fail(FileError{error, path});
  }
  ::flock(out, LOCK_EX | LOCK_NB);
  int error = 0;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) error = EINVAL;
  char buffer[1 << 16];
  while (error == 0) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    errno = 0;
    if (!write_all(out, std::string_view(buffer, static_cast<size_t>(n))))
      error = errno != 0 ? errno : EIO;
  }
  while (error == 0 && ::fsync(out) != 0) {
    if (errno != EINTR) error = errno;
  }
  if (error == 0 && ::fchmod(out, 0644) != 0) error = errno;
  if (error == 0 && ::rename(incoming.c_str(), path.c_str()) != 0) error = errno;
  // A failed step must not leave a partial copy beside the installed files.
  if (error != 0) ::unlink(incoming.c_str());
  ::close(out);
  ::close(in);
  if (error != 0) return fail(FileError{error, path});
  return {};
}

}  // namespace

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

  std::string home;
  std::string name;
  RollBack policy;
  std::vector<Entry> entries;
  std::optional<TempFolder> change;  // the record's folder, locked while the change lives
  std::string kept;                  // the record's folder, left for a later run
  bool finished = false;

  std::string journal() const { return join_path(home, kJournalFolder); }

  Result<void, TransactionError> back_up(Entry& entry, size_t index) {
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
    const std::string backup_name = std::to_string(index);
    const std::string saved = change->join(backup_name);
    bool linked = false;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) {
      linked = ::link(entry.path.c_str(), saved.c_str()) == 0;
      if (!linked && !S_ISREG(st.st_mode)) return failed(errno);
    }
    if (!linked) {
      // Readable by others, or no hard link possible: a private copy.
      auto copied = copy_file(entry.path, saved);
      if (!copied) return failed(copied.error().error);
      int fd = ::open(saved.c_str(), O_WRONLY | O_CLOEXEC);
      bool synced = fd >= 0 && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      if (!synced) return failed(EIO);
      entry.recorded.mode = st.st_mode & 07777;
    }
    entry.recorded.backup = backup_name;
    entry.backed_up = true;
    return {};
  }

  Result<void, TransactionError> write_entry(const Entry& entry) {
    Result<void, FileError> written;
    if (entry.kind == Kind::install) {
      written = install_copy(entry.source, entry.path);
    } else {
      written = write_file_atomic(entry.path, entry.content);
      if (written && entry.protect && ::chmod(entry.path.c_str(), 0600) != 0)
        written = fail(FileError{errno, entry.path});
    }
    if (!written) return fail(TransactionError{TransactionStep::write, written.error()});
    return {};
  }

  // The record and its backups go; home_locked when the caller holds the lock.
  void finish_record(bool home_locked) {
    if (!change) return;
    std::optional<HomeLock> lock;
    if (!home_locked) lock.emplace(home);
    remove_change_folder(change->path(), journal());
    change->release();
    change.reset();
  }
};

FileTransaction::FileTransaction(std::string home, std::string name, RollBack policy)
    : impl_(std::make_unique<Impl>()) {
  impl_->home = std::move(home);
  impl_->name = std::move(name);
  impl_->policy = policy;
}

FileTransaction::~FileTransaction() {
  if (impl_->change && !impl_->finished) (void)roll_back();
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

void FileTransaction::cover(const std::string& path) {
  Impl::Entry entry;
  entry.path = path;
  entry.kind = Impl::Kind::cover;
  impl_->entries.push_back(std::move(entry));
}

Result<void, TransactionError> FileTransaction::begin() {
  Impl& impl = *impl_;
  const std::string journal = impl.journal();
  auto journal_failed = [&](int error) {
    return fail(TransactionError{TransactionStep::journal, FileError{error, journal}});
  };
  std::error_code ec;
  fs::create_directories(impl.home, ec);
  HomeLock lock(impl.home);
  if (!lock.held()) return journal_failed(errno);

  // A killed change before this one goes back first, or this one's backups
  // would keep its half-done state.
  if (is_folder(journal)) recover_changes(impl.home, journal);
  if (::mkdir(journal.c_str(), 0700) == 0) {
    sync_folder(impl.home);
  } else if (errno != EEXIST) {
    return journal_failed(errno);
  }
  auto made = make_temp_folder(kChangePrefix, journal);
  if (!made) return journal_failed(EIO);
  impl.change.emplace(std::move(made).value());
  ::chmod(impl.change->path().c_str(), 0700);

  std::string prefix = impl.home;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::vector<Recorded> files;
  for (size_t i = 0; i < impl.entries.size(); ++i) {
    Impl::Entry& entry = impl.entries[i];
    if (!entry.path.starts_with(prefix) ||
        !is_plain_relative(std::string_view(entry.path).substr(prefix.size()))) {
      impl.finish_record(true);
      return fail(TransactionError{TransactionStep::journal, FileError{EINVAL, entry.path}});
    }
    entry.recorded.path = entry.path.substr(prefix.size());
    auto backed = impl.back_up(entry, i);
    if (!backed) {
      impl.finish_record(true);
      return backed;
    }
    files.push_back(entry.recorded);
  }
  const std::string record = impl.change->join(kRecordFile);
  auto written = write_file_atomic(record, to_json_text(record_json(impl.name, files)));
  if (!written) {
    impl.finish_record(true);
    return fail(TransactionError{TransactionStep::journal, written.error()});
  }
  sync_folder(impl.change->path());
  sync_folder(journal);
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
  std::set<std::string> parents;
  for (const Impl::Entry& entry : impl.entries) parents.insert(parent_folder(entry.path));
  // The renames must be on the disk before the record that undoes them goes.
  for (const std::string& parent : parents) sync_folder(parent);
  impl.finish_record(false);
  impl.finished = true;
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
  std::set<std::string> parents;
  for (size_t i = 0; i < order.size(); ++i) {
    const Impl::Entry& entry = *order[i];
    parents.insert(parent_folder(entry.path));
    if (put_back(entry.path, impl.change->path(), entry.recorded)) continue;
    size_t last = impl.policy == RollBack::stop_at_first_failure ? order.size() : i + 1;
    for (size_t j = i; j < last; ++j) {
      report.not_restored.push_back(order[j]->path);
      if (order[j]->recorded.backup) report.kept.push_back(order[j]->path);
    }
    if (impl.policy == RollBack::stop_at_first_failure) break;
  }
  for (const std::string& parent : parents) sync_folder(parent);
  if (report.complete()) {
    impl.finish_record(false);
  } else {
    // The record stays for a later run to finish; unlocked, it counts as gone.
    impl.kept = impl.change->release();
    impl.change.reset();
  }
  return report;
}

std::string FileTransaction::backup_folder() const {
  return impl_->change ? impl_->change->path() : impl_->kept;
}

void recover_runtime_folder(const std::string& home) {
  const std::string journal = join_path(home, kJournalFolder);
  if (is_folder(journal)) {
    HomeLock lock(home);
    if (lock.held()) {
      recover_changes(home, journal);
      if (::rmdir(journal.c_str()) == 0) sync_folder(home);
    }
  }
  sweep_temporaries(home);
}

}  // namespace qorvane::runtime
