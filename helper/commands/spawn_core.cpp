// spawn-core BINARY DIR LOGFILE PIDFILE: the proxy core started detached,
// its pid in PIDFILE. Silent; exits 0 or 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/file_io.h"
#include "base/process.h"
#include "helper/commands.h"
#include "helper/core_launch.h"

namespace qorvane {

namespace {

const char kUsage[] = "usage: qorvane-helper spawn-core BINARY DIR LOGFILE PIDFILE\n";

int spawn_core_command(const std::string& binary, const std::string& dir,
                       const std::string& log_file, const std::string& pid_file) {
  auto pid = spawn_core(binary, {"-d", dir, "-f", dir + "/.run-config.yaml"}, log_file, dir);
  if (!pid) return 1;

  int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool written = fd >= 0 && write_all(fd, std::to_string(*pid));
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    // Nobody could find this core without its pid: stop it rather than
    // leave it holding the ports. A partly written pid file would point
    // at some other process.
    if (fd >= 0) ::unlink(pid_file.c_str());
    stop_and_reap(*pid, std::chrono::milliseconds(1000));
    return 1;
  }
  ::chmod(pid_file.c_str(), 0644);
  return 0;
}

}  // namespace

int run_spawn_core(const CommandLine& line) {
  const auto& p = line.positionals;
  if (p.size() != 4) return print_usage(kUsage);
  return spawn_core_command(p[0], p[1], p[2], p[3]);
}

}  // namespace qorvane
