// The workers behind the menu actions that change the proxy's state:
// starting and stopping the core, the desktop's web proxy, TUN mode, the
// subscription, the terminal with the proxy set, launch at login. Each
// blocks, touches no application state and returns the one record its
// completion handler gets; the handler's alert texts are made from that
// record in the language current when the handler runs.
#pragma once

#include <optional>
#include <string>

#include "app/system.h"
#include "app/worker_env.h"
#include "appcore/login_state.h"
#include "base/result.h"

namespace qorvane::app {

// Limits of the service scripts, in seconds.
inline constexpr unsigned kScriptLimit = 25;
inline constexpr unsigned kSubscriptionLimit = 180;
inline constexpr unsigned kTunLimit = 60;

// A one-button alert: its message and informative text.
struct AlertMessage {
  std::string title;
  std::string text;

  bool operator==(const AlertMessage&) const = default;
};

// Starting or stopping the proxy, as proxy_toggle_worker leaves it.
enum class ProxyToggle {
  done,                 // started (with the system proxy) or stopped
  disable_failed,       // mihomoctl.sh stop and tun.sh stop both failed
  enable_failed,        // the start failed
  system_proxy_failed,  // the core started, proxyctl.sh on failed
};

struct ProxyToggleResult {
  ProxyToggle outcome = ProxyToggle::done;
  std::string output;    // the failing script's output
  std::string proxyctl;  // the path of proxyctl.sh, for the manual command

  bool operator==(const ProxyToggleResult&) const = default;
};

// Stops the proxy when running (proxyctl.sh off, mihomoctl.sh stop, else
// tun.sh stop as administrator), else starts it (tun.sh start as
// administrator when config.yaml asks for TUN, else mihomoctl.sh start;
// then proxyctl.sh on).
ProxyToggleResult proxy_toggle_worker(const WorkerEnv& env, bool running);
// proxyctl.sh off when the system proxy is on now, else on.
CommandOutput system_proxy_worker(const WorkerEnv& env, bool on_now);
// tun.sh on or off as administrator.
CommandOutput tun_toggle_worker(const WorkerEnv& env, bool enable);
// tun.sh with one word as administrator, 60 s; a refused or cancelled
// authentication is a failed run.
CommandOutput run_tun_script(const WorkerEnv& env, const std::string& word);
// Whether the desktop's web proxy is on.
bool system_proxy_enabled(const WorkerEnv& env);
// mihomoctl.sh refresh.
CommandOutput update_subscription_worker(const WorkerEnv& env);

struct SubscriptionUrlResult {
  bool test_only = false;
  CommandOutput output;
};

// mihomoctl.sh test URL, or sub URL.
SubscriptionUrlResult subscription_url_worker(const WorkerEnv& env, const std::string& url,
                                              bool test_only);

// The shell command line of "Open Terminal": into the runtime folder,
// export the four proxy variables, print the heading and the proxy
// variables; each step only after the one before succeeded.
std::string terminal_command_line(const std::string& dir);
// A word quoted for the shell: single quotes, an embedded one as '\''.
std::string shell_quote(const std::string& word);
// Starts the terminal with the command line; reports nothing.
void open_terminal_worker(const WorkerEnv& env, const std::string& command_line);

struct LoginResult {
  Result<appcore::LoginState, std::string> result = appcore::LoginState::unavailable;
  bool enable = false;  // the value asked for
};

LoginResult launch_at_login_worker(const WorkerEnv& env, bool enable);

// The alerts of the completion handlers; none: no alert.
std::optional<AlertMessage> proxy_toggled_alert(const ProxyToggleResult& result);
std::optional<AlertMessage> system_proxy_set_alert(const CommandOutput& output);
std::optional<AlertMessage> tun_toggled_alert(const CommandOutput& output);
AlertMessage subscription_result_alert(const CommandOutput& output);
AlertMessage subscription_url_alert(const SubscriptionUrlResult& result);

// What on_login_set shows: an alert, or the approval alert in its place.
struct LoginAlert {
  std::optional<AlertMessage> alert;
  bool approval = false;  // show_login_approval_alert
};

LoginAlert login_set_alert(const LoginResult& result);

}  // namespace qorvane::app
