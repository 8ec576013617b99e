/*
 * Keeps config writes reversible: back_up_files reads every target before the first write,
 * write_file_atomic replaces a file through a synced temporary sibling and a rename, and
 * restore_backups puts the old contents back in PathLess order. random_hex draws names from
 * getrandom, and TempFolder removes its folder tree on destruction.
 */
#include "transaction.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <utility>

#include "file_io.h"

namespace qorvane {

const TextPair kWriteConfigFailed{"无法写入配置文件。", "Could not write the config file."};
const TextPair kRestoreConfigFailed{"恢复配置文件失败。", "Could not restore config files."};
const TextPair kTempFolderFailed{"无法创建临时目录。", "Could not create a temporary folder."};

namespace {

// The enum order sorts absolute paths before relative ones, and "./x" before "../x" before "x".
enum class PartKind { root, current, parent, normal };

struct PathPart {
  PartKind kind;
  std::string_view text;
  bool operator<(const PathPart& o) const {
    if (kind != o.kind) return kind < o.kind;
    return text < o.text;  // char_traits<char> compares bytes as unsigned
  }
};

// Parts are views into path, which must outlive them. Empty pieces from "//" or a trailing slash
// are dropped, and "." is kept only as the first part of a relative path: "/a//./b/" gives root,
// a, b, and "./a" gives current, a.
std::vector<PathPart> path_parts(std::string_view path) {
  std::vector<PathPart> parts;
  bool absolute = !path.empty() && path[0] == '/';
  if (absolute) parts.push_back({PartKind::root, {}});
  size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    i = j + 1;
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

std::string join_path(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string parent_folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> current_folder() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> absolute_folder(const std::string& folder) {
  if (!folder.empty() && folder[0] == '/') return folder;
  auto cwd = current_folder();
  if (!cwd) return std::nullopt;
  if (folder.empty()) return cwd;
  return join_path(*cwd, folder);
}

// TMPDIR stands in for the per-user temporary folder of the original platform.
std::string temp_base() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr ? tmpdir : "/tmp";
}

// fsync stands in for the full-sync request of the original platform.
bool sync_file(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::mt19937_64& name_generator() {
  // Each thread seeds its own generator from 8 random bytes, whose 16 hex digits fit exactly in
  // the 64-bit seed.
  thread_local std::mt19937_64 generator([] {
    uint64_t seed = 0;
    std::string hex = random_hex(sizeof seed);
    seed = std::strtoull(hex.c_str(), nullptr, 16);
    return seed;
  }());
  return generator;
}

std::string random_name_part(size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // sizeof counts the closing NUL, so the indices run from 0 to 61 over the 62 characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string part;
  for (size_t i = 0; i < length; ++i) part.push_back(kAlphabet[pick(name_generator())]);
  return part;
}

}  // namespace

bool PathLess::operator()(const std::string& a, const std::string& b) const {
  auto pa = path_parts(a), pb = path_parts(b);
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

Status write_file_atomic(const std::string& path, std::string_view content) {
  std::string folder = parent_folder(path);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(kWriteConfigFailed);

  // The temporary sits in the target's folder so rename stays on one file system and replaces the
  // target in one step; O_EXCL never reuses an existing file.
  std::string temp = join_path(folder, ".sub-write-" + random_hex(6));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(kWriteConfigFailed);

  // Syncing before the rename means the new name only ever points at content already on disk; on
  // any failure the temporary is removed and the target is left as it was.
  bool ok = write_all(fd, content) && sync_file(fd);
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return fail(kWriteConfigFailed);
  }
  return {};
}

Status restore_backups(const BackupMap& map) {
  for (const auto& [path, content] : map) {
    if (content) {
      Status written = write_file_atomic(path, *content);
      if (!written) return written;
      continue;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    if (std::remove(path.c_str()) != 0) return fail(kRestoreConfigFailed);
  }
  return {};
}

Result<std::optional<std::string>, int> read_file_for_backup(const std::string& path) {
  auto read = read_file_bytes(path);
  if (read) return std::optional<std::string>(std::move(read).value());
  if (read.error() == ENOENT) return std::optional<std::string>();
  return fail(read.error());
}

Result<BackupMap> back_up_files(const std::vector<std::string>& paths) {
  BackupMap map;
  for (const auto& path : paths) {
    auto read = read_file_for_backup(path);
    if (!read) return fail(kWriteConfigFailed);
    // Keys compare by PathLess, so "a//b" and "a/b" share one entry and the later read wins.
    map[path] = std::move(*read);
  }
  return map;
}

std::string random_hex(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      // Names and secrets must never fall back to something guessable.
      std::abort();
    }
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned char c : bytes) {
    // Each byte gives two digits, high nibble first: 0xA7 becomes "a7".
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0xF]);
  }
  return hex;
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    // The old folder moves into a local, so it is removed when the local is destroyed, after this
    // object has taken other's path.
    TempFolder old(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::join(std::string_view name) const { return join_path(path_, name); }

Result<TempFolder> make_temp_folder(const std::string& prefix, const std::optional<std::string>& base) {
  // The base is made absolute so the folder's path stays valid if the working folder changes
  // later.
  std::optional<std::string> parent = absolute_folder(base ? *base : temp_base());
  if (!parent) return fail(kTempFolderFailed);

  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string path = join_path(*parent, prefix + random_name_part(6));
    if (::mkdir(path.c_str(), 0777) == 0) return TempFolder(std::move(path));
    // Only a name collision retries, up to 65536 attempts over 62^6 names; any other mkdir error
    // fails at once.
    if (errno != EEXIST) break;
  }
  return fail(kTempFolderFailed);
}

}  // namespace qorvane
