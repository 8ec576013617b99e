// The command runner and the core-running test of the shell services.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "QorvaneUI/RoutingRules/RoutingText.h"
#include "QorvaneUI/RoutingRules/ShellServices.h"
#include "base/file_io.h"
#include "base/process.h"
#include "base/unicode.h"
#include "net/http_client.h"

namespace qorvane::ui {

namespace {

// parseDecimal is range-checked against int32 before narrowing, so "2147483648" gives none instead
// of wrapping to a negative number.
std::optional<int32_t> parseInt32(std::string_view text) {
  auto value = parseDecimal(text);
  if (!value || *value > INT32_MAX || *value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(*value);
}

// Asks the controller for /version with a one-second total limit, sending the bearer header only
// when a secret is present; it is true only for a successful answer with a non-empty body.
bool controllerAnswers() {
  net::HttpRequest request;
  request.url = "http://" + controllerAddress() + "/version";
  std::string secret = apiSecret();
  if (!secret.empty()) request.headers.emplace_back("Authorization", "Bearer " + secret);
  net::HttpOptions options;
  options.total_timeout = std::chrono::seconds(1);
  auto answer = net::http_request(request, options);
  return answer.ok() && !answer->body.empty();
}

}  // namespace

RunResult runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                     const std::optional<std::string>& input, double limitSeconds) {
  ProcessOptions options;
  options.errors = ChildErrors::merged;
  if (input) {
    options.input = ChildInput::bytes;
    options.input_bytes = *input;
  } else {
    options.input = ChildInput::inherit;
  }
  // Seconds become milliseconds by truncation; for example 2.5 gives 2500 ms and 0.0009 gives 0
  // ms.
  options.deadline = std::chrono::milliseconds(static_cast<int64_t>(limitSeconds * 1000));
  options.stop = StopSignal::terminate_then_kill;
  options.working_folder = coreHome();
  options.environment = {{"PATH", std::string("/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin")},
                         {"QORVANE_LANG", L("zh", "en")}};
  ProcessResult run = run_process(executable, arguments, options);
  if (!run.started)
    return {-1, L("无法执行: ", "Could not run: ") + std::strerror(run.start_error)};
  if (run.timed_out) return {-2, L("命令超时", "Command timed out")};
  RunResult result;
  // When the child exited, its exit code; otherwise the number of the signal that ended it.
  result.status = run.exited ? run.code : run.signal;
  // Output that is not valid UTF-8 is dropped whole, leaving out empty.
  if (is_valid_utf8(run.output)) result.out = std::move(run.output);
  return result;
}

bool coreIsRunning() {
  std::string path = coreHome() + "/.mihomo.pid";
  auto bytes = read_file_bytes(path);
  // For a pid file that cannot be read or is not UTF-8, a file that does not exist means not
  // running; a file that exists leaves the answer to the controller probe.
  if (!bytes || !is_valid_utf8(*bytes)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return controllerAnswers();
  }
  auto pid = parseInt32(trim_unicode_space(*bytes));
  // 0 and negative numbers name process groups, not a process.
  if (!pid || *pid <= 0) return false;
  // Signal 0 only tests that the process exists; EPERM means it exists under another user, so it
  // still counts as running.
  return ::kill(*pid, 0) == 0 || errno == EPERM;
}

}  // namespace qorvane::ui
