#include "desktop/XdgPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qorvane::desktop {

std::string xdgConfigHome() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // XDG base directories ignore a relative value.
  if (config != nullptr && config[0] == '/') return config;
  const char* home = std::getenv("HOME");
  std::string base;
  if (home != nullptr && *home != '\0') {
    base = home;
  } else if (struct passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
    base = entry->pw_dir;
  }
  return base + "/.config";
}

}  // namespace qorvane::desktop
