// The command-line modes of the Qorvane executable that do their work, print
// at most one line and end the process, tested in a fixed order before the
// tray application starts.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qorvane::app {

// arguments: all process arguments, the program path first. The exit status
// of the first mode that applies; none when the application should run.
//   --render-upgrade-center PATH (anywhere; the first one counts; PATH is the
//     next argument as written) with --preview-progress and
//     --preview-application anywhere: the upgrade center's preview as a PNG
//     file, drawn offscreen, 0 or 1 and nothing printed; 2 when nothing
//     follows the option.
//   --prepare-runtime (anywhere): prepare and check the runtime folder;
//     "Runtime components ready" and 0, or the error on err and 1.
//   --login-status, --enable-login, --disable-login (first argument only):
//     the launch-at-login state word, 2 for "requiresApproval", else 0; a
//     failed change prints its error on err and gives 1.
//   --menu-structure (anywhere): the status menu as just built, one line of
//     JSON, and 0.
std::optional<int> run_exit_mode(const std::vector<std::string>& arguments, std::ostream& out,
                                 std::ostream& err);

// The tray application: a launch while one runs hands it a reopen request
// and ends with 0; otherwise start-up, the main loop, the quit clean-up (also
// on SIGTERM, SIGINT and SIGHUP) and 0.
int run_application(int& argc, char** argv, const std::vector<std::string>& arguments);

}  // namespace qorvane::app
