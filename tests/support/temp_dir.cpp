/*
 * Creates, writes, reads and walks files for tests, and changes the umask and environment for a
 * scope. TempDir makes a unique folder under TMPDIR or /tmp and removes it whole on destruction.
 * It resolves relative names through join. EnvOverride saves each variable's prior value before
 * changing it, and restores the values in reverse on destruction. IsolatedEnv combines the two: it
 * builds a fresh tree, points HOME, TMPDIR and MIHOMO_HOME into it and unsets two variables.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>

#include "base/file_io.h"

namespace qorvane::testing {

namespace fs = std::filesystem;

namespace {

// Leading slashes of relative are dropped so the result stays under base: join("/tmp/a", "/x")
// gives /tmp/a/x, not /x. An empty relative gives base itself.
std::string join(const std::string& base, std::string_view relative) {
  if (relative.empty()) return base;
  std::string out = base;
  if (out.empty() || out.back() != '/') out += '/';
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  out += relative;
  return out;
}

// Reads errno when called, so callers build it before anything else, such as close, can change
// errno.
std::runtime_error os_error(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// TMPDIR counts only as an absolute path to an existing folder.
bool usable_folder(const char* dir) {
  struct stat st {};
  return dir != nullptr && dir[0] == '/' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string write_file(const std::string& path, std::string_view content, mode_t mode) {
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw std::runtime_error("cannot create folder " + parent.string() + ": " + ec.message());
  }
  // O_TRUNC replaces old content. A new file gets mode narrowed by the umask, which fchmod below
  // does not apply.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw os_error("cannot open", path);
  if (!qorvane::write_all(fd, content)) {
    auto error = os_error("cannot write", path);
    ::close(fd);
    throw error;
  }
  // An existing file keeps its old mode through O_CREAT; make the mode exact.
  ::fchmod(fd, mode);
  ::close(fd);
  return path;
}

std::optional<std::string> read_file(const std::string& path) {
  auto bytes = qorvane::read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

bool path_exists(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Permission bits plus setuid, setgid and sticky. A failed stat gives 0, the same as a real mode
  // of 0.
  return st.st_mode & 07777;
}

namespace {

void walk_below(const fs::path& folder, const std::string& prefix, const FolderVisit& visit) {
  std::error_code ec;
  // An error ends the listing of that folder quietly, so an unreadable folder adds nothing to the
  // walk.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = prefix + it->path().filename().string();
    // A visitor returning false stops descent into that entry; the entry itself has still been
    // visited.
    if (!visit(*it, rel)) continue;
    std::error_code gone;
    // Symlinked folders are not entered, which keeps a link loop from recursing forever.
    if (it->is_directory(gone) && !it->is_symlink(gone)) walk_below(it->path(), rel + "/", visit);
  }
}

}  // namespace

void walk_folder(const std::string& root, const FolderVisit& visit) {
  walk_below(root, "", visit);
}

std::map<std::string, std::string> folder_snapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  walk_folder(root, [&](const fs::directory_entry& entry, const std::string& rel) {
    std::error_code ec;
    // is_directory follows symlinks, so a link to a folder is recorded as dir even though the walk
    // does not enter it.
    if (entry.is_directory(ec))
      tree[rel] = "dir";
    else
      tree[rel] = "file:" + read_file(entry.path().string()).value_or("<unreadable>");
    return true;
  });
  return tree;
}

std::map<std::string, ino_t> folder_inodes(const std::string& root) {
  std::map<std::string, ino_t> inodes;
  walk_folder(root, [&](const fs::directory_entry& entry, const std::string& rel) {
    struct stat info {};
    // lstat, so a symlink maps to its own inode rather than its target's.
    if (::lstat(entry.path().c_str(), &info) == 0) inodes[rel] = info.st_ino;
    return true;
  });
  return inodes;
}

// umask returns the previous mask, which the destructor puts back.
UmaskScope::UmaskScope(mode_t mask) : old_(::umask(mask)) {}
UmaskScope::~UmaskScope() { ::umask(old_); }

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = usable_folder(tmp) ? tmp : "/tmp";
  std::string pattern = join(base, std::string(prefix) + "-XXXXXX");
  // mkdtemp replaces the six X's in place, so pattern becomes the path of the created folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw os_error("cannot create temp folder", pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removal errors are ignored, so the destructor never throws.
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view relative) const { return join(path_, relative); }

std::string TempDir::mkdir(std::string_view relative) const {
  std::string full = file(relative);
  std::error_code ec;
  fs::create_directories(full, ec);
  if (ec) throw std::runtime_error("cannot create folder " + full + ": " + ec.message());
  return full;
}

std::string TempDir::write(std::string_view relative, std::string_view content, mode_t mode) const {
  return write_file(file(relative), content, mode);
}

std::optional<std::string> TempDir::read(std::string_view relative) const { return read_file(file(relative)); }

bool TempDir::exists(std::string_view relative) const { return path_exists(file(relative)); }

EnvOverride::EnvOverride(std::initializer_list<EnvChange> changes) { apply(EnvChanges(changes)); }

void EnvOverride::apply(const EnvChanges& changes) {
  for (const auto& [name, value] : changes) {
    if (value) {
      set(name, *value);
    } else {
      unset(name);
    }
  }
}

EnvOverride::~EnvOverride() {
  // Undo in reverse so a variable changed twice ends at its first saved state.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void EnvOverride::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // The value before this change is saved; a variable that did not exist is saved as nullopt and
  // unset again on destruction.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void EnvOverride::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvOverride::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

IsolatedEnv::IsolatedEnv() : root_("qorvane-home") {
  // create_directories also makes home and home/.config, so this one call builds the whole chain.
  root_.mkdir("home/.config/mihomo");
  root_.mkdir("tmp");
  env_.set("HOME", home());
  env_.set("TMPDIR", tmp());
  env_.set("MIHOMO_HOME", runtime());
  // Unset so that values from the running environment reach no child started under the isolated
  // tree.
  env_.unset("MIHOMO_API");
  env_.unset("QORVANE_LANG");
}

}  // namespace qorvane::testing
