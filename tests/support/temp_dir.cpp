#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace qorvane::testing {

namespace fs = std::filesystem;

namespace {

std::string join(const std::string& base, std::string_view relative) {
  if (relative.empty()) return base;
  std::string out = base;
  if (out.empty() || out.back() != '/') out += '/';
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  out += relative;
  return out;
}

std::runtime_error os_error(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw os_error("cannot open", path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = os_error("cannot write", path);
      ::close(fd);
      throw error;
    }
    done += static_cast<size_t>(n);
  }
  // An existing file keeps its old mode through O_CREAT; make the mode exact.
  ::fchmod(fd, mode);
  ::close(fd);
  return path;
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = usable_folder(tmp) ? tmp : "/tmp";
  std::string pattern = join(base, std::string(prefix) + "-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) throw os_error("cannot create temp folder", pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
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
  root_.mkdir("home/.config/mihomo");
  root_.mkdir("tmp");
  env_.set("HOME", home());
  env_.set("TMPDIR", tmp());
  env_.set("MIHOMO_HOME", runtime());
  env_.unset("MIHOMO_API");
  env_.unset("QORVANE_LANG");
}

}  // namespace qorvane::testing
