// A new terminal window running a shell command line and then staying open
// with an interactive shell (the Linux stand-in for Terminal's "do script").
#pragma once

#include <string>
#include <vector>

namespace qorvane::desktop {

class TerminalLauncher {
 public:
  virtual ~TerminalLauncher() = default;
  // Starts a terminal whose bash runs commandLine, then an interactive bash
  // that keeps its exported variables and folder. False when no terminal
  // could be started. Does not wait.
  virtual bool launch(const std::string& commandLine) = 0;
};

// One terminal program and how it is told the command to run.
struct TerminalProgram {
  std::string path;                  // absolute path of the terminal program
  std::vector<std::string> execute;  // the words before the command ("-e", "--", "-x")
};

// The first terminal of the list that is executable, started detached.
class DesktopTerminalLauncher : public TerminalLauncher {
 public:
  // The Debian alternative x-terminal-emulator, then the common desktops' terminals.
  static std::vector<TerminalProgram> defaultTerminals();

  explicit DesktopTerminalLauncher(std::vector<TerminalProgram> terminals = defaultTerminals());
  bool launch(const std::string& commandLine) override;

 private:
  std::vector<TerminalProgram> terminals_;
};

}  // namespace qorvane::desktop
