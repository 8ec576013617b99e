// spawn-core BINARY DIR LOGFILE PIDFILE: the proxy core started detached,
// its pid in PIDFILE. Silent; exits 0 or 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/process.h"
#include "helper/commands.h"
#include "helper/core_launch.h"
#include "runtime/files.h"

namespace qorvane {

namespace {

const char kUsage[] = "usage: qorvane-helper spawn-core BINARY DIR LOGFILE PIDFILE\n";

// Opens the pid file for writing, emptied; `created` tells whether this
// run made it, and only then may a failure remove it. Only a regular file
// at that very name is taken: a link, a FIFO, a device or a folder is
// refused, so a core started as root writes nowhere else.
int open_pid_file(const std::string& path, bool& created) {
  created = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_EXCL never follows a link: one in the way fails with EEXIST.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = open_own_file(path, O_WRONLY, 0);
    if (fd >= 0) {
      if (::ftruncate(fd, 0) == 0) return fd;
      ::close(fd);
      return -1;
    }
    // Removed in between: try once more.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return -1;
  }
  return -1;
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
  auto pid =
      spawn_core(binary, {"-d", dir, "-f", join_path(dir, runtime::kRunConfigFile)}, log_file, dir);
  if (!pid) return 1;

  bool created = false;
  int fd = open_pid_file(pid_file, created);
  struct stat opened {};
  bool written = fd >= 0 && ::fstat(fd, &opened) == 0 && write_all(fd, std::to_string(*pid));
  // open_pid_file gives only a regular file reached without a link.
  if (written) (void)::fchmod(fd, 0644);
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
