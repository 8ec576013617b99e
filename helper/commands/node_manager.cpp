// node-manager status|get|parse|save|delete
#include "helper/commands/node_manager.h"

#include <vector>

#include "base/text.h"
#include "helper/chain_carry_over.h"
#include "helper/commands.h"
#include "helper/runtime_change.h"
#include "model/config_file.h"
#include "model/node.h"
#include "model/yaml.h"
#include "runtime/files.h"

namespace qorvane {

namespace {

// Printed as the error frame for any unknown action.
const char kUsage[] = "usage: qorvane-helper node-manager status|get|parse|save|delete";
// The {} takes the first name that merge_node_lists dropped.
const TextPair kDuplicateName{"节点名称「{}」已存在，请换一个名称。",
                              "A node named \"{}\" already exists. Choose another name."};
const TextPair kRolledBack{
    "节点修改未生效，已恢复原配置。",
    "The node change did not take effect; the previous config was restored."};

// The node as YAML text, as the node form shows it.
std::string node_config_text(const JsonValue& node) {
  return emit_yaml(node, 0) + "\n";
}

// Both lists must load: custom nodes fail with their error's message, subscription nodes with
// their error as it is.
Result<NodeStore, std::string> load_store(const std::string& home) {
  auto custom = load_custom_nodes(home);
  if (!custom) return fail(std::move(custom).error().message);
  auto subscription = load_subscription_nodes(home);
  if (!subscription) return fail(std::move(subscription).error());
  return NodeStore{std::move(custom).value(), std::move(subscription).value()};
}

}  // namespace

// Lists the merged nodes in merge order, each with the origin looked up by its name in the map.
Result<JsonValue, std::string> node_status(const std::string& home) {
  auto store = load_store(home);
  if (!store) return fail(std::move(store).error());
  MergedNodes merged = merge_node_lists(store->subscription, store->custom);
  auto origins = find_node_origins(store->custom, store->subscription);
  JsonValue list = JsonValue::array();
  for (const JsonValue& node : merged.nodes) {
    std::string name = node_name(node);
    // Every node of the merged list has an origin; the search only names the failure.
    auto found = origins.find(name);
    if (found == origins.end())
      return fail(find_node_origin(store->custom, store->subscription, name).error());
    JsonValue entry = JsonValue::object();
    entry.set("name", json_string(std::move(name)));
    entry.set("origin", json_string(found->second.origin));
    list.push_back(std::move(entry));
  }
  JsonValue result = JsonValue::object();
  result.set("nodes", std::move(list));
  return result;
}

// The origin lookup runs first, so an unknown name fails before the merge; node is then the first
// merged entry with that name, and stays an empty object if none matches.
Result<JsonValue, std::string> get_node(const std::string& home, const std::string& name) {
  auto store = load_store(home);
  if (!store) return fail(std::move(store).error());
  auto origin = find_node_origin(store->custom, store->subscription, name);
  if (!origin) return fail(std::move(origin).error());
  MergedNodes merged = merge_node_lists(store->subscription, store->custom);
  JsonValue node = JsonValue::object();
  for (const JsonValue& candidate : merged.nodes) {
    if (node_name(candidate) != name) continue;
    node = candidate;
    break;
  }
  JsonValue result = JsonValue::object();
  result.set("name", json_string(name));
  result.set("origin", json_string(std::move(origin->origin)));
  result.set("node", node);
  result.set("config", json_string(node_config_text(node)));
  return result;
}

// Parses with false as the second argument, where save passes true; no store is loaded.
Result<JsonValue, std::string> parse_node_command(std::string_view input) {
  auto node = parse_node_text(input, false);
  if (!node) return fail(std::move(node).error());
  // Empty input gives a node without keys, shown as an empty config.
  std::string config = node->size() == 0 ? std::string() : node_config_text(*node);
  JsonValue result = JsonValue::object();
  result.set("node", std::move(node).value());
  result.set("config", json_string(std::move(config)));
  return result;
}

// store, merged, running and scope are shared by reference between compute, after_writes and
// rolled_back; scope starts at node_list.
Result<bool, std::string> apply_node_change(const std::string& home,
                                            const std::function<Status(NodeStore&)>& edit,
                                            const NodeOps& ops) {
  NodeStore store;
  MergedNodes merged;
  bool running = false;
  ReloadScope scope = ReloadScope::node_list;

  runtime::ChangeSteps steps;
  steps.name = "node-manager";
  steps.compute = [&](runtime::FileTransaction& change) -> Status {
    auto loaded = load_store(home);
    if (!loaded) return fail(std::move(loaded).error());
    store = std::move(loaded).value();
    // edit works on the store freshly loaded inside the transaction; its failure is returned
    // unchanged and nothing is planned.
    Status edited = edit(store);
    if (!edited) return edited;
    merged = merge_node_lists(store.subscription, store.custom);
    // Any name the merge dropped as a duplicate refuses the whole change, naming only the first,
    // e.g. dropped ["A", "B"] reports "A".
    if (!merged.dropped.empty())
      return fail(format_text(pick_text(kDuplicateName), {merged.dropped.front()}));
    // Written once: the core checks the text that providers/nodes.yaml gets.
    std::string effective_text = node_list_proxies(merged.nodes);
    Outcome checked = ops.validate_nodes(home, effective_text);
    if (!checked) return fail(std::move(checked).error());

    // The chain carry-over plans chain file rewrites for the new merged list; its failure aborts
    // the change.
    auto chain_plan = reapply_chain(home, merged.nodes);
    if (!chain_plan) return fail(std::move(chain_plan).error());
    FilePlan plan = std::move(chain_plan).value();
    // An empty chain plan reloads only the node list; any planned chain file means the run config
    // is reloaded.
    scope = plan.empty() ? ReloadScope::node_list : ReloadScope::run_config;
    // The three node files are set after the chain plan, so for any path the two share, these
    // entries win.
    plan[join_path(home, runtime::kSubscriptionNodesFile)] = node_list_proxies(store.subscription);
    plan[join_path(home, runtime::kEffectiveNodesFile)] = std::move(effective_text);
    plan[join_path(home, runtime::kCustomNodesFile)] = custom_nodes_text(store.custom);

    // running is sampled inside compute, before any write; after_writes and rolled_back both
    // depend on it.
    running = ops.core_is_running(home);
    // A stopped core reads config.yaml anew when it starts.
    if (!running) plan.erase(join_path(home, runtime::kRunConfigFile));
    for (auto& [path, content] : plan) change.write(path, std::move(content));
    return {};
  };
  // Only a running core is reloaded, with the merged list and the scope chosen in compute; a
  // failure here rolls the files back.
  steps.after_writes = [&]() -> Status {
    if (!running) return {};
    return ops.reload_run_config(home, merged.nodes, scope);
  };
  // The cause is not shown, only whether the old state is back.
  steps.rolled_back = [&](const runtime::ChangeEnd& end) -> std::string {
    if (end.step == runtime::ChangeStep::begin) return pick_text(kWriteConfigFailed);
    if (!end.report.complete()) return pick_text(kRestoreConfigFailed);
    // With a stopped core, the restored files are enough.
    if (!running) return pick_text(kRolledBack);
    // The custom nodes are reread from the restored files; if that read fails, an empty custom
    // list is used, and the core is reloaded under the same scope.
    auto restored = load_custom_nodes(home);
    MergedNodes previous =
        merge_node_lists(store.subscription, restored ? *restored : CustomNodes{});
    if (!ops.reload_run_config(home, previous.nodes, scope))
      return pick_text(kCoreNotRestoredAfterRollBack);
    return pick_text(kRolledBack);
  };
  Status done = run_helper_change(home, steps);
  if (!done) return fail(std::move(done).error());
  // Whether the core was running when the files were planned, which save and delete report as
  // applied.
  return running;
}

// name is taken from the parsed node inside the transaction, so a rename reports the new name
// rather than old_name.
Result<JsonValue, std::string> save_node(const std::string& home, const std::string& old_name,
                                         std::string_view input, const NodeOps& ops) {
  std::string name;
  auto applied = apply_node_change(
      home,
      [&](NodeStore& store) -> Status {
        auto node = parse_node_text(input, true);
        if (!node) return fail(std::move(node).error());
        auto recorded = record_saved_node(store.custom, store.subscription, old_name, *node);
        if (!recorded) return fail(std::move(recorded).error());
        name = node_name(*node);
        return {};
      },
      ops);
  if (!applied) return fail(std::move(applied).error());
  JsonValue result = JsonValue::object();
  result.set("name", json_string(std::move(name)));
  result.set("applied", JsonValue::boolean(*applied));
  return result;
}

// origin is what forget_node returns for the removed node, captured inside the transaction and
// reported along with applied.
Result<JsonValue, std::string> delete_node(const std::string& home, const std::string& name,
                                           const NodeOps& ops) {
  std::string origin;
  auto applied = apply_node_change(
      home,
      [&](NodeStore& store) -> Status {
        auto forgotten = forget_node(store.custom, store.subscription, name);
        if (!forgotten) return fail(std::move(forgotten).error());
        origin = std::move(forgotten).value();
        return {};
      },
      ops);
  if (!applied) return fail(std::move(applied).error());
  JsonValue result = JsonValue::object();
  result.set("name", json_string(name));
  result.set("origin", json_string(std::move(origin)));
  result.set("applied", JsonValue::boolean(*applied));
  return result;
}

// --name defaults to an empty string; parse and save read all of standard input first, and a
// failed read exits 1 before any work.
int run_node_manager(const CommandLine& line) {
  std::string action = line.action();
  if (action != "status" && action != "get" && action != "parse" && action != "save" &&
      action != "delete")
    return print_frame(error_frame(kUsage), 1);
  std::string home = resolve_home(line);
  const std::string* given = line.value("--name");
  std::string name = given != nullptr ? *given : std::string();
  // Starts as a failure with an empty message; every branch below replaces it.
  Result<JsonValue, std::string> result = fail(std::string());
  if (action == "status") {
    result = node_status(home);
  } else if (action == "get") {
    result = get_node(home, name);
  } else if (action == "parse" || action == "save") {
    auto input = read_standard_input();
    if (!input) return print_frame(error_frame(input.error()), 1);
    result = action == "parse" ? parse_node_command(*input) : save_node(home, name, *input, node_operations());
  } else {
    result = delete_node(home, name, node_operations());
  }
  if (!result) return print_frame(error_frame(result.error()), 1);
  return print_frame(*result, 0);
}

}  // namespace qorvane
