// The node store: the subscription's nodes, the user's own nodes and edits
// (custom-nodes.json), and the effective list the core loads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "model/node.h"

namespace qorvane {

// The user's side: own nodes in creation order, and subscription node name
// to the user's version of that node.
struct CustomNodes {
  JsonArray added;
  JsonObject edited;
};

struct MergedNodes {
  JsonArray nodes;                   // the effective list
  std::vector<std::string> dropped;  // names already taken, in the order met
  size_t edits = 0;                  // subscription nodes replaced by their edit
};

struct NodeOrigin {
  std::string origin;  // "added", "subscription" or "edited"
  std::string key;     // the name in added, or the subscription node's own name
};

// A node's name; a missing or non-text name counts as "".
std::string node_name(const JsonValue& node);

// A failed read of custom-nodes.json: the message in the current language,
// and whether the file stands there but cannot be read (rather than holding
// something that is not YAML or JSON).
struct NodeStoreError {
  std::string message;
  bool unreadable = false;
};

// No custom-nodes.json means no custom nodes; one that stands there but
// cannot be read (not a regular file, over 64 MiB, no permission) fails as
// unreadable, so no writer ever writes the store or the node lists anew
// without the user's nodes.
Result<CustomNodes, NodeStoreError> load_custom_nodes(const std::string& home);
// The first provider file that stands there, read; a missing one is passed
// over, one that cannot be read fails.
Result<JsonArray, std::string> load_subscription_nodes(const std::string& home);
MergedNodes merge_node_lists(const JsonArray& subscription, const CustomNodes& custom);
Result<NodeOrigin, std::string> find_node_origin(const CustomNodes& custom,
                                                 const JsonArray& subscription,
                                                 const std::string& name);
// What find_node_origin gives for every name it can find, in one pass (a
// whole list's origins without a search per node).
std::unordered_map<std::string, NodeOrigin, KeyedStringHash> find_node_origins(
    const CustomNodes& custom, const JsonArray& subscription);
// Refuses an edit whose key (the subscription node's name) would be too
// long for custom-nodes.json to be read back; custom is then unchanged.
Result<void, std::string> record_saved_node(CustomNodes& custom, const JsonArray& subscription,
                                            const std::string& old_name, const ProxyNode& node);
// Gives the origin the deleted node had.
Result<std::string, std::string> forget_node(CustomNodes& custom, const JsonArray& subscription,
                                             const std::string& name);
// The node list file text: {proxies: nodes} as YAML plus a line feed.
std::string node_list_proxies(const JsonArray& nodes);
// node_list_proxies of first's nodes followed by more, from first's text:
// only more is written out, so a long list is not written twice.
std::string extend_node_list_proxies(std::string_view first_text, const JsonArray& more);
// custom-nodes.json: compact JSON {"added":[...],"edited":{...}}, no line feed.
std::string custom_nodes_text(const CustomNodes& custom);

}  // namespace qorvane
