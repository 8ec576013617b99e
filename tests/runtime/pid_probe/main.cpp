// qorvane-pid-probe PIDFILE: prints what read_pid_file says of PIDFILE
// ("missing", "unreadable", "running" or "stopped"), after dropping to the
// nobody account when started as root. Exit 2 when it cannot drop.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/core_pid.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (::getuid() == 0) {
    passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0)
      return 2;
  }
  const char* names[] = {"missing", "unreadable", "running", "stopped"};
  std::printf("%s\n", names[static_cast<int>(qorvane::runtime::read_pid_file(argv[1]))]);
  return 0;
}
