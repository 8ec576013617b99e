#include "runtime/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/file_io.h"
#include "base/lines.h"
#include "base/paths.h"
#include "runtime/temporaries.h"

namespace qorvane::runtime {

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

int open_own_folder_at(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !is_own(st, S_IFDIR)) {
    ::close(fd);
    return -1;
  }
  return fd;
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

bool holds_new_content(const std::string& home, const std::vector<Recorded>& files) {
  bool any = false;
  for (const Recorded& file : files) {
    if (!file.digest) continue;
    any = true;
    if (digest_of_file(join_path(home, file.path)) != file.digest) return false;
  }
  return any;
}

// Every backup the record names is this user's regular file in the change
// folder, or gone (put back by a recovery cut short).
bool backups_are_own_files(int change, const std::vector<Recorded>& files) {
  for (const Recorded& file : files) {
    if (!file.backup) continue;
    struct stat st {};
    if (::fstatat(change, file.backup->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (!is_own(st, S_IFREG)) return false;
  }
  return true;
}

// Removes the change folder `name` of the journal: the record first, so a
// removal cut short reads as nothing to do; only files inside it go.
void remove_change_at(int journal, const std::string& name) {
  int change = open_own_folder_at(journal, name.c_str());
  if (change < 0) return;
  ::unlinkat(change, kRecordFile, 0);
  for (const std::string& entry : names_in(change)) ::unlinkat(change, entry.c_str(), 0);
  ::close(change);
  ::unlinkat(journal, name.c_str(), AT_REMOVEDIR);
}

// A change whose lock is free: its files are the new set, or go back.
void recover_change(const std::string& home, int journal, const std::string& name) {
  int change = open_own_folder_at(journal, name.c_str());
  if (change < 0) return;
  if (::flock(change, LOCK_EX | LOCK_NB) != 0) {
    ::close(change);  // its change is alive
    return;
  }
  // No record: the change died before its first write. A record that is not
  // this user's regular file, or whose backups are not, is left alone; one
  // that does not parse, or names a path out of home, is dropped.
  std::optional<std::vector<Recorded>> files;
  if (::faccessat(change, kRecordFile, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    auto text = read_record(change);
    if (text) files = parse_record(*text);
    if (!text || (files && !backups_are_own_files(change, *files))) {
      ::close(change);
      return;
    }
  }
  if (!files || holds_new_content(home, *files)) {
    remove_change_at(journal, name);
    ::fsync(journal);
    ::close(change);
    return;
  }
  const std::string folder = join_path(join_path(home, kJournalFolder), name);
  bool complete = true;
  std::set<std::string> parents;
  for (const Recorded& file : *files) {
    const std::string path = join_path(home, file.path);
    complete = put_back(path, folder, file) && complete;
    parents.insert(parent_folder(path));
  }
  for (const std::string& parent : parents) sync_folder(parent);
  if (complete) {
    remove_change_at(journal, name);
    ::fsync(journal);
  }
  ::close(change);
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
  struct stat st {};
  std::optional<std::string> result;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    Digest digest;
    std::string piece(kDigestPiece, '\0');
    for (;;) {
      ssize_t have = read_full(fd, piece.data(), piece.size());
      if (have < 0) break;
      digest.add_words(std::string_view(piece.data(), static_cast<size_t>(have)));
      if (static_cast<size_t>(have) < piece.size()) {
        result = digest.text();
        break;
      }
    }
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
    std::filesystem::create_directories(parent_folder(path), ec);
    if (::rename(saved.c_str(), path.c_str()) != 0) return false;
  }
  // Renaming a link onto the very file it links does nothing.
  if (path_exists(saved)) ::unlink(saved.c_str());
  // Permission bits only: a set-id or sticky bit is never given back.
  if (file.mode) ::chmod(path.c_str(), *file.mode & 0777);
  return true;
}

void remove_change_folder(const std::string& folder, const std::string& journal) {
  int fd = ::open(journal.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  remove_change_at(fd, std::string(last_component(folder)));
  // A removal lost to a power cut would bring back a record that a later
  // change's files no longer match, and that change would be undone.
  if (::rmdir(journal.c_str()) == 0)
    sync_folder(parent_folder(journal));
  else
    ::fsync(fd);
  ::close(fd);
}

void recover_changes(const WriterLock& lock) {
  const std::string& home = lock.home();
  const std::string journal = join_path(home, kJournalFolder);
  int fd = ::open(journal.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !is_own(st, S_IFDIR)) {
    ::close(fd);  // a link, or not this user's: not a journal of ours
    return;
  }
  for (const std::string& name : names_in(fd))
    if (name.starts_with(kChangePrefix)) recover_change(home, fd, name);
  ::close(fd);
  if (::rmdir(journal.c_str()) == 0) sync_folder(home);
}

void recover_runtime_folder(const std::string& home) {
  if (path_exists(join_path(home, kJournalFolder))) {
    if (auto lock = WriterLock::take(home, kTryOnce)) recover_changes(*lock);
  }
  sweep_temporaries(home);
}

}  // namespace qorvane::runtime
