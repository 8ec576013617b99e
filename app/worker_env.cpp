/*
 * Builds the WorkerEnv that the running program gives its workers, tying each slot to a real
 * implementation. Commands, the controller, HTTP and the secret come from the system functions,
 * and elevation, the system-proxy probe and the terminal launcher from the desktop classes. The
 * exit-IP URL is read once, when the environment is built.
 */
#include "app/worker_env.h"

#include <cstdlib>

#include "app/bridge.h"
#include "appqt/user_defaults.h"
#include "desktop/Elevation.h"
#include "desktop/SystemProxyProbe.h"
#include "desktop/TerminalLauncher.h"
#include "base/environment.h"

namespace qorvane::app {

namespace {

// A plain-text geolocation service; the path asks for the address and its country.
constexpr char kDefaultExitIpUrl[] = "http://ip-api.com/line/?fields=query,country";

}  // namespace

std::string exit_ip_url() {
  return environment_setting("QORVANE_EXIT_IP_URL", kDefaultExitIpUrl);
}

WorkerEnv real_worker_env() {
  WorkerEnv env;
  env.dir = config_dir();
  env.run = run_command;
  desktop::PkexecOptions elevation;
  elevation.language = appqt::interface_language;
  env.elevation = std::make_shared<desktop::PkexecElevation>(std::move(elevation));
  env.system_proxy = std::make_shared<desktop::DesktopSystemProxyProbe>();
  env.terminal = std::make_shared<desktop::DesktopTerminalLauncher>();
  env.core_running = core_running;
  env.tun_enabled = tun_enabled;
  env.controller_json = controller_get_json;
  // A new HttpAgent for each call, so every request gets its own limit and proxy.
  env.http = [](const net::HttpRequest& request, unsigned timeout,
                const std::optional<std::string>& proxy) {
    return http_agent(timeout, proxy).send(request);
  };
  env.secret = read_controller_secret;
  env.exit_ip_url = exit_ip_url();
  env.set_login = set_login_enabled;
  return env;
}

}  // namespace qorvane::app
