// The node-manager command's operations, for the command table and the tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "helper/core_control.h"
#include "model/node_store.h"

namespace qorvane {

// {nodes: [{name, origin}]} for the effective node list.
Result<JsonValue, std::string> node_status(const std::string& home);
// {name, origin, node, config} of the node called name.
Result<JsonValue, std::string> get_node(const std::string& home, const std::string& name);
// {node, config} of pasted node text; touches no file.
Result<JsonValue, std::string> parse_node_command(std::string_view input);
// {name, applied}: the node text saved in place of the node called old_name
// ("" for a new node).
Result<JsonValue, std::string> save_node(const std::string& home, const std::string& old_name,
                                         std::string_view input, const NodeOps& ops);
// {name, origin, applied}.
Result<JsonValue, std::string> delete_node(const std::string& home, const std::string& name,
                                           const NodeOps& ops);

// The node store as a change reads it.
struct NodeStore {
  CustomNodes custom;
  JsonArray subscription;
};

// The transaction of save and delete, under the runtime folder's writer
// lock: the store read and changed by edit, the node files (and the chain
// files the carry-over plans) written after the core checked the new list,
// the running core reloaded, every file put back on a failure. Gives
// `applied`.
Result<bool, std::string> apply_node_change(const std::string& home,
                                            const std::function<Status(NodeStore&)>& edit,
                                            const NodeOps& ops);

}  // namespace qorvane
