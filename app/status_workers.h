// The workers that feed the menu with the running proxy's state and carry
// out node choices: the status poll (core, node in use and its delay, exit
// IP through the proxy, system proxy, the provider's nodes), the traffic
// sample behind the speed display, automatic and manual node selection,
// the exit verification and the core's version. Each blocks, touches no
// application state and returns its one record; what a handler makes of a
// record is here too, as plain functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/system.h"
#include "app/worker_env.h"
#include "base/json.h"

namespace qorvane::app {

// One status poll, made by status_poll_worker for on_status.
struct StatusReport {
  std::vector<std::string> provider_names;  // "nodes" provider, answer order
  std::optional<std::string> exit_ip;       // none when the lookup failed or gave no 2xx text
  std::optional<std::string> now_node;      // PROXY's "now"; "-" when the answer has none
  std::optional<std::string> fixed_node;    // PROXY's pinned node; none when nothing is pinned
  int64_t delay_ms = 0;                     // of the node in use; 0 when unknown
  bool running = false;                     // core_running at the start of the poll
  bool system_proxy = false;

  bool operator==(const StatusReport&) const = default;
};

StatusReport status_poll_worker(const WorkerEnv& env);

// The exit-IP answer as shown: trimmed, lines joined with " / ".
std::string exit_ip_text(std::string_view body);
// The delay of the last "history" entry of a proxy's answer; 0 when there
// is none, or it is no integer of the signed 64-bit range.
int64_t last_history_delay(const JsonValue& proxy);
// A node name as one path segment: ASCII letters and digits kept, every
// other byte as %XX.
std::string escape_node_name(std::string_view name);

// What a probe row tells the status line about a node.
struct NodeLabel {
  std::string name;
  std::string title;
  std::optional<int64_t> delay;
};

// What on_status writes into the application state and the menu.
struct StatusView {
  std::vector<std::string> poll_names;
  std::optional<std::string> current_node;
  std::optional<std::string> auto_node;
  std::optional<std::string> status_text;
  uint32_t exit_ip_failures = 0;
  std::string exit_ip_title;
  std::string system_proxy_title;
  bool system_proxy_checked = false;

  bool operator==(const StatusView&) const = default;
};

// The view of a report, given the probe rows and the count of polls before
// it without an exit IP; texts in the current language.
StatusView status_view(const StatusReport& report, const std::vector<NodeLabel>& rows,
                       uint32_t exit_ip_failures);

// The core's byte totals since its start and when they were read.
struct TrafficSample {
  int64_t download_total = 0;
  int64_t upload_total = 0;
  std::chrono::steady_clock::time_point taken_at;
};

// "/connections"; none when the totals could not be read.
std::optional<TrafficSample> traffic_sample_worker(const WorkerEnv& env);

// Seconds between two samples are counted as at least this.
inline constexpr double kSampleFloorSeconds = 0.5;

struct TrafficRates {
  double down = 0;  // bytes per second
  double up = 0;
};

// The rates from the previous sample (none before a first one), or none
// when a total went down (the core restarted).
std::optional<TrafficRates> traffic_rates(const std::optional<TrafficSample>& previous,
                                          const TrafficSample& sample);

// DELETE "/proxies/PROXY": PROXY chooses by itself again. Failures ignored.
void auto_select_worker(const WorkerEnv& env);
// mihomoctl.sh use PROXY node, then use 手动选择 node. Failures ignored.
void select_node_worker(const WorkerEnv& env, const std::string& node);
// verify_node.sh 7890 127.0.0.1:9090 "" 手动选择: the script reads the
// secret beside itself, so it never stands on a command line.
CommandOutput verify_node_worker(const WorkerEnv& env);

// The core's version as core_version_worker found it.
struct CoreVersion {
  enum class Kind { found, not_installed, timed_out, unreadable };
  Kind kind = Kind::unreadable;
  std::string word;  // "v1.19.0" when found

  bool operator==(const CoreVersion&) const = default;
};

// The first word of a "-v" output that is "v" and a digit and more.
std::optional<std::string> version_word(std::string_view output);
CoreVersion core_version_worker(const WorkerEnv& env);
// "mihomo v1.19.0", "not installed", "timed out" or "unreadable".
std::string core_version_text(const CoreVersion& version);

// "App version: {} (build {})", "unknown" for a missing value.
std::string about_header(const std::optional<std::string>& version,
                         const std::optional<std::string>& build);
// The About alert's informative text: header, core version, and what the
// upgrade center offers.
std::string about_text(const std::string& header, const CoreVersion& version,
                       const std::optional<std::string>& app_version, bool has_updates);
// The About alert's second button.
std::string about_second_button(bool has_updates);

// The alert after verification: its output whatever the status.
std::string node_verification_title();

}  // namespace qorvane::app
