// What the main program's workers reach outside the application: the
// runtime folder, the command runner, administrator rights, the desktop's
// proxy settings and terminal, the core's controller and plain HTTP. The
// workers take it by value, so a worker thread never shares it with the GUI
// thread; tests script every part.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/system.h"
#include "appcore/login_state.h"
#include "base/json.h"
#include "base/result.h"
#include "net/http_client.h"

namespace qorvane::desktop {
class Elevation;
class SystemProxyProbe;
class TerminalLauncher;
}  // namespace qorvane::desktop

namespace qorvane::app {

using RunFunction = std::function<CommandOutput(
    const std::string& program, const std::vector<std::string>& arguments, unsigned timeout)>;
// One request with a limit over the whole exchange, through the proxy when
// one is named, else directly (http_agent).
using HttpFunction = std::function<Result<net::HttpResponse, net::HttpError>(
    const net::HttpRequest& request, unsigned timeout, const std::optional<std::string>& proxy)>;
using ControllerJsonFunction =
    std::function<std::optional<JsonValue>(const std::string& path, unsigned timeout)>;

struct WorkerEnv {
  std::string dir;  // the runtime folder (config_dir)
  RunFunction run;  // run_command
  // tun.sh as administrator; none: every TUN run fails without asking.
  std::shared_ptr<desktop::Elevation> elevation;
  // The desktop's web proxy; none: always off.
  std::shared_ptr<desktop::SystemProxyProbe> system_proxy;
  // The terminal of "Open Terminal"; none: the action does nothing.
  std::shared_ptr<desktop::TerminalLauncher> terminal;
  std::function<bool()> core_running;      // core_running
  std::function<bool()> tun_enabled;       // tun_enabled
  ControllerJsonFunction controller_json;  // controller_get_json
  HttpFunction http;                       // http_agent's requests
  std::function<std::string()> secret;     // read_controller_secret
  std::string exit_ip_url;                 // exit_ip_url()
  // Launch at login on or off (set_login_enabled): the state reached or the message.
  std::function<Result<appcore::LoginState, std::string>(bool enable)> set_login;
};

// The address the exit IP is asked for through the core's mixed port:
// QORVANE_EXIT_IP_URL when set and not empty, else the built-in service
// (the same setting verify_node.sh reads).
std::string exit_ip_url();

// The real outside world: config_dir, run_command, core_running,
// tun_enabled, controller_get_json, http_agent, read_controller_secret,
// exit_ip_url, set_login_enabled, and the desktop layers (pkexec, the
// desktop's proxy settings, the first terminal found).
WorkerEnv real_worker_env();

}  // namespace qorvane::app
