/*
 * Drives the core from the helper. It runs the service script, optionally under the caller's
 * writer lock. It talks to the core's REST controller to reload a configuration and then confirm
 * what the core loaded. It also runs the core's -t check on node lists and whole configurations,
 * each written into a fresh temp folder made with home. A reload is always put_configs followed by
 * one confirming GET: the main group's choice for reload_core, and the "nodes" provider's names
 * for reload_run_config. node_operations, chain_operations and subscription_operations copy a
 * CoreLimits into lambdas, which become the callables the transactional commands receive.
 */
#include "helper/core_control.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "helper/command_line.h"
#include "helper/rule_data_source.h"
#include "model/config_file.h"
#include "model/node_store.h"
#include "runtime/core_pid.h"
#include "runtime/files.h"

namespace qorvane {

// Declared extern in the header for the transactional commands; every other text here stays
// private to this file.
const TextPair kCoreNotRestoredAfterRollBack{
    "保存失败，文件已恢复，但内核还原失败，请重新启动代理。",
    "Save failed. The files were restored, but restoring the core failed. Restart the proxy."};

namespace {

// Used when the script timed out or did not exit normally.
const TextPair kServiceFailed{"代理服务操作超时或失败。",
                              "The proxy service operation timed out or failed."};
// Used when the script exited with a nonzero code.
const TextPair kServiceStartFailed{
    "代理服务启动失败，请检查端口占用或当前配置。",
    "The proxy service failed to start. Check for port conflicts or the current config."};
const TextPair kNodeListIncomplete{"内核未能加载完整节点列表。",
                                   "The core did not load the full node list."};
// format_text puts the node count in place of {}.
const TextPair kNodeListLoaded{"✓ 内核已加载 {} 个节点", "✓ Core loaded {} nodes"};
const TextPair kNoChainExit{"内核未采用链式出口。", "The core did not switch to the chain exit."};
const TextPair kStillChained{"内核尚未退出链式代理。", "The core has not left chain proxy mode."};
const TextPair kNodeListNotUpdated{"内核未能加载更新后的节点列表。",
                                   "The core did not load the updated node list."};
const TextPair kCoreMissing{"缺少 mihomo 内核，无法检查节点配置。",
                            "The mihomo core is missing, so the node config cannot be checked."};
const TextPair kNodeCheckFailed{"节点配置检查失败或超时，本次未保存。",
                                "Node config check failed or timed out; nothing was saved."};
const TextPair kNodeCheckRejected{
    "节点配置未通过内核检查，请检查节点协议、端口或认证参数。",
    "The node config failed the core check. Check the protocol, port or credentials."};
const TextPair kChainCheckFailed{"链式配置未通过内核检查，本次未保存。",
                                 "The chain config failed the core check; nothing was saved."};

// Names the writer lock's descriptor that a change hands to the service script.
constexpr char kWriterLockVariable[] = "QORVANE_WRITER_LOCK_FD";

// ask_controller's error for a transport failure; not translated, unlike the TextPair messages.
constexpr char kRequestFailed[] = "request failed";
constexpr char kReloadFailed[] = "reload failed";
// 10 MiB (10 × 1024 × 1024). With Overflow::empty_body, a longer body arrives empty, which
// listed_nodes then reports as not listed.
constexpr size_t kBodyLimit = 10'485'760;

// True only for a normal exit with code 0 that the deadline did not cut short.
bool run_succeeded(const RunOutcome& run) {
  return run.exited && run.code == 0 && !run.timed_out;
}

// A request to the runtime folder's core.
runtime::ControllerRequest core_request(const std::string& method, const std::string& path,
                                        const std::string& secret, runtime::Bearer bearer) {
  runtime::ControllerRequest request;
  request.method = method;
  request.address = controller_address();
  request.path = path;
  request.secret = secret;
  request.bearer = bearer;
  return request;
}

// Reloads and their checks send both headers on every request, the bearer
// header even for an empty secret.
runtime::ControllerRequest reload_request(const std::string& method, const std::string& path,
                                          const std::string& secret) {
  // Bearer::always here, unlike wait_for_node_list's Bearer::when_present, which leaves the header
  // out for an empty secret.
  runtime::ControllerRequest request = core_request(method, path, secret, runtime::Bearer::always);
  request.content_type = runtime::ContentType::always;
  return request;
}

// The core refuses a relative path to reload.
std::string absolute_or_same(const std::string& path) {
  // If absolute_path fails, the path goes out unchanged.
  return absolute_path(path).value_or(path);
}

// The reload body, for example {"path":"/home/u/.run-config.yaml"}; json_string handles the
// escaping.
std::string path_body(const std::string& path) {
  JsonValue body = JsonValue::object();
  body.set("path", json_string(path));
  return to_json_text(body);
}

// PUT /configs?force=true naming the file to load.
Outcome put_configs(const std::string& path, const std::string& secret, const CoreLimits& limits) {
  // A transport failure passes on "request failed"; a status outside 200–299 becomes "reload
  // failed".
  runtime::ControllerRequest request = reload_request("PUT", "/configs?force=true", secret);
  request.json_body = path_body(path);
  auto answer = ask_controller(request, limits.reload);
  if (!answer) return fail(std::move(answer).error());
  if (answer->status < 200 || answer->status > 299) return fail(kReloadFailed);
  return {};
}

// The core's answer about a provider: the array under `proxies`.
struct ListedNodes {
  bool listed = false;             // the body is JSON with such an array
  size_t entries = 0;              // its length
  std::vector<std::string> names;  // the text names of its entries, in order
};

// A body that is not JSON, or that has no proxies array, gives listed false, 0 entries and no
// names. An entry without a string name is counted in entries but adds no name, so the size check
// in wait_for_node_list rejects such a list.
ListedNodes listed_nodes(const std::string& body) {
  ListedNodes listed;
  auto parsed = parse_json(body);
  const JsonValue* proxies = parsed ? parsed->get("proxies") : nullptr;
  if (proxies == nullptr || !proxies->is_array()) return listed;
  listed.listed = true;
  listed.entries = proxies->size();
  for (const JsonValue& entry : proxies->as_array())
    if (const std::string* name = entry.get_string("name")) listed.names.push_back(*name);
  return listed;
}

// The "nodes" provider that both node-list checks query.
constexpr char kNodeListPath[] = "/providers/proxies/nodes";

}  // namespace

std::string controller_address() {
  return runtime::helper_controller_address();
}

Result<HttpAnswer, std::string> ask_controller(const runtime::ControllerRequest& request,
                                               std::chrono::milliseconds timeout) {
  // Every HTTP status counts as an answer here; only a failed transport becomes an error.
  net::HttpOptions options;
  options.total_timeout = timeout;
  options.proxy = net::ProxyMode::environment;
  options.max_body = kBodyLimit;
  options.overflow = net::Overflow::empty_body;
  auto response = runtime::controller_request(request, options);
  if (!response) return fail(kRequestFailed);
  return HttpAnswer{response->status, std::move(response->body)};
}

bool core_is_running(const std::string& home) {
  return runtime::core_is_running(home);
}

Outcome run_service_script(const std::string& home, const std::string& action,
                           const CoreLimits& limits, const runtime::WriterLock* held) {
  ProcessOptions options;
  options.deadline = std::chrono::seconds(limits.service_script_seconds);
  // An flock through the lock's own open file is this change's lock: the
  // script's takes it at once. A number in our own environment is no lock of
  // ours and is not passed on.
  if (held != nullptr) {
    options.passed_descriptor = held->fd();
    options.environment.emplace_back(kWriterLockVariable, std::to_string(held->fd()));
  } else {
    options.environment.emplace_back(kWriterLockVariable, std::nullopt);
  }
  RunOutcome run =
      run_process("/bin/bash", {join_path(home, runtime::kServiceScript), action}, options);
  // A script killed by a signal counts as a failure, the same as a timeout.
  if (run.timed_out || !run.exited) return fail(pick_text(kServiceFailed));
  if (run.code != 0) return fail(pick_text(kServiceStartFailed));
  return {};
}

Outcome wait_for_node_list(const std::string& home, const JsonArray& nodes,
                           const CoreLimits& limits) {
  // A set, so the order is not checked here. Duplicate names collapse: for nodes a, a, b the set
  // is {a, b}, and a core listing a, a, b still passes because its entry count of 3 also matches.
  std::set<std::string> expected;
  for (const JsonValue& node : nodes) expected.insert(node_name(node));
  const runtime::ControllerRequest request =
      core_request("GET", kNodeListPath, read_api_secret(home), runtime::Bearer::when_present);

  // Sleeps after every failed attempt, the last one included. With the defaults, the worst case is
  // 3 × (4000 + 200) ms = 12.6 s.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto answer = ask_controller(request, limits.node_list_request);
    // A failed request is treated like an answer that lists nothing, so it uses up an attempt.
    ListedNodes listed = answer ? listed_nodes(answer->body) : ListedNodes{};
    if (listed.listed && listed.entries == nodes.size() &&
        std::set<std::string>(listed.names.begin(), listed.names.end()) == expected) {
      write_out(format_text(pick_text(kNodeListLoaded), {std::to_string(nodes.size())}) + "\n");
      return {};
    }
    std::this_thread::sleep_for(limits.node_list_pause);
  }
  return fail(pick_text(kNodeListIncomplete));
}

