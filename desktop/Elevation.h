// Running a program with administrator rights (the Linux stand-in for
// AppleScript's "do shell script ... with administrator privileges"): pkexec
// asks the desktop's authentication agent, or the program runs directly when
// the application already runs as root.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "appcore/command.h"

namespace qorvane::desktop {

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Runs program (absolute path) with arguments as root, with QORVANE_LANG
  // set to the interface language, and waits up to limit. A refused or
  // cancelled authentication is a failed run (status not 0, its output).
  virtual appcore::CommandOutput runAsAdministrator(const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    std::chrono::milliseconds limit) = 0;
};

struct PkexecOptions {
  std::string pkexec = "/usr/bin/pkexec";  // the authentication front
  std::string env = "/usr/bin/env";        // carries QORVANE_LANG past pkexec's clean environment
  std::function<bool()> isRoot;            // none: the effective user id is 0
  std::function<appcore::Language()> language;  // the interface language, asked at each run
};

class PkexecElevation : public Elevation {
 public:
  explicit PkexecElevation(PkexecOptions options);
  appcore::CommandOutput runAsAdministrator(const std::string& program,
                                            const std::vector<std::string>& arguments,
                                            std::chrono::milliseconds limit) override;

 private:
  PkexecOptions options_;
};

}  // namespace qorvane::desktop
