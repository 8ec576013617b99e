/*
 * Implements the shell services on top of the appcore and runtime libraries: paths under the
 * runtime folder, where the helper is, the child environment, the command runner, the core-running
 * test and controller GET requests. Time limits given in seconds go through seconds_to_ms, and
 * controllerGet calls apiSecret on each request.
 */
#include "QorvaneUI/Shell/CoreShell.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "QorvaneUI/Shell/AppLanguage.h"
#include "QorvaneUI/Shell/Bundle.h"
#include "appcore/command.h"
#include "appcore/runtime_folder.h"
#include "base/file_io.h"
#include "base/number.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "runtime/controller.h"
#include "runtime/core_pid.h"
#include "runtime/files.h"
#include "runtime/secret.h"

namespace qorvane::ui {

namespace {

std::chrono::milliseconds seconds_to_ms(double seconds) {
  // Zero, negative and NaN limits become 0 ms (NaN fails the comparison), and limits above a day
  // are clamped; 1.5 gives 1500 ms and 1e9 gives 86,400,000 ms.
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  // A day is far beyond any caller's limit and keeps the conversion finite.
  return std::chrono::milliseconds(std::llround(std::min(seconds, 86400.0) * 1000));
}

}  // namespace

const std::string& coreHome() {
  return appcore::runtime_folder();
}
std::string pidFilePath() {
  return join_path(coreHome(), runtime::kPidFile);
}
std::string secretFilePath() {
  return join_path(coreHome(), runtime::kApiSecretFile);
}

std::string controllerAddress() {
  return runtime::kControllerAddress;
}

std::string helperPath(const std::string& home) {
  std::string bundled = bundleExecutablePath(runtime::kHelperCopy);
  // The bundled helper is used when this process may execute it; otherwise the installed copy in
  // home, which is not checked.
  if (::access(bundled.c_str(), X_OK) == 0) return bundled;
  return join_path(home, runtime::kHelperCopy);
}

std::map<std::string, std::string> childEnvironment() {
  return appcore::child_environment(currentAppLanguage());
}

std::vector<std::pair<std::string, std::optional<std::string>>> childEnvironmentChanges() {
  return appcore::child_environment_changes(currentAppLanguage());
}

RunResult runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                     const std::optional<std::string>& input, double limit) {
  appcore::CommandOptions options;
  options.input = input;
  // Without input, the child inherits standard input.
  options.no_input = ChildInput::inherit;
  options.limit = seconds_to_ms(limit);
  options.stop = StopSignal::terminate_then_kill;
  // Output that is not valid UTF-8 becomes empty text, so the returned output is always UTF-8 or
  // empty.
  options.invalid_utf8 = appcore::InvalidUtf8::empty_text;
  options.working_folder = coreHome();
  options.language = currentAppLanguage;
  appcore::CommandOutput result = appcore::run_app_command(executable, arguments, options);
  return {result.status, std::move(result.output)};
}

bool coreIsRunning() {
  // The probe given to core_is_running is true when /version returns a UTF-8 body within one
  // second.
  return runtime::core_is_running(coreHome(), [] {
    return controllerGet("http://" + controllerAddress() + "/version", 1.0).has_value();
  });
}

std::string apiSecret() {
  return runtime::read_secret(coreHome(), runtime::SecretText::strict);
}

std::optional<std::string> controllerGet(const std::string& url, double limit) {
  net::HttpRequest request;
  request.url = url;
  // Bearer::when_present leaves out the Authorization header when the secret is empty.
  request.headers = runtime::bearer_header(apiSecret(), runtime::Bearer::when_present);
  auto answer = net::http_request(request, runtime::direct_controller_options(seconds_to_ms(limit)));
  // A failed request and a body that is not UTF-8 both give none.
  if (!answer.ok() || !is_valid_utf8(answer->body)) return std::nullopt;
  return std::move(answer->body);
}

std::optional<int32_t> parseInt32(std::string_view text) {
  return parse_int32(text);
}

}  // namespace qorvane::ui
