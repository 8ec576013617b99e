// The menu actions that run scripts or talk to the core, and the completion
// handlers their workers post to. An action sets the busy flag and a
// progress title where it owns the status button and starts its worker
// (AppServices::workers); the handler, on the GUI thread, clears the flag,
// refreshes and shows the outcome. The status poll's, the speed sample's and
// About's handlers leave the flag alone and do not refresh: a refresh starts
// a poll, so a poll's handler that refreshed would loop.
#pragma once

#include <string>

#include "app/service_workers.h"
#include "app/status_workers.h"
#include "app/worker_env.h"

namespace qorvane::app {

struct AppState;
struct WorkerStarts;

// The real starts: each worker on its own detached thread over env, its
// result handed to its handler with the application state of the moment
// (dropped when there is none).
WorkerStarts worker_starts(WorkerEnv env);

// The actions of the menu's tags.
void toggle_proxy(AppState& state);            // Enable Proxy / Disable Proxy
void update_subscription(AppState& state);     // Update Subscription & Restart
void toggle_system_proxy(AppState& state);     // System Proxy
void toggle_tun(AppState& state);              // TUN Mode (All Traffic)
void toggle_launch_at_login(AppState& state);  // Launch at Login
void verify_exit_ip(AppState& state);          // Verify Exit IP…
void open_terminal(AppState& state);           // Open Terminal (Proxy Set)
void view_log(AppState& state);                // View Log
void open_config_folder(AppState& state);      // Open Config Folder
void about(AppState& state);                   // About Qorvane…
void auto_select(AppState& state);             // Auto (fastest)
void show_login_approval_alert(AppState& state);

// Completion handlers (GUI thread).
void on_proxy_toggled(AppState& state, const ProxyToggleResult& result);
void on_system_proxy_set(AppState& state, const CommandOutput& output);
void on_tun_toggled(AppState& state, const CommandOutput& output);
void on_subscription_result(AppState& state, const CommandOutput& output);
void on_subscription_url_result(AppState& state, const SubscriptionUrlResult& result);
void on_login_set(AppState& state, const LoginResult& result);
void on_status(AppState& state, const StatusReport& report);
void on_speed_sample(AppState& state, const TrafficSample& sample);
void on_node_choice_done(AppState& state);
void on_node_verified(AppState& state, const CommandOutput& output);
void show_about(AppState& state, const std::string& header, const CoreVersion& version);

}  // namespace qorvane::app
