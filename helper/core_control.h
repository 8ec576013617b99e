// Core control from the helper: whether the core runs, the service script,
// the core's REST controller (reloads, the loaded node list, the main group's
// choice) and configuration checks with the core before anything is saved.
//
// The transactional commands call the core only through TransactionOps, so
// tests (and the benchmark) can replace any operation.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "model/chain.h"
#include "net/http_client.h"
#include "runtime/controller.h"
#include "runtime/writer_lock.h"

namespace qorvane {

// The program every download of the helper runs (subscriptions, rule data).
inline constexpr const char* kCurlProgram = "/usr/bin/curl";

// Success, or the message (already in the user's language) that ends the command.
using Outcome = Result<void, std::string>;

// A transaction put its files back, but the core did not take the old state again.
extern const TextPair kCoreNotRestoredAfterRollBack;

// Time limits of the operations; the defaults are the product's, tests shorten them.
struct CoreLimits {
  unsigned service_script_seconds = 20;               // run_service_script
  unsigned validate_nodes_seconds = 15;               // validate_nodes: the core's -t run
  unsigned validate_with_core_seconds = 20;           // validate_with_core: the core's -t run
  std::chrono::milliseconds node_list_request{4000};  // wait_for_node_list, per attempt
  std::chrono::milliseconds node_list_pause{200};     // wait_for_node_list, after a failed attempt
  std::chrono::milliseconds reload{12000};            // PUT /configs of both reloads
  std::chrono::milliseconds group_check{5000};        // reload_core: GET /proxies/PROXY
  std::chrono::milliseconds node_list_check{12000};   // reload_run_config: GET of the provider
};

// What reload_run_config reloads: the node list alone, or a run
// configuration that also changed (chain files were written).
enum class ReloadScope { node_list, run_config };

// MIHOMO_API when set and valid UTF-8 (also when empty), else "127.0.0.1:9090".
std::string controller_address();

struct HttpAnswer {
  long status = 0;
  std::string body;  // empty when it could not be read or passed 10 MiB
};

// One request to a controller (the runtime folder's core's or a test
// session's) with the proxy variables of the environment (never for a
// loopback host, so the controller secret never reaches a proxy); every
// status is an answer; a transport failure is "request failed".
Result<HttpAnswer, std::string> ask_controller(const runtime::ControllerRequest& request,
                                               std::chrono::milliseconds timeout);

// home/.mihomo.pid names a live process (pids 1 to 2147483647 only; a
// process of another user counts).
bool core_is_running(const std::string& home);

// bash home/mihomoctl.sh ACTION ("start" or "stop"); its output is not shown.
// held is the writer lock of the change that runs it, if any: the script gets
// the lock's descriptor under the same number, named in
// QORVANE_WRITER_LOCK_FD, and rewrites the run copy under this change's lock
// instead of waiting for it.
Outcome run_service_script(const std::string& home, const std::string& action,
                           const CoreLimits& limits = {},
                           const runtime::WriterLock* held = nullptr);

// Up to three looks at the core's "nodes" provider until it lists exactly
// these names; prints "✓ Core loaded N nodes" on success.
Outcome wait_for_node_list(const std::string& home, const JsonArray& nodes,
                           const CoreLimits& limits = {});

// Reloads config_path and checks that the main group PROXY shows the chain
// state that chain_settings describes.
Outcome reload_core(const std::string& home, const std::string& config_path,
                    const ChainConfig& chain_settings, const CoreLimits& limits = {});

// Reloads home/.run-config.yaml and checks that the "nodes" provider lists
// exactly the names of nodes, in order. The scope says what changed; both
// name the file in the request, since the core refuses an empty body.
Outcome reload_run_config(const std::string& home, const JsonArray& nodes, ReloadScope scope,
                          const CoreLimits& limits = {});

// The core checks a configuration made of nodes alone in a private folder.
Outcome validate_nodes(const std::string& home, const JsonArray& nodes,
                       const CoreLimits& limits = {});
// The same check of the nodes of a node list file's text (node_list_proxies),
// for a caller that writes that text anyway.
Outcome validate_node_list(const std::string& home, std::string_view node_list_text,
                           const CoreLimits& limits = {});

// The core checks a whole configuration text in a private folder that also
// holds copies of the runtime folder's rule data.
Outcome validate_with_core(const std::string& home, const std::string& config_text,
                           const CoreLimits& limits = {});

// TransactionOps: the replaceable core operations handed to the
// transactional commands. Each callable may be called any number of times.

// For every node-manager action.
struct NodeOps {
  // The new effective list as the text of providers/nodes.yaml.
  std::function<Outcome(const std::string& home, std::string_view node_list_text)> validate_nodes;
  std::function<Outcome(const std::string& home, const JsonArray& nodes, ReloadScope scope)>
      reload_run_config;
  std::function<bool(const std::string& home)> core_is_running;
};

// For chain enable and disable.
struct ChainOps {
  std::function<Outcome(const std::string& home, const std::string& config_text)>
      validate_with_core;
  std::function<bool(const std::string& home)> core_is_running;
  std::function<Outcome(const std::string& home, const std::string& config_path,
                        const ChainConfig& chain_settings)>
      reload_core;
};

// A subscription's checked nodes with their node list file text
// (node_list_proxies), which the check wrote and the files reuse.
struct FetchedNodes {
  JsonArray nodes;
  std::string text;
};

// For the subscription command; every callable holds its own copy of home.
struct SubscriptionOps {
  std::string home;
  // The subscription's download and core check; bound by the subscription
  // command, which owns it. Empty in what subscription_operations gives.
  std::function<Result<FetchedNodes, std::string>(const std::string& url)> fetch_subscription;
  // held: the writer lock of the change it runs in (none outside one).
  std::function<Outcome(const std::string& action, const runtime::WriterLock* held)>
      run_service_script;
  std::function<bool()> core_is_running;
  std::function<Outcome(const JsonArray& nodes)> wait_for_node_list;
};

// The default operations of this file, with the given limits.
NodeOps node_operations(const CoreLimits& limits = {});
ChainOps chain_operations(const CoreLimits& limits = {});
SubscriptionOps subscription_operations(const std::string& home, const CoreLimits& limits = {});

}  // namespace qorvane
