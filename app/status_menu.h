// The main program's one UI state record and the status menu built from it:
// the menu and its node submenu, the status glyph and title, the speed text
// and its timer, the upgrade badge, the one-button alert. GUI thread only;
// workers never touch AppState, their results arrive on the GUI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "app/menu.h"

class QTimer;

namespace qorvane::desktop {
class AlertPresenter;
class StatusSurface;
}  // namespace qorvane::desktop

namespace qorvane::app {

class MenuView;
class QorvaneController;

// The live items kept so later operations can retitle them.
struct MenuItems {
  MenuItemPtr status_line;
  MenuItemPtr proxy_item;
  MenuItemPtr select_node_item;
  MenuItemPtr nodes_header;
  MenuItemPtr test_all_item;
  MenuItemPtr probe_summary_item;
  MenuItemPtr chain_item;
  MenuItemPtr upgrade_item;
  MenuItemPtr system_proxy_item;
  MenuItemPtr tun_item;
  MenuItemPtr login_item;
  MenuItemPtr speed_item;
  MenuItemPtr exit_ip_item;
};

// The previous traffic sample: the core's byte totals and when they were read.
struct LastSample {
  int64_t download = 0;
  int64_t upload = 0;
  std::optional<std::chrono::steady_clock::time_point> taken_at;
};

// Drawn state of the glyph and the badge; unset makes the next call draw.
enum class Drawn { off = 0, on = 1, unset = 2 };

// The menu's tags: 1 to 20 for fixed items, 900 and 901 for the languages,
// 10000 + i for node i of the node submenu.
namespace tag {
inline constexpr int proxy = 1, node_manager = 2, edit_subscription = 3, update_subscription = 4,
                     system_proxy = 5, routing = 6, chain = 7, tun = 8, login = 9, speed = 10,
                     node_speed = 11, verify = 12, terminal = 13, log = 14, config_folder = 15,
                     upgrade_center = 16, about = 17, quit = 18, test_all = 19, auto_select = 20,
                     chinese = 900, english = 901, first_node = 10000;
}

struct AppState {
  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::shared_ptr<QorvaneController> controller;  // target of every action
  MenuPtr menu;                                   // the status item's menu
  MenuPtr node_menu;                              // "Select Node"; refilled in place
  // The status item and the menu it shows; none in the menu-structure mode.
  std::unique_ptr<desktop::StatusSurface> status_item;
  std::unique_ptr<MenuView> menu_view;
  std::optional<MenuItems> menu_items;
  std::vector<std::string> node_names;  // the item of tag 10000 + i stands for node_names[i]
  std::optional<std::string> status_text;
  std::vector<std::string> poll_names;      // the last status poll's nodes
  std::optional<std::string> current_node;  // pinned in the core's PROXY group
  std::optional<std::string> auto_node;     // PROXY's choice while nothing is pinned
  std::unique_ptr<QTimer> speed_timer;
  LastSample last_sample;
  std::optional<std::string> speed_text;
  bool badge_view = false;                      // the update dot was set up at launch
  std::vector<std::unique_ptr<QTimer>> timers;  // refresh and upgrade checks
  uint32_t exit_ip_failures = 0;
  bool busy = false;  // an action or a routing save owns the status button
  Drawn icon_state = Drawn::unset;
  Drawn badge_state = Drawn::unset;
  bool quitting_for_update = false;
};

// A new state whose two menus are empty.
std::shared_ptr<AppState> new_app_state(std::shared_ptr<QorvaneController> controller);

// Rebuilds the menu and its live items, then the node submenu.
void build_menu(AppState& state);
// Refills the node submenu from the probe rows (else the polled names).
void rebuild_node_menu(AppState& state);
// Choosing a node: the speed test window while the core is stopped, the
// chain window while chain proxy is on, else the node is pinned.
void select_node(AppState& state, const std::string& name);

// The glyph when it changed.
void set_status_icon(AppState& state, bool on);
// The status button's title; nothing without a status item.
void set_button_title(AppState& state, const std::string& title);

// " ↓{}↑{}" of the download and upload rates.
std::string speed_title(double down, double up);
// A rate in bytes per second: "123K", "1.2M", "100M", padded to five characters.
std::string format_rate(double rate);
std::string probe_summary_title(int64_t minutes, bool checking);

// Starts the 1 s speed timer while the core runs and the speed display is
// on; stops it (and clears the speed text) otherwise.
void set_speed_timer(AppState& state, bool running);
// The user default QorvaneSpeedMonitor, false when unset; and setting it.
bool speed_monitor_enabled();
void set_speed_monitor_enabled(bool enabled);

// Badge, upgrade item and button tool tip when the upgrade state changed.
void update_upgrade_badge(AppState& state);

// The modal alert with one button "OK" (the last 2500 characters of text).
void show_alert(desktop::AlertPresenter& alerts, const std::string& message,
                const std::string& text);
void show_alert(AppState& state, const std::string& message, const std::string& text);

// A string value of the running bundle's Info.plist.
std::optional<std::string> info_string(const std::string& key);

// The probe row's symbol by indicator: name and colour.
MenuSymbol indicator_symbol(const std::string& indicator, const std::string& description);

}  // namespace qorvane::app
