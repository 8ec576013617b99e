/*
 * Switches a chain proxy on or off in config.yaml's text without reformatting the rest:
 * apply_chain parses the text, checks it against the stored chain settings and rebuilds the
 * proxies, proxy-groups and dns values, and replace_top_level_block splices each back into the
 * original text as one block. On switch-on the exit node is copied to dial through a copy of the
 * entry node, each main group becomes a select group holding only the exit, and the replaced
 * groups and two dns values are recorded in the returned settings so switching off can restore
 * them.
 */
#include "model/chain.h"

#include <cerrno>
#include <vector>

#include "base/environment.h"
#include "base/file_io.h"
#include "base/lines.h"
#include "base/text.h"
#include "base/unicode.h"
#include "model/links.h"
#include "model/node_store.h"
#include "model/yaml.h"
#include "runtime/config_text.h"
#include "runtime/files.h"
#include "runtime/secret.h"

namespace qorvane {

namespace {

const TextPair kChainConfigUnreadable{"无法读取链式配置。", "Could not read the chain config."};
const TextPair kConfigUnreadable{"无法读取配置。", "Could not read the config."};
const TextPair kGroupFormat{"当前代理组配置格式暂不支持链式设置。",
                            "The current proxy group format does not support chain settings."};
const TextPair kGroupEdited{
    "链式代理组已被手工修改，请先恢复代理组设置。",
    "The chain proxy group was edited by hand. Restore the proxy group settings first."};
const TextPair kReservedInConfig{
    "当前配置已有同名保留节点，请先更名。",
    "The config already has a node with a reserved name. Rename it first."};
const TextPair kNoProxyGroup{"当前配置缺少 PROXY 代理组。",
                             "The config is missing the PROXY group."};
const TextPair kSameEntryExit{"入口和出口请选择不同的节点。",
                              "Choose different entry and exit nodes."};
const TextPair kEntryExitGone{
    "入口或出口已不在订阅中，请重新选择。",
    "The entry or exit node is no longer in the subscription. Choose again."};
const TextPair kNotRealNodes{"请选择两个实际代理节点作为入口和出口。",
                             "Choose two real proxy nodes as the entry and exit."};
const TextPair kReservedNodeName{"节点名称与链式代理保留名称冲突。",
                                 "A node name conflicts with a name reserved for chain proxy."};
const TextPair kDuplicateFields{
    "配置存在重复字段，暂不能修改链式代理。",
    "The config has duplicate fields, so chain proxy cannot be changed."};

constexpr char kDefaultDohResolver[] = "https://1.1.1.1/dns-query";
constexpr char kMainGroup[] = "PROXY";
constexpr char kManualGroup[] = "手动选择";
constexpr char kDnsRecordPrefix[] = "original_dns_";

// The groups a chain takes over are the one named kMainGroup and the one named kManualGroup.
bool is_main_group_name(const std::string& name) {
  return name == kMainGroup || name == kManualGroup;
}

bool is_reserved_name(const std::string& name) {
  return name == kChainEntryName || name == kChainExitName;
}

// A copy of a list-valued key; a missing key or null gives an empty list.
std::optional<JsonArray> list_or_empty(const JsonValue& document, std::string_view key) {
  const JsonValue* value = document.get(key);
  if (value == nullptr || value->is_null()) return JsonArray{};
  // Any other type gives nothing, which apply_chain reports as an unsupported group format.
  if (!value->is_array()) return std::nullopt;
  return value->as_array();
}

bool is_blank_or_comment(std::string_view line) {
  // Only a '#' in the first column makes a comment; an empty line or one of only ASCII white space
  // is blank.
  if (!line.empty() && line.front() == '#') return true;
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  return true;
}

// "enable" gets true and any other key a one-element list holding the resolver address;
// apply_chain both writes and compares these values.
JsonValue chain_dns_value(std::string_view key) {
  if (key == "enable") return JsonValue::boolean(true);
  JsonValue list = JsonValue::array();
  list.push_back(json_string(doh_resolver_url()));
  return list;
}

constexpr std::string_view kChainDnsKeys[] = {"enable", "proxy-server-nameserver"};

// The record says whether the key existed and holds its value, null when missing, so switching off
// can tell an absent key from one set to null.
JsonValue dns_record(const JsonObject& dns, std::string_view key) {
  JsonValue record = JsonValue::object();
  const JsonValue* value = dns.get(key);
  record.set("exists", JsonValue::boolean(value != nullptr));
  record.set("value", value != nullptr ? *value : JsonValue());
  return record;
}

// Of several nodes with the same name, the first object wins.
const JsonValue* first_node_named(const JsonArray& nodes, const std::string& name) {
  for (const JsonValue& node : nodes)
    if (node.is_object() && node_name(node) == name) return &node;
  return nullptr;
}

}  // namespace

bool chain_enabled(const ChainConfig& config) {
  const JsonValue* enabled = config.get("enabled");
  // Only a boolean true counts; a missing or non-boolean value means off.
  return enabled != nullptr && enabled->is_bool() && enabled->as_bool();
}

std::string text_field(const JsonValue& object, std::string_view key) {
  const std::string* text = object.get_string(key);
  return text != nullptr ? *text : std::string();
}

bool is_real_proxy_node(const JsonValue& node) {
  const std::string* type = node.get_string("type");
  // A node without a text type counts as real; only "direct" and "reject" are excluded.
  return type == nullptr || (*type != "direct" && *type != "reject");
}

std::string doh_resolver_url() {
  return environment_setting("QORVANE_DOH_RESOLVER_URL", kDefaultDohResolver);
}

Result<ChainConfig, std::string> read_chain_config(const std::string& home) {
  auto bytes =
      read_regular_file(join_path(home, runtime::kChainConfigFile), runtime::kConfigReadLimit);
  // A missing file gives the default settings: off, with empty entry and exit.
  if (!bytes && bytes.error() == ENOENT) {
    JsonValue config = JsonValue::object();
    config.set("enabled", JsonValue::boolean(false));
    config.set("entry", json_string(""));
    config.set("exit", json_string(""));
    return config;
  }
  // Taken for "off", a settings file that stands there unread would let a
  // change rewrite the flag alone and leave the chain in config.yaml.
  if (!bytes) return fail(pick_text(kChainConfigUnreadable));
  auto document = parse_subscription_yaml(to_valid_utf8(*bytes));
  if (!document) return fail(std::move(document).error());
  // A file holding a list or a scalar is as unreadable as one that cannot be read.
  if (!document->is_object()) return fail(pick_text(kChainConfigUnreadable));
  return std::move(document).value();
}

// apply_chain compares the main groups with this value to detect hand edits, so changing it makes
// configs already switched on look edited.
JsonValue chain_proxy_group(const std::string& name) {
  JsonValue group = JsonValue::object();
  group.set("name", json_string(name));
  group.set("type", json_string("select"));
  JsonValue members = JsonValue::array();
  members.push_back(json_string(kChainExitName));
  group.set("proxies", std::move(members));
  return group;
}

Result<JsonArray, std::string> build_chain_proxies(const JsonArray& nodes, const std::string& entry,
                                                   const std::string& exit) {
  // Checks run in order: equal names, a missing node, a direct or reject node, then any node in
  // the whole list already carrying a reserved name.
  if (entry == exit) return fail(pick_text(kSameEntryExit));
  const JsonValue* entry_node = first_node_named(nodes, entry);
  const JsonValue* exit_node = first_node_named(nodes, exit);
  if (entry_node == nullptr || exit_node == nullptr) return fail(pick_text(kEntryExitGone));
  if (!is_real_proxy_node(*entry_node) || !is_real_proxy_node(*exit_node))
    return fail(pick_text(kNotRealNodes));
  for (const JsonValue& node : nodes)
    if (is_reserved_name(node_name(node))) return fail(pick_text(kReservedNodeName));

  JsonValue entry_proxy = *entry_node;
  entry_proxy.set("name", json_string(kChainEntryName));
  // The entry copy loses any dialer-proxy of its own so the chain has exactly two hops, and the
  // exit copy dials through the entry by its reserved name.
  entry_proxy.mutable_object().remove("dialer-proxy");
  JsonValue exit_proxy = *exit_node;
  exit_proxy.set("name", json_string(kChainExitName));
  exit_proxy.set("dialer-proxy", json_string(kChainEntryName));
  return JsonArray{std::move(entry_proxy), std::move(exit_proxy)};
}

Result<std::string, std::string> read_config_text(const std::string& home) {
  auto bytes = read_regular_file(join_path(home, runtime::kConfigFile), runtime::kConfigReadLimit);
  if (bytes) return to_valid_utf8(*bytes);
  // A missing config reads as empty text; any other read failure fails.
  if (bytes.error() == ENOENT) return std::string();
  return fail(pick_text(kConfigUnreadable));
}

bool line_matches_key(std::string_view line, std::optional<std::string_view> key) {
  auto found = runtime::top_level_key(line, runtime::KeySpace::blanks);
  // A key of nullopt matches any top-level key.
  return found && (!key || *found == *key);
}

Result<std::string, std::string> replace_top_level_block(std::string_view text,
                                                         std::string_view key,
                                                         const std::optional<JsonValue>& value) {
  std::vector<std::string_view> lines = split_lines_keeping_ends(text);
  std::string block;
  if (value) {
    JsonValue single = JsonValue::object();
    single.set(std::string(key), *value);
    block = emit_yaml(single, 0) + "\n";
  }

  size_t found = 0;
  while (found < lines.size() && !line_matches_key(lines[found], key)) ++found;
  if (found == lines.size()) {
    // Removing a block that is not there leaves the text as it is.
    if (!value) return std::string(text);
    std::string out(text);
    // A last line without its line feed gets one, so the appended block starts on its own line.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    return out + block;
  }
  // A second line with the same top-level key fails the rewrite instead of choosing between the
  // two.
  for (size_t i = found + 1; i < lines.size(); ++i)
    if (line_matches_key(lines[i], key)) return fail(pick_text(kDuplicateFields));

  // Example: for "proxies:\n  - a\n\n# rules\nrules:\n", if end first lands on "rules:", the loop
  // below steps back over the comment and blank line, so only the key line and "  - a" are
  // replaced.
  size_t end = runtime::next_top_level_key(lines, found + 1, runtime::KeySpace::blanks);
  // Comments and blank lines closing the block belong to what follows.
  while (end > found + 1 && is_blank_or_comment(lines[end - 1])) --end;

  std::string out;
  out.reserve(text.size() + block.size());
  for (size_t i = 0; i < found; ++i) out.append(lines[i]);
  out.append(block);
  for (size_t i = end; i < lines.size(); ++i) out.append(lines[i]);
  return out;
}

Result<ChainRewrite, std::string> apply_chain(std::string_view text, const JsonArray& nodes,
                                              const ChainConfig& stored, ChainSwitch target,
                                              const std::string& entry, const std::string& exit) {
  auto parsed = parse_subscription_yaml(text);
  if (!parsed) return fail(std::move(parsed).error());
  const JsonValue& document = *parsed;
  if (!document.is_object()) return fail(pick_text(kConfigUnreadable));

  auto proxies = list_or_empty(document, "proxies");
  auto groups = list_or_empty(document, "proxy-groups");
  // A proxies or proxy-groups value present but not a list is refused.
  if (!proxies || !groups) return fail(pick_text(kGroupFormat));

  const bool stored_on = chain_enabled(stored);
  // While stored as on, each main group must still equal the group switch-on wrote; while off, the
  // config may not already hold a node with a reserved name, since those are taken as the chain's
  // own pair.
  if (stored_on) {
    for (const JsonValue& group : *groups) {
      std::string name = node_name(group);
      if (is_main_group_name(name) && !(group == chain_proxy_group(name)))
        return fail(pick_text(kGroupEdited));
    }
  } else {
    for (const JsonValue& proxy : *proxies)
      if (is_reserved_name(node_name(proxy))) return fail(pick_text(kReservedInConfig));
  }

  JsonArray kept;
  kept.reserve(proxies->size() + 2);
  // Dropping the reserved pair first keeps repeated switch-ons, or a switch-off, from duplicating
  // it.
  for (JsonValue& proxy : *proxies)
    if (!is_reserved_name(node_name(proxy))) kept.push_back(std::move(proxy));

  // The groups to restore come from the stored settings while on, and from the config's current
  // main groups while off, which become the record on switch-on.
  JsonArray originals;
  if (stored_on) {
    const JsonValue* saved = stored.get("original_groups");
    if (saved != nullptr && saved->is_array()) originals = saved->as_array();
  } else {
    for (const JsonValue& group : *groups)
      if (is_main_group_name(node_name(group))) originals.push_back(group);
  }

  // Switching off restores each group by name from the record; with the chain already off the
  // groups stay as they are.
  if (target == ChainSwitch::off) {
    if (stored_on) {
      for (JsonValue& group : *groups) {
        std::string name = node_name(group);
        for (const JsonValue& original : originals) {
          // A group with no recorded original is left as it is.
          if (node_name(original) != name) continue;
          group = original;
          break;
        }
      }
    }
  } else {
    bool has_proxy_group = false;
    for (const JsonValue& original : originals)
      has_proxy_group = has_proxy_group || node_name(original) == kMainGroup;
    // Switch-on needs a group named kMainGroup among the groups it replaces.
    if (!has_proxy_group) return fail(pick_text(kNoProxyGroup));
    auto chain = build_chain_proxies(nodes, entry, exit);
    if (!chain) return fail(std::move(chain).error());
    for (JsonValue& proxy : *chain) kept.push_back(std::move(proxy));
    for (JsonValue& group : *groups) {
      std::string name = node_name(group);
      if (is_main_group_name(name)) group = chain_proxy_group(name);
    }
  }

  std::optional<JsonValue> proxies_block;
  // With no nodes left the proxies block is removed instead of written empty.
  if (!kept.empty()) proxies_block = JsonValue(std::move(kept));
  // Each replacement works on the previous result, so proxies, proxy-groups and dns are rewritten
  // in turn and a duplicate key in any of them fails the whole change.
  auto rewritten = replace_top_level_block(text, "proxies", proxies_block);
  if (!rewritten) return fail(std::move(rewritten).error());
  rewritten = replace_top_level_block(*rewritten, "proxy-groups", JsonValue(std::move(*groups)));
  if (!rewritten) return fail(std::move(rewritten).error());

  ChainRewrite result;
  result.config = JsonValue::object();
  // The returned settings keep entry and exit on switch-off too, but original_groups and the dns
  // records only on switch-on.
  result.config.set("enabled", JsonValue::boolean(target == ChainSwitch::on));
  result.config.set("entry", json_string(entry));
  result.config.set("exit", json_string(exit));

  const JsonValue* dns_value = document.get("dns");
  JsonObject dns =
      dns_value != nullptr && dns_value->is_object() ? dns_value->as_object() : JsonObject();

  if (target == ChainSwitch::on) {
    result.config.set("original_groups", JsonValue(std::move(originals)));
    for (std::string_view key : kChainDnsKeys) {
      std::string record_key = kDnsRecordPrefix + std::string(key);
      if (stored_on) {
        // The values from before the first switch-on survive a change of entry or exit.
        const JsonValue* record = stored.get(record_key);
        result.config.set(record_key, record != nullptr ? *record : JsonValue());
      } else {
        // On the first switch-on the current dns values are recorded before being overwritten
        // below.
        result.config.set(record_key, dns_record(dns, key));
      }
    }
    // Both keys then take the chain's values, a dns map being started if the config had none.
    for (std::string_view key : kChainDnsKeys) dns.insert(std::string(key), chain_dns_value(key));
    rewritten = replace_top_level_block(*rewritten, "dns", JsonValue(std::move(dns)));
    if (!rewritten) return fail(std::move(rewritten).error());
  } else if (stored_on) {
    for (std::string_view key : kChainDnsKeys) {
      const JsonValue* record = stored.get(kDnsRecordPrefix + std::string(key));
      const JsonValue* current = dns.get(key);
      // A value the user changed while the chain was on is left alone.
      if (record == nullptr || !record->is_object() || current == nullptr ||
          !(*current == chain_dns_value(key)))
        continue;
      // A key that did not exist before switch-on is removed; otherwise its old value, null if the
      // record lacks one, is put back.
      const JsonValue* existed = record->get("exists");
      if (existed != nullptr && existed->is_bool() && existed->as_bool()) {
        const JsonValue* old = record->get("value");
        dns.insert(std::string(key), old != nullptr ? *old : JsonValue());
      } else {
        dns.remove(key);
      }
    }
    std::optional<JsonValue> dns_block;
    // A dns map emptied by the restore removes the dns block.
    if (!dns.empty()) dns_block = JsonValue(std::move(dns));
    rewritten = replace_top_level_block(*rewritten, "dns", dns_block);
    if (!rewritten) return fail(std::move(rewritten).error());
  }

  result.text = std::move(rewritten).value();
  return result;
}

std::string read_api_secret(const std::string& home) {
  return runtime::read_secret(home, runtime::SecretText::lossy);
}

std::string run_config_text(std::string_view config_text, std::string_view secret) {
  return runtime::fill_secret(config_text, secret, runtime::EmptySecret::fills_placeholder);
}

}  // namespace qorvane