Outcome reload_core(const std::string& home, const std::string& config_path,
                    const ChainConfig& chain_settings, const CoreLimits& limits) {
  // Read once, and used for both the reload and the group check.
  const std::string secret = read_api_secret(home);
  Outcome reloaded = put_configs(absolute_or_same(config_path), secret, limits);
  if (!reloaded) return reloaded;

  auto answer = ask_controller(reload_request("GET", "/proxies/PROXY", secret), limits.group_check);
  if (!answer) return fail(std::move(answer).error());
  // Stays empty when the body is unparsable or has no string "now". That fails a chain-enabled
  // check but passes a disabled one.
  std::optional<std::string> now;
  if (auto parsed = parse_json(answer->body))
    if (const std::string* text = parsed->get_string("now")) now = *text;

  // With the chain on, PROXY must point at the chain exit; with it off, PROXY must not.
  if (chain_enabled(chain_settings)) {
    if (now != kChainExitName) return fail(pick_text(kNoChainExit));
  } else if (now == kChainExitName) {
    return fail(pick_text(kStillChained));
  }
  return {};
}

Outcome reload_run_config(const std::string& home, const JsonArray& nodes, ReloadScope scope,
                          const CoreLimits& limits) {
  // Both scopes name the run configuration: the core refuses an empty body,
  // and the node list comes with the file's provider either way.
  (void)scope;
  const std::string secret = read_api_secret(home);
  Outcome reloaded =
      put_configs(absolute_or_same(join_path(home, runtime::kRunConfigFile)), secret, limits);
  if (!reloaded) return reloaded;

  // A single attempt with node_list_check, unlike wait_for_node_list's three.
  auto answer =
      ask_controller(reload_request("GET", kNodeListPath, secret), limits.node_list_check);
  if (!answer) return fail(std::move(answer).error());
  std::vector<std::string> loaded = listed_nodes(answer->body).names;
  std::vector<std::string> expected;
  expected.reserve(nodes.size());
  for (const JsonValue& node : nodes) expected.push_back(node_name(node));
  // A vector compare, so order and duplicates matter: expected [a, b] against loaded [b, a] fails.
  // An unreadable body gives no names, which passes only when nodes is empty.
  if (loaded != expected) return fail(pick_text(kNodeListNotUpdated));
  return {};
}

