// The UI module's core-shell helpers: where the runtime folder and the helper
// are, how children are run, whether the core runs and how its controller is
// asked. The main program computes the same answers from the same code
// (appcore), so the two halves always agree about the core.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorvane::ui {

// The runtime folder, fixed at first use for the life of the process.
const std::string& coreHome();
std::string pidFilePath();     // coreHome() + "/.mihomo.pid"
std::string secretFilePath();  // coreHome() + "/.api-secret"

// "127.0.0.1:9090": callers build "http://" + address + path.
std::string controllerAddress();

// Contents/MacOS/qorvane-helper of the running bundle when that file is
// executable, else home + "/qorvane-helper" (not tested).
std::string helperPath(const std::string& home);

// The application's environment with PATH fixed and QORVANE_LANG set to the
// current language.
std::map<std::string, std::string> childEnvironment();
// childEnvironment() as changes to the application's own environment, for
// children started with run_process.
std::vector<std::pair<std::string, std::optional<std::string>>> childEnvironmentChanges();

struct RunResult {
  int32_t status = 0;  // exit status; -1 could not run (or a signal ended it); -2 timed out
  std::string out;     // standard output and error as written; empty when not UTF-8
};

// Runs executable (absolute path, no shell) with arguments in coreHome (the
// application's own folder when that is missing), environment
// childEnvironment(), standard output and error into one pipe. With input,
// standard input gets its bytes and then ends; without, it is the
// application's own. At the limit (seconds) the child's process group gets
// SIGTERM, then SIGKILL, and the result is -2 "Command timed out"; a failed
// start is -1 "Could not run: " and the reason. Blocks; never on the GUI thread.
RunResult runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                     const std::optional<std::string>& input, double limit);

// The pid file names a live process (1 to 2147483647); when it exists but
// cannot be read, whether the controller answers "/version" within 1 s.
bool coreIsRunning();

// The trimmed text of the secret file; empty when it cannot be read as UTF-8.
std::string apiSecret();

// GET of url with the bearer secret when there is one and a limit in
// seconds; the body whatever the status, none on a transport failure, at the
// limit or when the body is not UTF-8.
std::optional<std::string> controllerGet(const std::string& url, double limit);

// An optional "+" or "-" and decimal digits that fit a signed 32-bit value.
std::optional<int32_t> parseInt32(std::string_view text);

}  // namespace qorvane::ui
