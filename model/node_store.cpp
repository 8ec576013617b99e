/*
 * Keeps the user's side of the node list. Own nodes and edits are loaded from custom-nodes.json
 * and combined with the subscription's nodes into the effective list; that list changes when a
 * node is saved or deleted. An edit is stored under the subscription node's own name and replaces
 * that node wherever it stands. Origin lookups search own nodes first, then subscription nodes
 * with their edits applied. record_saved_node and forget_node change only the CustomNodes passed
 * to them, and the text functions turn the results into file content.
 */
#include "model/node_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unicode.h"
#include "model/links.h"
#include "model/subscription_body.h"
#include "model/yaml.h"
#include "runtime/files.h"

namespace qorvane {

namespace {

const TextPair kNodeGone{"节点已不存在，请重新打开节点管理。",
                         "The node no longer exists. Reopen Node Management."};
const TextPair kEditedKeyTooLong{
    "这个订阅节点的名称太长，无法保存对它的修改。",
    "This subscription node's name is too long to save changes to it."};
const TextPair kSubscriptionNodeUndeletable{
    "订阅节点不能删除，更新订阅时会重新出现。",
    "Subscription nodes cannot be deleted; they return when the subscription updates."};

// The YAML reader takes a key only when it ends within 1,024 characters of
// its start, so an edited key (quotes included) must fit that or
// custom-nodes.json could not be read back.
constexpr size_t kEditedKeyCharacterLimit = 1022;

// A plain 1,022-character name quotes to 1,024 code points and just fits; every character that
// quoting escapes, such as a quote mark, adds to the count.
bool edited_key_fits(const std::string& key) {
  // Quotes included, as the reader counts.
  return code_point_count(quote_json_string(key)) <= kEditedKeyCharacterLimit + 2;
}

// node_name without a copy; the view lives as long as the node.
std::string_view name_view(const JsonValue& node) {
  const std::string* name = node.get_string("name");
  return name != nullptr ? std::string_view(*name) : std::string_view();
}

// The edited entry for a subscription node name, when it is a mapping.
const JsonValue* edited_entry(const CustomNodes& custom, std::string_view name) {
  // An edited value that is not a mapping is ignored, so the subscription node is then used
  // unchanged.
  const JsonValue* entry = custom.edited.get(name);
  return entry != nullptr && entry->is_object() ? entry : nullptr;
}

}  // namespace

std::string node_name(const JsonValue& node) {
  const std::string* name = node.get_string("name");
  return name != nullptr ? *name : std::string();
}

Result<CustomNodes, NodeStoreError> load_custom_nodes(const std::string& home) {
  CustomNodes custom;
  auto bytes =
      read_regular_file(join_path(home, runtime::kCustomNodesFile), runtime::kConfigReadLimit);
  if (!bytes) {
    // A missing file is the ordinary first-run case and gives empty custom nodes; any other read
    // error is flagged unreadable.
    if (bytes.error() == ENOENT) return custom;
    return fail(NodeStoreError{pick_text(kNodeFileUnreadable), true});
  }
  // Invalid UTF-8 is repaired before parsing. A parse failure is not flagged unreadable, which
  // tells callers the file exists but holds bad text.
  auto document = parse_subscription_yaml(to_valid_utf8(*bytes));
  if (!document) return fail(NodeStoreError{std::move(document).error(), false});
  // A document that is not a mapping gives no custom nodes, and non-object entries of added are
  // dropped, instead of failing.
  if (!document->is_object()) return custom;
  if (const JsonValue* added = document->get("added"); added != nullptr && added->is_array()) {
    for (const JsonValue& node : added->as_array())
      if (node.is_object()) custom.added.push_back(node);
  }
  if (const JsonValue* edited = document->get("edited"); edited != nullptr && edited->is_object())
    custom.edited = edited->as_object();
  return custom;
}

Result<JsonArray, std::string> load_subscription_nodes(const std::string& home) {
  // The subscription file is tried before the effective nodes file; the first one that exists
  // decides, even when reading it then fails.
  for (const char* file : {runtime::kSubscriptionNodesFile, runtime::kEffectiveNodesFile}) {
    std::string path = join_path(home, file);
    // Only a file that is not there is passed over; a loop of links or a
    // folder that cannot be searched is a file that cannot be read.
    struct stat st {};
    // errno is looked at only when stat failed, because || stops at a successful stat.
    if (::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
      return load_node_file(path);
  }
  return JsonArray{};
}

MergedNodes merge_node_lists(const JsonArray& subscription, const CustomNodes& custom) {
  MergedNodes merged;
  merged.nodes.reserve(subscription.size() + custom.added.size());
  // Views of the names inside the nodes, which outlive this call.
  std::unordered_set<std::string_view, KeyedStringHash> seen;
  seen.reserve(subscription.size() + custom.added.size());
  // offer keeps the first node with each name and records later ones in dropped. A missing name
  // counts as empty, so two nameless nodes also collide.
  auto offer = [&](const JsonValue& candidate) {
    std::string_view name = name_view(candidate);
    if (!seen.insert(name).second) {
      merged.dropped.emplace_back(name);
      return;
    }
    merged.nodes.push_back(candidate);
  };
  for (const JsonValue& node : subscription) {
    const JsonValue* edit = edited_entry(custom, name_view(node));
    if (edit != nullptr) ++merged.edits;
    // An edit takes its subscription node's place, so the position is kept. Added nodes come after
    // every subscription node, so an added node whose name the subscription already uses is
    // dropped.
    offer(edit != nullptr ? *edit : node);
  }
  for (const JsonValue& node : custom.added) offer(node);
  return merged;
}

Result<NodeOrigin, std::string> find_node_origin(const CustomNodes& custom,
                                                 const JsonArray& subscription,
                                                 const std::string& name) {
  for (const JsonValue& node : custom.added)
    if (node_name(node) == name) return NodeOrigin{"added", name};
  for (const JsonValue& node : subscription) {
    std::string key = node_name(node);
    const JsonValue* edit = edited_entry(custom, key);
    // Matching uses the name after the edit, since an edit may rename the node, while the returned
    // key stays the subscription's own name.
    const JsonValue& candidate = edit != nullptr ? *edit : node;
    if (node_name(candidate) == name)
      return NodeOrigin{edit != nullptr ? "edited" : "subscription", key};
  }
  return fail(pick_text(kNodeGone));
}

std::unordered_map<std::string, NodeOrigin, KeyedStringHash> find_node_origins(
    const CustomNodes& custom, const JsonArray& subscription) {
  std::unordered_map<std::string, NodeOrigin, KeyedStringHash> origins;
  origins.reserve(custom.added.size() + subscription.size());
  // The first match wins, own nodes before subscription nodes, as in find_node_origin.
  for (const JsonValue& node : custom.added) {
    std::string name = node_name(node);
    // try_emplace keeps the first entry for a name, which matches the early return order of
    // find_node_origin.
    origins.try_emplace(name, NodeOrigin{"added", name});
  }
  for (const JsonValue& node : subscription) {
    std::string key = node_name(node);
    const JsonValue* edit = edited_entry(custom, key);
    std::string name = edit != nullptr ? node_name(*edit) : key;
    origins.try_emplace(std::move(name),
                        NodeOrigin{edit != nullptr ? "edited" : "subscription", key});
  }
  return origins;
}

Result<void, std::string> record_saved_node(CustomNodes& custom, const JsonArray& subscription,
                                            const std::string& old_name, const ProxyNode& node) {
  // An empty old_name means a new node; it is appended with no duplicate-name check here.
  if (old_name.empty()) {
    custom.added.push_back(node);
    return {};
  }
  auto found = find_node_origin(custom, subscription, old_name);
  if (!found) return fail(found.error());
  const NodeOrigin& origin = *found;
  if (origin.origin == "added") {
    for (JsonValue& existing : custom.added)
      if (node_name(existing) == origin.key) existing = node;
    return {};
  }
  for (const JsonValue& original : subscription) {
    if (node_name(original) != origin.key) continue;
    // Saving a node identical to its subscription original removes the edit instead of storing a
    // copy; only the first subscription node with that key is compared.
    if (original == node) {
      custom.edited.remove(origin.key);  // back to the subscription's version
      return {};
    }
    break;
  }
  // The key check comes before any change, so a refused edit leaves custom untouched.
  if (!edited_key_fits(origin.key)) return fail(pick_text(kEditedKeyTooLong));
  custom.edited.insert(origin.key, node);
  return {};
}

Result<std::string, std::string> forget_node(CustomNodes& custom, const JsonArray& subscription,
                                             const std::string& name) {
  auto found = find_node_origin(custom, subscription, name);
  if (!found) return fail(found.error());
  const NodeOrigin& origin = *found;
  if (origin.origin == "added") {
    JsonArray kept;
    for (JsonValue& node : custom.added)
      if (node_name(node) != origin.key) kept.push_back(std::move(node));
    custom.added = std::move(kept);
  } else if (origin.origin == "subscription") {
    // A plain subscription node cannot be removed. For an edited one, only the edit is removed, so
    // the subscription's version appears again.
    return fail(pick_text(kSubscriptionNodeUndeletable));
  } else {
    custom.edited.remove(origin.key);
  }
  return origin.origin;
}

std::string node_list_proxies(const JsonArray& nodes) {
  JsonValue document = JsonValue::object();
  document.set("proxies", JsonValue(nodes));  // shares the nodes
  std::string out;
  append_yaml(out, document, 0);
  out.push_back('\n');
  return out;
}

std::string extend_node_list_proxies(std::string_view first_text, const JsonArray& more) {
  // An empty list is written "proxies: []"; a full one is "proxies:" and one
  // "\n  - " item after another, then a line feed.
  constexpr std::string_view kHead = "proxies:";
  constexpr std::string_view kEmpty = "proxies: []\n";
  // For example, first_text "proxies:\n  - a\n" with a tail of "proxies:\n  - b\n" loses its last
  // line feed and the tail loses its head. The result is "proxies:\n  - a\n  - b\n".
  if (more.empty()) return std::string(first_text);
  // The empty form has no items to keep, so the text is written from more alone.
  if (first_text == kEmpty) return node_list_proxies(more);
  std::string tail = node_list_proxies(more);
  std::string out;
  out.reserve(first_text.size() + tail.size());
  out.append(first_text.substr(0, first_text.size() - 1));
  out.append(std::string_view(tail).substr(kHead.size()));
  return out;
}

std::string custom_nodes_text(const CustomNodes& custom) {
  JsonValue document = JsonValue::object();
  document.set("added", JsonValue(custom.added));
  document.set("edited", JsonValue(custom.edited));
  return to_json_text(document);
}

}  // namespace qorvane
