// What the status menu's items do, and the operations the delegate calls:
// the refresh that keeps titles and states current, the status line and
// speed title, the language switch, opening the UI module's windows and the
// Edit Subscription URL dialog. GUI thread only; blocking work goes to the
// workers (AppServices::workers), whose results come back on the GUI thread.
#pragma once

#include <optional>
#include <string>

namespace qorvane::app {

struct AppState;

// Runs the action of a menu tag; an unknown tag, or a node tag beyond the
// current node list, does nothing.
void handle_action(AppState& state, int tag);

// Brings titles and states up to date and starts a status poll; while busy
// it only keeps the launch-at-login item disabled.
void refresh(AppState& state);
// The status button's title while the core runs: the speed text, else " On".
void apply_speed_title(AppState& state);
// The status line: proxy on (with the status text), or off.
void set_status_line(AppState& state, bool on);
// Stores the language and rebuilds everything that shows text; nothing when
// it is the current one.
void switch_language(AppState& state, bool english);
// The node management window with the named node, else the node in use.
void open_node_manager(AppState& state, std::optional<std::string> name);
// The routing rules window, or an alert with the reason it cannot open.
void open_routing_rules(AppState& state);
// The Edit Subscription URL dialog: Save & Update, Test Only or Cancel.
void edit_subscription_url(AppState& state);

// What the probe state shows in the menu: the node submenu, the summary
// line, the test-all item and the chain item's check mark.
void probes_changed(AppState& state);

}  // namespace qorvane::app
