/*
 * Implements the scripted environment: the constructor fills a WorkerEnv with lambdas that answer
 * from lookup tables and append each call to a record, and the setters and getters work on those
 * same tables. Tables and records sit in one Shared block behind its mutex, so worker threads
 * calling env.run, env.controller_json or env.http and the test thread scripting or reading them
 * take turns. Script answers before the worker runs, because an answer only reaches calls made
 * after it is set.
 */
#include "scripted_env.h"

namespace qorvane::app::scripted {

// Builds the lookup key for a run. Example: "/bin/bash" with {"/rt/mihomoctl.sh", "use", "PROXY",
// "Tokyo 'x'"} gives "mihomoctl.sh use PROXY Tokyo 'x'", while "/rt/mihomo" with {"-v"} gives
// "/rt/mihomo -v". Arguments are joined by single spaces with no quoting, so an empty argument
// shows as two adjacent spaces.
std::string run_key(const std::string& program, const std::vector<std::string>& arguments) {
  const std::string prefix = std::string(kDir) + "/";
  std::string key;
  size_t first = 0;
  // The prefix ends in a slash, so "/rtx/a.sh" is not inside kDir. A bash run with no arguments
  // takes the else branch.
  if (program == "/bin/bash" && !arguments.empty() && arguments[0].starts_with(prefix)) {
    key = arguments[0].substr(prefix.size());
    first = 1;
  } else {
    key = program;
  }
  for (size_t i = first; i < arguments.size(); ++i) key += " " + arguments[i];
  return key;
}

net::HttpResponse http_answer(long status, std::string body) {
  net::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

ScriptedEnv::ScriptedEnv()
    : elevation(std::make_shared<desktop::testing::ScriptedElevation>()),
      system_proxy(std::make_shared<desktop::testing::FakeSystemProxyProbe>()),
      terminal(std::make_shared<desktop::testing::RecordingTerminalLauncher>()) {
  env.dir = kDir;
  env.elevation = elevation;
  env.system_proxy = system_proxy;
  env.terminal = terminal;
  // The run, controller and HTTP lambdas capture this shared_ptr copy, so they keep the tables
  // alive for as long as env holds them.
  std::shared_ptr<Shared> shared = shared_;
  env.run = [shared](const std::string& program, const std::vector<std::string>& arguments,
                     unsigned timeout) {
    // The call is recorded before the lookup, so runs() also lists unscripted calls. These get a
    // default-constructed CommandOutput.
    std::lock_guard lock(shared->mutex);
    shared->runs.push_back({program, arguments, timeout});
    auto found = shared->answers.find(run_key(program, arguments));
    return found != shared->answers.end() ? found->second : CommandOutput{};
  };
  // The flags are read at each call, so a test can store() new values after construction.
  env.core_running = [flag = running] { return flag->load(); };
  env.tun_enabled = [flag = tun] { return flag->load(); };
  env.controller_json = [shared](const std::string& path, unsigned timeout) {
    std::lock_guard lock(shared->mutex);
    shared->controller_calls.emplace_back(path, timeout);
    auto found = shared->controller.find(path);
    // Scripting std::nullopt for a path gives the same answer as leaving the path unscripted.
    return found != shared->controller.end() ? found->second : std::nullopt;
  };
  env.http =
      [shared](
          const net::HttpRequest& request, unsigned timeout,
          const std::optional<std::string>& proxy) -> Result<net::HttpResponse, net::HttpError> {
    std::lock_guard lock(shared->mutex);
    shared->http_calls.push_back({request, timeout, proxy});
    // Lookup uses the exact URL string only. Method, headers and proxy are recorded but do not
    // choose the answer.
    auto found = shared->http.find(request.url);
    if (found != shared->http.end()) return found->second;
    return fail(net::HttpError{net::HttpErrorKind::connect, "refused", 0});
  };
  // Reads the member at call time, so a test may change scripted.secret before running a worker.
  env.secret = [this] { return secret; };
  // Matches kExitUrl in the status tests, so the exit-IP lookup finds the answer scripted for that
  // URL.
  env.exit_ip_url = "http://exit.test/line/?fields=query,country";
  // Echoes the request back as enabled or disabled and never fails. Tests replace this lambda when
  // they need to record calls.
  env.set_login = [](bool enable) -> Result<appcore::LoginState, std::string> {
    return enable ? appcore::LoginState::enabled : appcore::LoginState::disabled;
  };
}

void ScriptedEnv::answer(const std::string& key, CommandOutput output) {
  std::lock_guard lock(shared_->mutex);
  // A later answer for the same key replaces the earlier one.
  shared_->answers[key] = std::move(output);
}

std::vector<RunCall> ScriptedEnv::runs() const {
  std::lock_guard lock(shared_->mutex);
  // Returns a copy taken under the lock, so the caller reads a snapshot while workers may keep
  // appending.
  return shared_->runs;
}

std::vector<std::string> ScriptedEnv::run_keys() const {
  std::vector<std::string> keys;
  // Recomputes each key with run_key, so the keys compare directly with those passed to answer().
  for (const RunCall& call : runs()) keys.push_back(run_key(call.program, call.arguments));
  return keys;
}

void ScriptedEnv::controller(const std::string& path, std::optional<JsonValue> answer) {
  std::lock_guard lock(shared_->mutex);
  shared_->controller[path] = std::move(answer);
}

std::vector<std::pair<std::string, unsigned>> ScriptedEnv::controller_calls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->controller_calls;
}

void ScriptedEnv::http(const std::string& url, Result<net::HttpResponse, net::HttpError> answer) {
  std::lock_guard lock(shared_->mutex);
  // Replaces any answer already held for the URL, which lets a test rescript one URL between
  // polls.
  shared_->http.insert_or_assign(url, std::move(answer));
}

std::vector<HttpCall> ScriptedEnv::http_calls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->http_calls;
}

}  // namespace qorvane::app::scripted
