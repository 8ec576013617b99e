/*
 * Starts the application's background workers and handles their results. worker_starts binds each
 * worker to one shared environment. The menu actions below mark the state busy, usually set a
 * progress title and call those starts through AppServices::workers. Each result returns to the
 * GUI thread through start, which looks up the current application state and drops the result when
 * there is none. Most completion handlers then call finish, which clears busy and refreshes, and
 * then show any alert the result yields.
 */
#include "app/action_handlers.h"

#include <memory>
#include <utility>

#include "QorvaneUI/QorvaneUI.h"
#include "app/action_dialogs.h"
#include "app/actions.h"
#include "app/bridge.h"
#include "app/delegate.h"
#include "app/language.h"
#include "app/status_menu.h"
#include "app/system.h"
#include "app/worker_thread.h"
#include "base/paths.h"
#include "desktop/AlertPresenter.h"
#include "desktop/Opener.h"
#include "desktop/SystemProxyProbe.h"
#include "runtime/files.h"

namespace qorvane::app {

namespace {

std::string L(std::string_view zh, std::string_view en) {
  return pick_app_text(zh, en);
}

const AppServices& services(const AppState& state) {
  return state.controller->services();
}

// work on its own thread; handler with its result and the state of the
// moment on the GUI thread.
template <typename Work, typename Handler>
void start(Work work, Handler handler) {
  // The handler is moved into the completion lambda, and app_state() is read only when the result
  // arrives, so a state that is gone by then gets no call.
  start_worker(std::move(work), [handler = std::move(handler)](auto result) {
    if (std::shared_ptr<AppState> state = app_state()) handler(*state, result);
  });
}

// The end of every worker action: the status button and the menu are the
// refresh's again.
void finish(AppState& state) {
  // Busy must be cleared first: refresh returns early while busy and would then neither update the
  // menu nor start a status poll.
  state.busy = false;
  refresh(state);
}

void alert_if(AppState& state, const std::optional<AlertMessage>& alert) {
  if (alert) show_alert(state, alert->title, alert->text);
}

}  // namespace

WorkerStarts worker_starts(WorkerEnv plain) {
  // One immutable copy is shared by every start lambda and every worker they launch, so it lives
  // as long as any of them does.
  auto env = std::make_shared<const WorkerEnv>(std::move(plain));
  WorkerStarts starts;
  starts.status_poll = [env] { start([env] { return status_poll_worker(*env); }, on_status); };
  starts.traffic_sample = [env] {
    // Posts only when a sample was read.
    start_optional_worker([env] { return traffic_sample_worker(*env); },
                          [](TrafficSample sample) {
                            if (std::shared_ptr<AppState> state = app_state())
                              on_speed_sample(*state, sample);
                          });
  };
  // node is copied into the worker lambda, so the caller's string need not outlive the thread.
  starts.select_node = [env](const std::string& node) {
    // start_worker is called directly because this worker returns nothing; the handler looks up
    // the state itself and only finishes.
    start_worker([env, node] { select_node_worker(*env, node); },
                 [] {
                   if (std::shared_ptr<AppState> state = app_state()) on_node_choice_done(*state);
                 });
  };
  starts.auto_select = [env] {
    start_worker([env] { auto_select_worker(*env); },
                 [] {
                   if (std::shared_ptr<AppState> state = app_state()) on_node_choice_done(*state);
                 });
  };
  starts.subscription_url = [env](const std::string& url, bool test_only) {
    start([env, url, test_only] { return subscription_url_worker(*env, url, test_only); },
          on_subscription_url_result);
  };
  starts.proxy_toggle = [env](bool running) {
    start([env, running] { return proxy_toggle_worker(*env, running); }, on_proxy_toggled);
  };
  starts.update_subscription = [env] {
    start([env] { return update_subscription_worker(*env); }, on_subscription_result);
  };
  starts.system_proxy = [env](bool on_now) {
    start([env, on_now] { return system_proxy_worker(*env, on_now); }, on_system_proxy_set);
  };
  starts.tun_toggle = [env](bool enable) {
    start([env, enable] { return tun_toggle_worker(*env, enable); }, on_tun_toggled);
  };
  starts.launch_at_login = [env](bool enable) {
    start([env, enable] { return launch_at_login_worker(*env, enable); }, on_login_set);
  };
  starts.verify_node = [env] {
    start([env] { return verify_node_worker(*env); }, on_node_verified);
  };
  starts.open_terminal = [env](const std::string& command_line) {
    // No completion handler: nothing is shown or refreshed once the terminal has been opened.
    start_worker([env, command_line] { open_terminal_worker(*env, command_line); });
  };
  starts.core_version = [env](const std::string& header) {
    // The header is captured on the GUI thread when About is chosen, then handed to show_about
    // together with the version the worker read.
    start([env] { return core_version_worker(*env); },
          [header](AppState& state, const CoreVersion& version) {
            show_about(state, header, version);
          });
  };
  return starts;
}

void toggle_proxy(AppState& state) {
  // The title and the worker both use the running state as seen at the click.
  bool running = core_running();
  set_button_title(state, running ? L(" 停止中…", " Stopping…") : L(" 启动中…", " Starting…"));
  state.busy = true;
  if (const auto& start = services(state).workers.proxy_toggle) start(running);
}

void update_subscription(AppState& state) {
  set_button_title(state, L(" 更新订阅…", " Updating…"));
  state.busy = true;
  if (const auto& start = services(state).workers.update_subscription) start();
}

void toggle_system_proxy(AppState& state) {
  const AppServices& s = services(state);
  // Without a system proxy probe the proxy counts as off, so the action sets the proxy.
  bool on = s.system_proxy && s.system_proxy->webProxyEnabled();
  set_button_title(state, on ? L(" 撤销系统代理…", " Clearing system proxy…")
                             : L(" 设置系统代理…", " Setting system proxy…"));
  state.busy = true;
  if (s.workers.system_proxy) s.workers.system_proxy(on);
}

void toggle_tun(AppState& state) {
  bool tun = tun_enabled();
  // Turning TUN mode on asks first; turning it off asks nothing.
  if (!tun && services(state).alerts->run(tun_alert()).button != kTunContinue) return;
  state.busy = true;
  if (const auto& start = services(state).workers.tun_toggle) start(!tun);
}

void toggle_launch_at_login(AppState& state) {
  // Ignored while another action is in progress; refresh keeps this item disabled for the same
  // span.
  if (state.busy) return;
  LoginState login = login_state();
  // When the launch is registered but held back, no worker starts; the alert offers the desktop's
  // settings or turning the launch off instead.
  if (login == LoginState::requires_approval) {
    show_login_approval_alert(state);
    return;
  }
  bool enabled = login == LoginState::enabled;
  state.busy = true;
  const MenuItemPtr& item = state.menu_items->login_item;
  // This action shows its progress on its own menu item rather than on the status button.
  item->setEnabled(false);
  item->setTitle(enabled ? L("正在关闭自启…", "Disabling launch at login…")
                         : L("正在开启自启…", "Enabling launch at login…"));
  if (const auto& start = services(state).workers.launch_at_login) start(!enabled);
}

void verify_exit_ip(AppState& state) {
  set_button_title(state, L(" 验证中…", " Verifying…"));
  state.busy = true;
  if (const auto& start = services(state).workers.verify_node) start();
}

void open_terminal(AppState& state) {
  if (const auto& start = services(state).workers.open_terminal)
    start(terminal_command_line(config_dir()));
}

void view_log(AppState& state) {
  const std::string log = config_dir() + "/" + runtime::kLogFile;
  // The log is opened whether or not it exists; the alert below follows only when it does not.
  if (services(state).opener) (void)services(state).opener->open(log);
  if (!target_exists(log))
    show_alert(state, L("日志", "Log"),
               L("日志文件尚未生成（服务可能还没启动过）。",
                 "No log file yet (the core may never have started)."));
}

void open_config_folder(AppState& state) {
  if (services(state).opener) (void)services(state).opener->open(config_dir());
}

void about(AppState& state) {
  std::string header =
      about_header(info_string("CFBundleShortVersionString"), info_string("CFBundleVersion"));
  if (const auto& start = services(state).workers.core_version) start(header);
}

void auto_select(AppState& state) {
  // Does nothing unless the core runs, and nothing while the chain is enabled.
  if (!core_running() || probes_state().chain_enabled) return;
  state.busy = true;
  if (const auto& start = services(state).workers.auto_select) start();
}

void show_login_approval_alert(AppState& state) {
  size_t button = services(state).alerts->run(login_approval_alert()).button;
  // Later (1), or any other index, matches neither branch and changes nothing.
  if (button == kApprovalOpenSettings) {
    qor_login_open_settings();
  } else if (button == kApprovalTurnOff) {
    // Runs on the GUI thread rather than through a worker, and refreshes only on success.
    Result<LoginState, std::string> result = set_login_enabled(false);
    if (result.ok())
      refresh(state);
    else
      show_alert(state, L("自启设置失败", "Launch at login failed"), result.error());
  }
}

void on_proxy_toggled(AppState& state, const ProxyToggleResult& result) {
  finish(state);
  alert_if(state, proxy_toggled_alert(result));
}

void on_system_proxy_set(AppState& state, const CommandOutput& output) {
  finish(state);
  alert_if(state, system_proxy_set_alert(output));
}

void on_tun_toggled(AppState& state, const CommandOutput& output) {
  finish(state);
  alert_if(state, tun_toggled_alert(output));
}

void on_subscription_result(AppState& state, const CommandOutput& output) {
  finish(state);
  alert_if(state, subscription_result_alert(output));
}

void on_subscription_url_result(AppState& state, const SubscriptionUrlResult& result) {
  finish(state);
  alert_if(state, subscription_url_alert(result));
}

void on_login_set(AppState& state, const LoginResult& result) {
  finish(state);
  LoginAlert alert = login_set_alert(result);
  // When the result still needs the desktop's approval, the approval alert takes the place of the
  // plain outcome message.
  if (alert.approval)
    show_login_approval_alert(state);
  else
    alert_if(state, alert.alert);
}

void on_status(AppState& state, const StatusReport& report) {
  std::vector<NodeLabel> rows;
  // The probe rows are copied into labels of name, title and delay for status_view.
  for (const ProbeRow& row : probes_state().rows) rows.push_back({row.name, row.title, row.delay});
  // The exit IP failure count goes in and the updated count comes back, so the count carries over
  // from one poll to the next.
  StatusView view = status_view(report, rows, state.exit_ip_failures);
  state.poll_names = std::move(view.poll_names);
  state.current_node = std::move(view.current_node);
  state.auto_node = std::move(view.auto_node);
  state.status_text = std::move(view.status_text);
  state.exit_ip_failures = view.exit_ip_failures;
  const MenuItems& items = *state.menu_items;
  items.exit_ip_item->setTitle(view.exit_ip_title);
  set_status_line(state, report.running);
  items.system_proxy_item->setTitle(view.system_proxy_title);
  items.system_proxy_item->setState(view.system_proxy_checked ? ItemState::on : ItemState::off);
  rebuild_node_menu(state);
}

void on_speed_sample(AppState& state, const TrafficSample& sample) {
  // The speed display was turned off meanwhile.
  if (!state.speed_timer) return;
  std::optional<TrafficSample> previous;
  // previous is empty for the first sample, when no time has been stored yet.
  if (state.last_sample.taken_at)
    previous = TrafficSample{state.last_sample.download, state.last_sample.upload,
                             *state.last_sample.taken_at};
  // Stored before the rates are computed, so the next sample is compared with this one even when
  // this one shows nothing.
  state.last_sample = {sample.download_total, sample.upload_total, sample.taken_at};
  // A total that went down (the core restarted) shows nothing this time.
  std::optional<TrafficRates> rates = traffic_rates(previous, sample);
  if (!rates) return;
  state.speed_text = speed_title(rates->down, rates->up);
  // The text is kept even when it is not shown, so apply_speed_title can use it once the current
  // action's refresh runs.
  if (!state.busy && core_running()) apply_speed_title(state);
}

void on_node_choice_done(AppState& state) {
  finish(state);
}

void on_node_verified(AppState& state, const CommandOutput& output) {
  finish(state);
  // The worker's output text is shown as it is, whether verification succeeded or not.
  show_alert(state, node_verification_title(), output.output);
}

void show_about(AppState& state, const std::string& header, const CoreVersion& version) {
  UpgradesState upgrades = upgrades_state();
  desktop::Alert alert =
      about_alert(about_text(header, version, upgrades.app_version, upgrades.has_updates),
                  upgrades.has_updates);
  // Button 1 is the one from about_second_button and opens the upgrade center; any other button
  // just closes the dialog.
  if (services(state).alerts->run(alert).button == kAboutUpgradeCenter) qor_show_upgrade_center();
}

}  // namespace qorvane::app
