// The shell services the routing code stands on: language, the runtime
// directory, the controller address and secret, the command runner and the
// core-running test. Kept behind this one header so the routing code does not
// care where they are implemented.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvane::ui {

// The English text when the interface language is English, else the Chinese
// one; the language is looked up on every call.
std::string L(std::string_view zh, std::string_view en);

// The runtime directory: MIHOMO_HOME when present (even empty), else
// ~/.config/mihomo; computed once per process.
const std::string& coreHome();

// Host and port of the core's REST controller.
std::string controllerAddress();

// ".api-secret" of `home`, trimmed of white space and line breaks; empty
// when it cannot be read as UTF-8.
std::string readApiSecret(const std::string& home);

// The secret of coreHome().
std::string apiSecret();

struct RunResult {
  int32_t status = 0;  // exit status; the signal number when killed; -1 not started; -2 timed out
  std::string out;     // standard output and error interleaved, as UTF-8 (empty when it is not)
};

// Runs the program at an absolute path (no shell) with the working folder
// coreHome and the children's environment; input, when given, is written to
// its standard input, which is then closed. SIGTERM at the time limit.
RunResult runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                     const std::optional<std::string>& input, double limitSeconds);

// Whether the process named in coreHome()/.mihomo.pid exists.
bool coreIsRunning();

}  // namespace qorvane::ui