namespace {

// The configuration a node check runs, around the node list file's text: no
// listener, no DNS and one rule, as emit_yaml writes them.
constexpr std::string_view kNodeCheckHead =
    "mixed-port: 0\nmode: \"rule\"\nallow-lan: false\ndns:\n  enable: false\n";
// The only rule sends everything DIRECT, so the check needs no rule data.
constexpr std::string_view kNodeCheckTail = "rules: [\"MATCH,DIRECT\"]\n";

// The core's -t run on the check text, in a private folder.
Outcome check_node_text(const std::string& home, const std::string& core, std::string_view text,
                        const CoreLimits& limits) {
  // Each check gets its own folder, so parallel checks do not share files.
  auto folder = make_temp_folder(runtime::kNodeValidatePrefix, home);
  if (!folder) return fail(folder.error());
  std::string file = folder->join("validate.yaml");
  if (!write_file_atomic(file, text)) return fail(pick_text(kWriteConfigFailed));

  // -t only tests the file; -d makes the temp folder the core's home, and -f names the file.
  RunOutcome run = run_with_deadline(core, {"-t", "-d", folder->path(), "-f", file},
                                     limits.validate_nodes_seconds);
  if (run.timed_out || !run.exited) return fail(pick_text(kNodeCheckFailed));
  if (run.code != 0) return fail(pick_text(kNodeCheckRejected));
  return {};
}

}  // namespace

