// The application delegate: start-up in its fixed order, the timers, the
// system wake, the reopen request of a second launch, the quit clean-up and
// the five callbacks the UI module calls. Everything runs on the GUI thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/system.h"

namespace qorvane::desktop {
class AlertPresenter;
class Opener;
class StatusSurface;
class SystemProxyProbe;
class WakeMonitor;
}  // namespace qorvane::desktop

namespace qorvane::app {

struct AppState;

// The timers' intervals.
struct AppTimings {
  std::chrono::milliseconds refresh{5000};               // menu refresh, repeating
  std::chrono::milliseconds first_upgrade_check{15000};  // once after launch
  std::chrono::milliseconds upgrade_check{900000};       // repeating
  std::chrono::milliseconds speed_sample{1000};          // while the speed display is on
};

// The workers the menu's actions and timers start. Each runs off the GUI
// thread and posts its one result back; unset, nothing starts.
struct WorkerStarts {
  std::function<void()> status_poll;     // by every refresh
  std::function<void()> traffic_sample;  // by every tick of the speed timer
  std::function<void(const std::string& node)> select_node;
  std::function<void(const std::string& url, bool test_only)> subscription_url;
  std::function<void(bool running)> proxy_toggle;  // starts when not running, else stops
  std::function<void()> update_subscription;
  std::function<void(bool on_now)> system_proxy;  // turns the desktop's proxy the other way
  std::function<void(bool enable)> tun_toggle;
  std::function<void(bool enable)> launch_at_login;
  std::function<void()> auto_select;
  std::function<void()> verify_node;
  std::function<void(const std::string& command_line)> open_terminal;
  std::function<void(const std::string& header)> core_version;  // then the About alert
};

// What the delegate and the actions reach outside the application; tests
// give recording fakes.
struct AppServices {
  // Makes the status item, once at launch.
  std::function<std::unique_ptr<desktop::StatusSurface>()> status_item;
  std::shared_ptr<desktop::AlertPresenter> alerts;
  std::shared_ptr<desktop::SystemProxyProbe> system_proxy;
  std::shared_ptr<desktop::WakeMonitor> wake;
  // Opens the log and the runtime folder in the desktop's applications.
  std::shared_ptr<desktop::Opener> opener;
  // Runs a program with arguments and a limit in seconds (run_command).
  std::function<CommandOutput(const std::string& program, const std::vector<std::string>& arguments,
                              unsigned timeout)>
      run;
  // Ends the application (end_application); applicationWillTerminate follows.
  std::function<void()> terminate;
  AppTimings timings;
  WorkerStarts workers;
};

// The real ones: the tray icon, dialogs, the desktop's proxy settings, the
// clock-based wake monitor, xdg-open, run_command, end_application and the
// workers over the real outside world.
AppServices desktop_services();

// Ends the main loop without asking any window (unsaved edits are dropped);
// applicationWillTerminate follows from the loop's end. The quit step of the
// menu, of a stop signal and of an update.
void end_application();

class QorvaneController : public std::enable_shared_from_this<QorvaneController> {
 public:
  // arguments: the process's, the program path first (launch options).
  QorvaneController(AppServices services, std::vector<std::string> arguments);

  // Start-up: runtime, status item and menu, the UI module, probes, refresh,
  // timers, launch options, the subscription dialog, badge, wake.
  void applicationDidFinishLaunching();
  // Stops the probes; unless quitting for an update, turns the desktop's web
  // proxy off when it is on. The core keeps running.
  void applicationWillTerminate();
  // A second launch: the routing rules window. Always true.
  bool applicationShouldHandleReopen();
  // Any of the menus is about to open.
  void menuWillOpen();
  // An action of the menu.
  void perform(int tag);
  // The system woke up.
  void didWake();

  const AppServices& services() const { return services_; }
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  void schedule(AppState& state, std::chrono::milliseconds interval, bool repeats,
                std::function<void()> tick);

  AppServices services_;
  std::vector<std::string> arguments_;
};

// The shared state, once start-up made it; empty before and in the
// command-line modes. GUI thread only.
std::shared_ptr<AppState> app_state();
// Sets or clears the shared state (start-up, and tests between cases).
void set_app_state(std::shared_ptr<AppState> state);

// The process's one controller, kept for the life of the process; a second
// store keeps the first.
std::shared_ptr<QorvaneController> controller_cell();
void store_controller(std::shared_ptr<QorvaneController> controller);
// Empties both cells, at the end of the main loop while Qt still runs.
void release_cells();

// The callbacks handed to qor_ui_init, in its order.
void on_probes_changed();
void on_upgrades_changed();
void on_nodes_saved();
void on_routing_saving(bool saving);
void on_restart_for_update();

}  // namespace qorvane::app
