#include "helper/core_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"
#include "base/text.h"

namespace qorvane {

namespace {

const TextPair kCoreStartFailed{"无法创建后台内核进程", "Could not start the core process"};

}  // namespace

int open_own_file(const std::string& path, int flags, mode_t mode) {
  // Non-blocking so that a FIFO with no reader fails at once instead of
  // holding the open; the flag is dropped again for the regular file.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

Result<pid_t> spawn_core(const std::string& binary, const std::vector<std::string>& arguments,
                         const std::string& log_file, const std::string& working_folder) {
  int out = open_own_file(log_file, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (out < 0) return fail(kCoreStartFailed);
  int err = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
  if (err < 0) {
    ::close(out);
    return fail(kCoreStartFailed);
  }
  DetachedStart setup;
  setup.output_fd = out;
  setup.error_fd = err;
  setup.new_session = true;
  setup.working_folder = working_folder;
  // An empty working folder cannot be entered; to start_detached it would mean ours.
  StartResult started =
      working_folder.empty() ? StartResult{-1, ENOENT} : start_detached(binary, arguments, setup);
  ::close(out);
  ::close(err);
  if (!started.ok()) return fail(kCoreStartFailed);
  return started.pid;
}

}  // namespace qorvane