// Turns nodes into node list text with node_list_proxies, then runs the same check as
// validate_node_list.
Outcome validate_nodes(const std::string& home, const JsonArray& nodes, const CoreLimits& limits) {
  return validate_node_list(home, node_list_proxies(nodes), limits);
}

Outcome validate_node_list(const std::string& home, std::string_view node_list_text,
                           const CoreLimits& limits) {
  std::string core = join_path(home, runtime::kCoreProgram);
  // Fails before any folder is made or text is built.
  if (!is_regular_file(core)) return fail(pick_text(kCoreMissing));
  std::string text;
  // Reserves the exact final size: head, then the caller's list, then tail.
  text.reserve(kNodeCheckHead.size() + node_list_text.size() + kNodeCheckTail.size());
  text.append(kNodeCheckHead).append(node_list_text).append(kNodeCheckTail);
  return check_node_text(home, core, text, limits);
}

Outcome validate_with_core(const std::string& home, const std::string& config_text,
                           const CoreLimits& limits) {
  auto folder = make_temp_folder(runtime::kChainValidatePrefix, home);
  if (!folder) return fail(folder.error());
  // Without the runtime folder's rule data a real core would download it (or
  // fail offline) for GEOIP and GEOSITE rules. Copies, not links: a core
  // that rewrites rule data it dislikes must not reach the installed files.
  for (std::string_view name : runtime::kRuleDataNames) {
    std::string installed = join_path(home, name);
    // Rule data that is not installed is skipped, not treated as an error.
    if (!is_regular_file(installed)) continue;
    // kRuleFileCeiling caps each copy. Any failed copy ends the check with the write-config
    // message.
    if (!copy_file(installed, folder->join(name), kRuleFileCeiling))
      return fail(pick_text(kWriteConfigFailed));
  }
  std::string file = folder->join(runtime::kConfigFile);
  if (!write_file_atomic(file, config_text)) return fail(pick_text(kWriteConfigFailed));

  RunOutcome run = run_with_deadline(join_path(home, runtime::kCoreProgram),
                                     {"-t", "-d", folder->path(), "-f", file},
                                     limits.validate_with_core_seconds);
  // A timeout, a signal or a rejection all give the same message here, unlike check_node_text,
  // which tells them apart.
  if (!run_succeeded(run)) return fail(pick_text(kChainCheckFailed));
  return {};
}

// The lambdas capture limits by value, so the returned ops do not depend on the caller's
// CoreLimits; home comes with each call.
NodeOps node_operations(const CoreLimits& limits) {
  NodeOps ops;
  ops.validate_nodes = [limits](const std::string& home, std::string_view node_list_text) {
    return validate_node_list(home, node_list_text, limits);
  };
  ops.reload_run_config = [limits](const std::string& home, const JsonArray& nodes,
                                   ReloadScope scope) {
    return reload_run_config(home, nodes, scope, limits);
  };
  ops.core_is_running = [](const std::string& home) { return core_is_running(home); };
  return ops;
}

ChainOps chain_operations(const CoreLimits& limits) {
  ChainOps ops;
  ops.validate_with_core = [limits](const std::string& home, const std::string& config_text) {
    return validate_with_core(home, config_text, limits);
  };
  ops.core_is_running = [](const std::string& home) { return core_is_running(home); };
  ops.reload_core = [limits](const std::string& home, const std::string& config_path,
                             const ChainConfig& chain_settings) {
    return reload_core(home, config_path, chain_settings, limits);
  };
  return ops;
}

// home and limits are captured by value in each lambda. fetch_subscription is left empty for the
// subscription command to bind.
SubscriptionOps subscription_operations(const std::string& home, const CoreLimits& limits) {
  SubscriptionOps ops;
  ops.home = home;
  ops.run_service_script = [home, limits](const std::string& action,
                                          const runtime::WriterLock* held) {
    return run_service_script(home, action, limits, held);
  };
  ops.core_is_running = [home] { return core_is_running(home); };
  ops.wait_for_node_list = [home, limits](const JsonArray& nodes) {
    return wait_for_node_list(home, nodes, limits);
  };
  return ops;
}

}  // namespace qorvane
