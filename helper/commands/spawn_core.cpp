// spawn-core BINARY DIR LOGFILE PIDFILE: the proxy core started detached,
// its pid in PIDFILE. Silent; exits 0 or 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/file_io.h"
#include "base/process.h"
#include "helper/commands.h"
#include "helper/core_launch.h"

namespace qorvane {

namespace {

const char kUsage[] = "usage: qorvane-helper spawn-core BINARY DIR LOGFILE PIDFILE\n";

// Opens the pid file for writing, emptied; `created` tells whether this
// run made it, and only then may a failure remove it.
int open_pid_file(const std::string& path, bool& created) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) {
      created = fd >= 0;
      return fd;
    }
    created = false;
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Removed in between, or a dangling link: try once more.
  }
  // A link to a missing file: its target is made, but whether this run
  // made it is not known, so it is never removed.
  created = false;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Undoes a pid file whose write failed: a file this run created goes
// (unless something else has taken its path since); anything that was
// there before stays, emptied through fd (when still open) if it is a
// regular file.
void undo_pid_file(const std::string& path, int fd, const struct stat& opened, bool created) {
  if (!created) {
    if (fd >= 0 && S_ISREG(opened.st_mode)) (void)::ftruncate(fd, 0);
    return;
  }
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == opened.st_dev &&
      now.st_ino == opened.st_ino)
    ::unlink(path.c_str());
}

int spawn_core_command(const std::string& binary, const std::string& dir,
                       const std::string& log_file, const std::string& pid_file) {
  auto pid = spawn_core(binary, {"-d", dir, "-f", dir + "/.run-config.yaml"}, log_file, dir);
  if (!pid) return 1;

  bool created = false;
  int fd = open_pid_file(pid_file, created);
  struct stat opened {};
  bool written = fd >= 0 && ::fstat(fd, &opened) == 0 && write_all(fd, std::to_string(*pid));
  // Only a regular file takes the mode: a device named by mistake keeps its own.
  if (written && S_ISREG(opened.st_mode)) (void)::fchmod(fd, 0644);
  if (fd >= 0) {
    // A partly written pid file would point at some other process.
    if (!written) undo_pid_file(pid_file, fd, opened, created);
    if (::close(fd) != 0 && written) {
      written = false;
      undo_pid_file(pid_file, -1, opened, created);
    }
  }
  if (!written) {
    // Nobody could find this core without its pid: stop it rather than
    // leave it holding the ports.
    stop_and_reap(*pid, std::chrono::milliseconds(1000));
    return 1;
  }
  return 0;
}

}  // namespace

int run_spawn_core(const CommandLine& line) {
  const auto& p = line.positionals;
  if (p.size() != 4) return print_usage(kUsage);
  return spawn_core_command(p[0], p[1], p[2], p[3]);
}

}  // namespace qorvane
