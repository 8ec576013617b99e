#include "desktop/TerminalLauncher.h"

#include "base/paths.h"
#include "desktop/Detached.h"

namespace qorvane::desktop {

std::vector<TerminalProgram> DesktopTerminalLauncher::defaultTerminals() {
  return {
      {"/usr/bin/x-terminal-emulator", {"-e"}},
      {"/usr/bin/gnome-terminal", {"--"}},
      {"/usr/bin/konsole", {"-e"}},
      {"/usr/bin/xfce4-terminal", {"-x"}},
      {"/usr/bin/xterm", {"-e"}},
  };
}

DesktopTerminalLauncher::DesktopTerminalLauncher(std::vector<TerminalProgram> terminals)
    : terminals_(std::move(terminals)) {}

bool DesktopTerminalLauncher::launch(const std::string& commandLine) {
  for (const TerminalProgram& terminal : terminals_) {
    if (!is_executable_file(terminal.path)) continue;
    std::vector<std::string> arguments = terminal.execute;
    // The window stays with an interactive shell that inherits what the
    // command line exported and the folder it changed to.
    arguments.insert(arguments.end(), {"/bin/bash", "-c", commandLine + "\nexec /bin/bash -i"});
    if (startDetachedProgram(terminal.path, arguments)) return true;
  }
  return false;
}

}  // namespace qorvane::desktop
