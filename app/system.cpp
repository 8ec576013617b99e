/*
 * Wraps the command runner, the runtime folder and the core's REST controller in blocking calls
 * with fixed options. Controller calls read the secret file on each use and return either a usable
 * body or none. controller_get_json adds JSON parsing on top of controller_request. core_running
 * passes core_is_running a one-second "/version" probe made through that same request.
 */
#include "app/system.h"

#include <chrono>

#include "app/language.h"
#include "appcore/command.h"
#include "appcore/runtime_folder.h"
#include "appqt/user_defaults.h"
#include "base/file_io.h"
#include "base/unicode.h"
#include "runtime/controller.h"
#include "runtime/core_pid.h"
#include "runtime/files.h"
#include "runtime/secret.h"

namespace qorvane::app {

CommandOutput run_command(const std::string& program, const std::vector<std::string>& arguments,
                          unsigned timeout) {
  appcore::CommandOptions options;
  // Children get no input and are killed at the limit; invalid UTF-8 in their output is replaced,
  // so callers always get text.
  options.no_input = ChildInput::null_device;
  options.limit = std::chrono::seconds(timeout);
  options.stop = StopSignal::kill;
  options.invalid_utf8 = appcore::InvalidUtf8::replace;
  // Commands start in the runtime folder, so relative paths in scripts resolve there.
  options.working_folder = config_dir();
  options.language = appqt::interface_language;
  return appcore::run_app_command(program, arguments, options);
}

const std::string& config_dir() {
  return appcore::runtime_folder();
}

std::string read_controller_secret() {
  return runtime::read_secret(config_dir(), runtime::SecretText::strict);
}

bool core_running() {
  return runtime::core_is_running(config_dir(),
                                  [] { return controller_request("/version", 1).has_value(); });
}

bool tun_enabled() {
  std::optional<std::string> config = read_utf8_file(join_path(config_dir(), runtime::kConfigFile));
  // Only a key at column zero counts, at the very start or right after a newline; an indented
  // "tun:" inside another block is not matched.
  return config && (config->starts_with("tun:") || config->find("\ntun:") != std::string::npos);
}

HttpAgent::HttpAgent(unsigned timeout, std::optional<std::string> proxy)
    : options_(runtime::direct_controller_options(std::chrono::seconds(timeout))) {
  // With a proxy, the direct options are switched to that explicit URL; without one they stay
  // direct.
  if (proxy) {
    options_.proxy = net::ProxyMode::explicit_url;
    options_.proxy_url = std::move(*proxy);
  }
}

Result<net::HttpResponse, net::HttpError> HttpAgent::send(const net::HttpRequest& request) const {
  return net::http_request(request, options_);
}

HttpAgent http_agent(unsigned timeout, std::optional<std::string> proxy) {
  return HttpAgent(timeout, std::move(proxy));
}

std::optional<std::string> controller_request(const std::string& path, unsigned timeout) {
  runtime::ControllerRequest request;
  request.path = path;
  request.secret = read_controller_secret();
  auto answer = runtime::controller_request(
      request, runtime::direct_controller_options(std::chrono::seconds(timeout)));
  // Any transport failure, non-2xx status or non-UTF-8 body gives none, so callers cannot tell
  // these cases apart.
  if (!answer.ok() || answer->status < 200 || answer->status > 299 || !is_valid_utf8(answer->body))
    return std::nullopt;
  return std::move(answer->body);
}

std::optional<JsonValue> controller_get_json(const std::string& path, unsigned timeout) {
  std::optional<std::string> body = controller_request(path, timeout);
  if (!body) return std::nullopt;
  Result<JsonValue, std::string> value = parse_json(*body);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

}  // namespace qorvane::app
