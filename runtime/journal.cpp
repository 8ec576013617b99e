#include "runtime/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/file_io.h"
#include "base/lines.h"
#include "base/paths.h"
#include "runtime/temporaries.h"

namespace qorvane::runtime {

const TextPair kChangePending{
    "一项中断的配置修改尚未能恢复（{}），请稍后再试。",
    "A configuration change that was cut short could not yet be put back ({}). Please try again "
    "later."};

namespace {

constexpr size_t kRecordLimit = 1u << 20;

// FNV-1a's offset and prime, and a 64-bit multiply-xorshift over whole words:
// a fast mix, not a cryptographic hash. It only has to tell the new content
// from whatever a file held before the change (old content, a partial write
// never renamed in, another change's), never to stand up to someone crafting
// a collision: anyone who can write the runtime folder can rewrite the record
// itself. The size is part of it.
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

// A folder or file of the journal is acted on only when it is what it claims:
// not a link (opened with O_NOFOLLOW), of its kind, and this user's.
bool is_own(const struct stat& st, mode_t kind) {
  return (st.st_mode & S_IFMT) == kind && st.st_uid == ::geteuid();
}

// fd when it is this user's folder; -1 with EACCES otherwise (fd closed).
int own_folder_or_close(int fd) {
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !is_own(st, S_IFDIR)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

int open_own_folder_at(int parent, const char* name) {
  return own_folder_or_close(
      ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder that holds the entry `path` (relative to home) as a descriptor
// of its own, and the entry's name in it: home itself, or each folder on the
// way opened from the one before. A link on the way is followed only to this
// user's own folder, as the change's writes followed it; a missing folder is
// made again (0700) when make. -1 with errno otherwise.
int open_entry_folder(int home, std::string_view path, bool make, std::string& leaf) {
  std::vector<std::string_view> parts = split_pieces(path, '/');
  leaf = std::string(parts.back());
  int folder = ::fcntl(home, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; folder >= 0 && i + 1 < parts.size(); ++i) {
    const std::string part(parts[i]);
    int next = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make && ::mkdirat(folder, part.c_str(), 0700) == 0) {
      sync_folder(folder);
      next = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int error = errno;
    ::close(folder);
    errno = error;
    folder = own_folder_or_close(next);
  }
  return folder;
}

// Whether st is the entry's current file itself (links not followed).
bool is_current_file(int home, const std::string& path, const struct stat& st) {
  std::string leaf;
  int folder = open_entry_folder(home, path, false, leaf);
  if (folder < 0) return false;
  struct stat current {};
  const bool same = ::fstatat(folder, leaf.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
                    current.st_dev == st.st_dev && current.st_ino == st.st_ino;
  ::close(folder);
  return same;
}

std::optional<std::string> digest_of_descriptor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Digest digest;
  std::string piece(kDigestPiece, '\0');
  for (;;) {
    ssize_t have = read_full(fd, piece.data(), piece.size());
    if (have < 0) return std::nullopt;
    digest.add_words(std::string_view(piece.data(), static_cast<size_t>(have)));
    if (static_cast<size_t>(have) < piece.size()) return digest.text();
  }
}

// The record of a change folder: a regular file of this user, read up to its ceiling.
std::optional<std::string> read_record(int change) {
  int fd = ::openat(change, kRecordFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  std::string bytes;
  // One byte past the ceiling tells a record that grew while it was read.
  if (::fstat(fd, &st) == 0 && is_own(st, S_IFREG) &&
      static_cast<uint64_t>(st.st_size) <= kRecordLimit &&
      read_up_to(fd, kRecordLimit + 1, bytes) == 0 && bytes.size() <= kRecordLimit)
    text = std::move(bytes);
  ::close(fd);
  return text;
}

std::optional<std::vector<Recorded>> parse_record(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  const JsonValue* files = parsed->get("files");
  if (files == nullptr || !files->is_array()) return std::nullopt;
  std::vector<Recorded> out;
  std::set<std::string> backups;
  for (const JsonValue& entry : files->as_array()) {
    Recorded file;
    const std::string* path = entry.get_string("path");
    if (path == nullptr || !is_plain_relative(*path)) return std::nullopt;
    file.path = *path;
    if (const std::string* backup = entry.get_string("backup")) {
      if (!is_backup_name(*backup) || !backups.insert(*backup).second) return std::nullopt;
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

bool holds_new_content(int home, const std::vector<Recorded>& files) {
  bool any = false;
  for (const Recorded& file : files) {
    if (!file.digest) continue;
    any = true;
    std::string leaf;
    std::optional<std::string> digest;
    int folder = open_entry_folder(home, file.path, false, leaf);
    if (folder >= 0) {
      int fd = ::openat(folder, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd >= 0) {
        digest = digest_of_descriptor(fd);
        ::close(fd);
      }
      ::close(folder);
    }
    if (digest != file.digest) return false;
  }
  return any;
}

// A record is acted on only when every file it names is one the lock
// accepts, and every backup is this user's regular file, or link (which gets
// no mode), in the change folder, or gone (put back by a recovery cut short).
// A backup with a second name is some other file's too, unless that name is
// the entry's current file: a change killed before it replaced the file.
bool record_is_trusted(const WriterLock& lock, int change, const std::vector<Recorded>& files) {
  for (const Recorded& file : files) {
    if (!lock.accepts(file.path)) return false;
    if (!file.backup) continue;
    struct stat st {};
    if (::fstatat(change, file.backup->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (is_own(st, S_IFLNK) ? file.mode.has_value() : !is_own(st, S_IFREG)) return false;
    if (st.st_nlink != 1 && (st.st_nlink != 2 || !is_current_file(lock.fd(), file.path, st)))
      return false;
  }
  return true;
}

// Removes the change folder `name` of the journal: the record first, so a
// removal cut short reads as nothing to do; only files inside it go. Whether
// the record is gone.
bool remove_change(int journal, int change, const std::string& name) {
  const bool gone = ::unlinkat(change, kRecordFile, 0) == 0 || errno == ENOENT;
  for (const std::string& entry : names_in(change)) ::unlinkat(change, entry.c_str(), 0);
  ::unlinkat(journal, name.c_str(), AT_REMOVEDIR);
  return gone;
}

void remove_change_at(int journal, const std::string& name) {
  int change = open_own_folder_at(journal, name.c_str());
  if (change < 0) return;
  (void)remove_change(journal, change, name);
  ::close(change);
}

// Renames the entry `name` inside the journal to a set-aside name, never over
// anything, and syncs the journal. False when no name could be taken.
bool set_aside(int journal, const std::string& name) {
  // A name of at most 255 bytes, numbered when taken.
  const std::string base = kSetAsidePrefix + name.substr(0, 200);
  for (int n = 1; n <= 100; ++n) {
    const std::string target = n == 1 ? base : base + "." + std::to_string(n);
    if (::renameat2(journal, name.c_str(), journal, target.c_str(), RENAME_NOREPLACE) == 0) {
      sync_folder(journal);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Out of descriptors or memory: nothing said about the entry itself.
bool lacks_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR;
}

enum class Recovered { done, pending };

// One change entry of the journal, under the writer lock (recover_changes).
Recovered recover_change(const WriterLock& lock, int journal, const std::string& name) {
  auto aside = [&] { return set_aside(journal, name) ? Recovered::done : Recovered::pending; };
  int change = ::openat(journal, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (change < 0 && lacks_resources(errno)) return Recovered::pending;
  change = own_folder_or_close(change);
  if (change < 0) return aside();
  // No writer can hold this under the writer lock: someone else does.
  const bool held = ::flock(change, LOCK_EX | LOCK_NB) != 0;
  auto ended = [&](Recovered how) {
    ::close(change);
    return how;
  };
  // Acted on: done once the record is gone.
  auto finished = [&] {
    const bool gone = remove_change(journal, change, name);
    if (gone) sync_folder(journal);
    return ended(gone ? Recovered::done : Recovered::pending);
  };
  if (::faccessat(change, kRecordFile, F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return ended(aside());
    // Died before its first write: nothing to undo, now or later.
    return held ? ended(Recovered::done) : finished();
  }
  auto text = read_record(change);
  if (!text) return ended(aside());
  std::optional<std::vector<Recorded>> files = parse_record(*text);
  if (!files) return held ? ended(Recovered::pending) : finished();
  if (!record_is_trusted(lock, change, *files)) return ended(aside());
  if (held) return ended(Recovered::pending);
  if (!holds_new_content(lock.fd(), *files)) {
    bool complete = true;
    for (const Recorded& file : *files) complete = put_back(lock.fd(), change, file) && complete;
    if (!complete) return ended(Recovered::pending);
  }
  return finished();
}

}  // namespace

std::string digest_of(std::string_view bytes) {
  Digest digest;
  for (size_t at = 0; at < bytes.size(); at += kDigestPiece)
    digest.add_words(bytes.substr(at, kDigestPiece));
  return digest.text();
}

std::optional<std::string> digest_of_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result = digest_of_descriptor(fd);
  ::close(fd);
  return result;
}

void sync_folder(int folder) {
  while (::fsync(folder) != 0 && errno == EINTR) {
  }
}

void sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  sync_folder(fd);
  ::close(fd);
}

bool is_plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (std::string_view part : split_pieces(path, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

bool is_backup_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name != kRecordFile && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string backup_name(std::string_view path, const std::set<std::string>& taken) {
  const std::string own(last_component(path));
  std::string name = own;
  for (int n = 2; !is_backup_name(name) || taken.count(name) != 0; ++n)
    name = own.substr(0, 200) + "." + std::to_string(n);
  return name;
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

int open_journal(int home, bool make) {
  if (make && ::mkdirat(home, kJournalFolder, 0700) == 0) sync_folder(home);
  return open_own_folder_at(home, kJournalFolder);
}

bool put_back(int home, int change, const Recorded& file) {
  std::string leaf;
  if (!file.backup) {
    int folder = open_entry_folder(home, file.path, false, leaf);
    if (folder < 0) return errno == ENOENT || errno == ENOTDIR;  // nothing there
    struct stat st {};
    bool done = false;
    if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      done = errno == ENOENT;
    } else {
      // A file or a link, or an empty folder; a folder with something in it is not ours.
      done = ::unlinkat(folder, leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0;
      if (done) sync_folder(folder);
    }
    ::close(folder);
    return done;
  }
  const char* saved = file.backup->c_str();
  struct stat st {};
  if (::fstatat(change, saved, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (file.mode) {
    // On the backup itself, never through a link; permission bits only: a
    // set-id or sticky bit is never given back.
    int fd = ::openat(change, saved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    const bool moded = ::fchmod(fd, *file.mode & 0777) == 0;
    ::close(fd);
    if (!moded) return false;
  }
  int folder = open_entry_folder(home, file.path, true, leaf);
  if (folder < 0) return false;
  // A link is renamed as the link: nothing is followed.
  const bool done = ::renameat(change, saved, folder, leaf.c_str()) == 0;
  if (done) {
    // Renaming a hard link onto the very file it links does nothing.
    if (::fstatat(change, saved, &st, AT_SYMLINK_NOFOLLOW) == 0) ::unlinkat(change, saved, 0);
    sync_folder(folder);
  }
  ::close(folder);
  return done;
}

void remove_change_folder(int home, int journal, const std::string& name) {
  remove_change_at(journal, name);
  // A removal lost to a power cut would bring back a record that a later
  // change's files no longer match, and that change would be undone.
  if (::unlinkat(home, kJournalFolder, AT_REMOVEDIR) == 0)
    sync_folder(home);
  else
    sync_folder(journal);
}

std::optional<std::string> recover_changes(const WriterLock& lock) {
  // A link, or not this user's: not a journal of ours.
  int journal = open_journal(lock.fd(), false);
  if (journal < 0) return std::nullopt;
  std::optional<std::string> pending;
  for (const std::string& name : names_in(journal)) {
    if (!name.starts_with(kChangePrefix)) continue;
    if (recover_change(lock, journal, name) == Recovered::pending && !pending)
      pending = join_path(join_path(lock.home(), kJournalFolder), name);
  }
  ::close(journal);
  if (::unlinkat(lock.fd(), kJournalFolder, AT_REMOVEDIR) == 0) sync_folder(lock.fd());
  return pending;
}

void recover_runtime_folder(const std::string& home, ChangeFiles files) {
  if (path_exists(join_path(home, kJournalFolder))) {
    // A reader goes on past what stays pending: only writers refuse.
    if (auto lock = WriterLock::take(home, kTryOnce, files)) (void)recover_changes(*lock);
  }
  sweep_temporaries(home);
}

}  // namespace qorvane::runtime
