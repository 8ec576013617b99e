/*
 * Runs the tray application's lifetime around two process-wide slots, one for the `AppState` and
 * one for the controller. `applicationDidFinishLaunching` builds the state in a fixed order,
 * stores it, hands the five callbacks to the UI module and schedules timers whose `QTimer`s are
 * owned by `AppState::timers`. Every callback, timer tick and controller event looks up
 * `app_state()` afresh and does nothing when it is empty, so such calls before start-up or after
 * `release_cells` are no-ops. `on_restart_for_update` flags the state so that
 * `applicationWillTerminate` leaves the desktop's web proxy alone.
 */
#include "app/delegate.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <iostream>

#include "QorvaneUI/QorvaneUI.h"
#include "app/action_handlers.h"
#include "app/actions.h"
#include "app/bridge.h"
#include "app/language.h"
#include "app/menu_view.h"
#include "app/status_menu.h"
#include "base/paths.h"
#include "desktop/AlertDialog.h"
#include "desktop/Opener.h"
#include "desktop/StatusSurface.h"
#include "desktop/SystemProxyProbe.h"
#include "desktop/WakeMonitor.h"
#include "runtime/files.h"

namespace qorvane::app {

namespace {

// A function-local static is built on first use, so the slot never depends on the order in which
// globals are initialised.
std::shared_ptr<AppState>& state_slot() {
  static std::shared_ptr<AppState> slot;
  return slot;
}

std::shared_ptr<QorvaneController>& controller_slot() {
  static std::shared_ptr<QorvaneController> slot;
  return slot;
}

// Only an exact match counts: "--node-manager=x" does not match "--node-manager".
bool has_argument(const std::vector<std::string>& arguments, std::string_view option) {
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

// The name after the first --node-manager: none without a next argument or
// when it is an option; an empty next argument is an empty name.
std::optional<std::string> node_manager_name(const std::vector<std::string>& arguments) {
  auto option = std::find(arguments.begin(), arguments.end(), "--node-manager");
  if (option == arguments.end() || option + 1 == arguments.end()) return std::nullopt;
  const std::string& next = *(option + 1);
  if (!next.empty() && next[0] == '-') return std::nullopt;
  return next;
}

// Written to standard error when there is no status item or it has no button.
std::string no_tray_line() {
  return pick_app_text(
      "Qorvane：没有可用的系统托盘，不显示状态图标；窗口（--routing-settings、--node-speed、"
      "--chain-settings、--node-manager、--upgrade-center）和命令行模式仍可使用。",
      "Qorvane: no system tray is available, so there is no status icon; the windows "
      "(--routing-settings, --node-speed, --chain-settings, --node-manager, --upgrade-center) and "
      "the command-line modes still work.");
}

// The tick of both upgrade timers, the one-off first check and the repeating one.
void upgrade_check_tick() {
  qor_upgrades_automatic_check();
}

}  // namespace

void end_application() {
  // exit, not quit: quit lets a window refuse its close (unsaved routing
  // edits), which would leave the application running after its clean-up.
  QCoreApplication::exit(0);
}

// Each call builds a fresh set of services.
AppServices desktop_services() {
  AppServices services;
  services.status_item = [] { return std::make_unique<desktop::TrayStatusSurface>(); };
  services.alerts = std::make_shared<desktop::DialogAlertPresenter>();
  services.system_proxy = std::make_shared<desktop::DesktopSystemProxyProbe>();
  services.wake = std::make_shared<desktop::ClockWakeMonitor>();
  services.opener = std::make_shared<desktop::XdgOpener>();
  services.run = run_command;
  services.terminate = end_application;
  // The workers get the same proxy probe instance as `services.system_proxy`, so the quit clean-up
  // and the workers read one object.
  WorkerEnv env = real_worker_env();
  env.system_proxy = services.system_proxy;
  services.workers = worker_starts(std::move(env));
  return services;
}

QorvaneController::QorvaneController(AppServices services, std::vector<std::string> arguments)
    : services_(std::move(services)), arguments_(std::move(arguments)) {}

// The timer is owned by `state.timers`, so it lives exactly as long as that entry; clearing the
// vector destroys and thereby stops every scheduled timer. For example, `repeats` false with an
// interval of 15000 ms fires once.
void QorvaneController::schedule(AppState& state, std::chrono::milliseconds interval, bool repeats,
                                 std::function<void()> tick) {
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(interval);
  timer->setSingleShot(!repeats);
  QObject::connect(timer.get(), &QTimer::timeout, std::move(tick));
  timer->start();
  state.timers.push_back(std::move(timer));
}

void QorvaneController::applicationDidFinishLaunching() {
  // A tray program: closing its last window does not end it.
  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    application->setQuitOnLastWindowClosed(false);

  char* error = nullptr;
  // On failure the alert is shown, the loop is ended and start-up returns before any state exists,
  // so every later callback finds no state.
  if (qor_runtime_prepare(&error) == -1) {
    show_alert(*services_.alerts,
               pick_app_text("无法准备运行组件", "Could not prepare runtime components"),
               take_c_string(error).value_or(""));
    services_.terminate();
    return;
  }

  // `shared_from_this` requires that the controller is already owned by a `shared_ptr`, as
  // `run_application` arranges with `make_shared`.
  std::shared_ptr<AppState> state = new_app_state(shared_from_this());
  // The factory may be unset, as with `AppServices{}`, and then there is no status item.
  if (services_.status_item) state->status_item = services_.status_item();
  // The menu view's callbacks capture the raw controller, so the controller has to outlive the
  // menu view.
  state->menu_view = std::make_unique<MenuView>(
      state->menu, [this](int tag) { perform(tag); }, [this] { menuWillOpen(); });
  if (state->status_item) state->status_item->setMenu(state->menu_view->menu());
  // Otherwise nothing on screen would say the application runs.
  if (!state->status_item || !state->status_item->hasButton()) std::cerr << no_tray_line() << '\n';
  // Stored before `qor_ui_init` and `qor_probes_start`, so the callbacks those trigger already
  // find the state.
  set_app_state(state);

  set_status_icon(*state, false);
  set_button_title(*state, " …");
  build_menu(*state);
  // Registered before `qor_probes_start`, so the first probe changes already reach
  // `on_probes_changed`.
  qor_ui_init(on_probes_changed, on_upgrades_changed, on_nodes_saved, on_routing_saving,
              on_restart_for_update);
  qor_probes_start();
  refresh(*state);
  // The tick looks the state up each time rather than capturing it, so a timer owned by the state
  // holds no reference back to it.
  schedule(*state, services_.timings.refresh, true, [] {
    if (std::shared_ptr<AppState> shared = app_state()) refresh(*shared);
  });

  // Each launch option is checked on its own, so several can open their windows in this order.
  if (has_argument(arguments_, "--routing-settings")) open_routing_rules(*state);
  if (has_argument(arguments_, "--node-speed")) qor_show_node_speed(nullptr);
  if (has_argument(arguments_, "--chain-settings")) qor_show_chain();
  if (has_argument(arguments_, "--node-manager"))
    open_node_manager(*state, node_manager_name(arguments_));

  // With no subscription URL file in the config folder, the user is asked for one right away.
  if (!target_exists(join_path(config_dir(), runtime::kSubscriptionUrlFile)))
    edit_subscription_url(*state);

  // The tray keeps what it is given until a tray host shows it.
  if (state->status_item) {
    state->badge_view = true;
    update_upgrade_badge(*state);
  }
  // With the default timings the first check comes 15 s after launch, then every 900 s.
  schedule(*state, services_.timings.first_upgrade_check, false, upgrade_check_tick);
  schedule(*state, services_.timings.upgrade_check, true, upgrade_check_tick);
  if (services_.wake) services_.wake->setHandler([this] { didWake(); });
  if (has_argument(arguments_, "--upgrade-center")) qor_show_upgrade_center();
}

void QorvaneController::applicationWillTerminate() {
  // The probes stop on every quit, including one for an update.
  qor_probes_stop();
  std::shared_ptr<AppState> state = app_state();
  if (state && state->quitting_for_update) return;
  // The proxy script runs with "off" only when the probe reports the web proxy as on, bounded by
  // `kScriptLimit`.
  if (services_.system_proxy && services_.system_proxy->webProxyEnabled())
    services_.run("/bin/bash", {config_dir() + "/" + runtime::kProxyScript, "off"}, kScriptLimit);
}

bool QorvaneController::applicationShouldHandleReopen() {
  // Returns true even when start-up made no state.
  if (std::shared_ptr<AppState> state = app_state()) open_routing_rules(*state);
  return true;
}

void QorvaneController::menuWillOpen() {
  if (std::shared_ptr<AppState> state = app_state()) refresh(*state);
}

void QorvaneController::perform(int tag) {
  if (std::shared_ptr<AppState> state = app_state()) handle_action(*state, tag);
}

void QorvaneController::didWake() {
  qor_upgrades_automatic_check();
}

std::shared_ptr<AppState> app_state() {
  return state_slot();
}

void set_app_state(std::shared_ptr<AppState> state) {
  state_slot() = std::move(state);
}

std::shared_ptr<QorvaneController> controller_cell() {
  return controller_slot();
}

void store_controller(std::shared_ptr<QorvaneController> controller) {
  // Only the first store takes effect; later controllers are dropped.
  if (!controller_slot()) controller_slot() = std::move(controller);
}

void release_cells() {
  // The state goes before the controller it was made from.
  state_slot().reset();
  controller_slot().reset();
}

void on_probes_changed() {
  if (std::shared_ptr<AppState> state = app_state()) probes_changed(*state);
}

void on_upgrades_changed() {
  if (std::shared_ptr<AppState> state = app_state()) update_upgrade_badge(*state);
}

void on_nodes_saved() {
  if (std::shared_ptr<AppState> state = app_state()) refresh(*state);
}

// `busy` follows the routing save, and the menu is refreshed only once the save has ended.
void on_routing_saving(bool saving) {
  std::shared_ptr<AppState> state = app_state();
  if (!state) return;
  state->busy = saving;
  if (!saving) refresh(*state);
}

void on_restart_for_update() {
  std::shared_ptr<AppState> state = app_state();
  if (!state) return;
  state->quitting_for_update = true;
  // Clearing the timers stops the refresh and upgrade ticks, and resetting `speed_timer` stops the
  // speed samples, while the update restart proceeds.
  state->timers.clear();
  state->speed_timer.reset();
}

}  // namespace qorvane::app
