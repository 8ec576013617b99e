/*
 * Defines the node editing form as a table of rows. Each row names a key path in a JSON node, a
 * control kind, and the protocols and transports it applies to. fieldText reads a row's text out
 * of a node through valueAtPath. formNode goes the other way: it clears the form's keys from the
 * base node, then writes each applicable row's coerced text back through setValueAtPath. Indices
 * in formNode's values map are positions in nodeFormFields, so the controls must be built from
 * that same table order. itemChoice and popUpChoice map a text onto a pop-up's items.
 */
#include "QorvaneUI/NodeManagerWindow/NodeForm.h"

#include <algorithm>
#include <charconv>

#include "QorvaneUI/Shell/AppLanguage.h"
#include "base/number.h"
#include "base/unicode.h"

namespace qorvane::ui {

namespace {

using Kind = NodeFormField::Kind;
using Set = std::set<std::string>;

// The parameter order (types, items, networks) differs from the field order, and networks comes
// last because only the transport rows use it.
NodeFormField row(std::vector<std::string> path, std::string title, Kind kind,
                  std::optional<Set> types = std::nullopt, std::vector<std::string> items = {},
                  std::optional<Set> networks = std::nullopt) {
  NodeFormField field;
  field.path = std::move(path);
  field.title = std::move(title);
  field.kind = kind;
  field.items = std::move(items);
  field.types = std::move(types);
  field.networks = std::move(networks);
  return field;
}

bool isFormProtocol(std::string_view protocol) {
  const auto& all = nodeProtocols();
  return std::find(all.begin(), all.end(), protocol) != all.end();
}

std::string numberText(const JsonValue& v) {
  if (v.is_integer()) return to_json_text(v);
  char buf[64];
  // For a non-integer, to_chars with no format gives the shortest text that reads back to the same
  // double; for example 1.5 gives "1.5". Sixty-four bytes is more than any such text needs.
  auto res = std::to_chars(buf, buf + sizeof buf, v.as_float());
  return std::string(buf, res.ptr);
}

}  // namespace

bool NodeFormField::sameKind(const NodeFormField& other) const {
  if (kind != other.kind) return false;
  // Items matter only for choice and combo, because the other kinds never read them.
  if (kind == Kind::choice || kind == Kind::combo) return items == other.items;
  return true;
}

bool NodeFormField::matches(std::string_view protocol, std::string_view network) const {
  // An unset set matches everything; a set one must contain the text exactly, so "VLESS" does not
  // match "vless".
  if (types && types->count(std::string(protocol)) == 0) return false;
  if (networks && networks->count(std::string(network)) == 0) return false;
  return true;
}

std::vector<NodeFormField> nodeFormFields() {
  const Set tlsProtocols{"vless", "vmess", "trojan"};
  // Some keys appear twice for different protocols. "cipher" has separate ss and vmess lists, and
  // SNI is "servername" for vless and vmess but "sni" for the others. At most one row for a key
  // matches any one protocol. The ws and grpc rows need both a TLS protocol and the matching
  // network.
  return {
      row({"name"}, L("名称", "Name"), Kind::text),
      row({"server"}, L("服务器", "Server"), Kind::text),
      row({"port"}, L("端口", "Port"), Kind::number),
      row({"cipher"}, L("加密方式", "Cipher"), Kind::combo, Set{"ss"},
          {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-128-gcm",
           "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}),
      row({"cipher"}, L("加密方式", "Cipher"), Kind::combo, Set{"vmess"},
          {"auto", "aes-128-gcm", "chacha20-poly1305", "none"}),
      row({"uuid"}, "UUID", Kind::text, Set{"vless", "vmess", "tuic"}),
      row({"alterId"}, "alterId", Kind::number, Set{"vmess"}),
      row({"username"}, L("用户名", "Username"), Kind::text, Set{"http", "socks5"}),
      row({"password"}, L("密码", "Password"), Kind::text,
          Set{"ss", "trojan", "hysteria2", "tuic", "http", "socks5"}),
      row({"flow"}, "Flow", Kind::combo, Set{"vless"}, {"", "xtls-rprx-vision"}),
      row({"tls"}, "TLS", Kind::toggle, Set{"vless", "vmess", "http", "socks5"}),
      row({"servername"}, "SNI", Kind::text, Set{"vless", "vmess"}),
      row({"sni"}, "SNI", Kind::text, Set{"trojan", "hysteria2", "tuic", "http"}),
      row({"skip-cert-verify"}, L("跳过证书验证", "Skip cert verify"), Kind::toggle,
          Set{"vless", "vmess", "trojan", "hysteria2", "tuic", "http", "socks5"}),
      row({"network"}, L("传输方式", "Transport"), Kind::choice, tlsProtocols,
          {"tcp", "ws", "grpc"}),
      row({"ws-opts", "path"}, L("WS 路径", "WS path"), Kind::text, tlsProtocols, {}, Set{"ws"}),
      row({"ws-opts", "headers", "Host"}, "WS Host", Kind::text, tlsProtocols, {}, Set{"ws"}),
      row({"grpc-opts", "grpc-service-name"}, "gRPC service", Kind::text, tlsProtocols, {},
          Set{"grpc"}),
      row({"udp"}, "UDP", Kind::toggle,
          Set{"vless", "vmess", "trojan", "ss", "hysteria2", "tuic", "socks5"}),
  };
}

const std::vector<std::string>& nodeProtocols() {
  static const std::vector<std::string> protocols{"vless",     "vmess", "trojan", "ss",
                                                  "hysteria2", "tuic",  "http",   "socks5"};
  return protocols;
}

const JsonValue& newNodeDefaults() {
  // Built once, on the first call, by the lambda. Callers get a const reference and must copy it
  // to edit.
  static const JsonValue defaults = [] {
    JsonValue node = JsonValue::object();
    node.set("type", json_string("vless"));
    node.set("port", JsonValue::integer(443));
    node.set("network", json_string("tcp"));
    node.set("tls", JsonValue::boolean(true));
    node.set("udp", JsonValue::boolean(true));
    return node;
  }();
  return defaults;
}

std::optional<JsonValue> valueAtPath(const std::vector<std::string>& path, const JsonValue& node) {
  if (path.empty()) return std::nullopt;
  const JsonValue* at = &node;
  // For example, path {"ws-opts","headers","Host"} on {"ws-opts":{"path":"/a"}} stops at "headers"
  // and gives none. The value found is returned by value.
  for (const std::string& key : path) {
    at = at->get(key);  // null for a missing key or a value that is not an object
    if (at == nullptr) return std::nullopt;
  }
  return *at;
}

namespace {

// Recursive. The last key is inserted or removed; an earlier key's object is copied, changed one
// level down, and then put back, or removed if it ended up empty. Removing {"ws-opts","path"} from
// {"ws-opts":{"path":"/a"}} therefore drops "ws-opts" entirely. Removing through a non-object
// value also removes that value, because the fresh object stays empty.
void setAt(const std::vector<std::string>& path, size_t from, const std::optional<JsonValue>& value,
           JsonValue& object) {
  JsonObject& entries = object.mutable_object();
  const std::string& key = path[from];
  if (from + 1 == path.size()) {
    if (value)
      entries.insert(key, *value);
    else
      entries.remove(key);
    return;
  }
  const JsonValue* existing = entries.get(key);
  JsonValue inner = existing != nullptr && existing->is_object() ? *existing : JsonValue::object();
  setAt(path, from + 1, value, inner);
  if (inner.size() != 0)
    entries.insert(key, std::move(inner));
  else
    entries.remove(key);
}

}  // namespace

void setValueAtPath(const std::vector<std::string>& path, const std::optional<JsonValue>& value,
                    JsonValue& node) {
  // An empty path or a non-object node leaves the node unchanged.
  if (path.empty() || !node.is_object()) return;
  setAt(path, 0, value, node);
}

std::string fieldText(const JsonValue& node, const NodeFormField& field) {
  std::optional<JsonValue> v = valueAtPath(field.path, node);
  if (!v || v->is_null()) return "";
  if (field.kind == Kind::toggle) {
    // A toggle is on for a true boolean or a number equal to 1. For example 1 gives "true", while
    // 0, false or a string give "".
    bool on = v->is_bool() ? v->as_bool() : v->is_number() && v->to_double() == 1.0;
    return on ? "true" : "";
  }
  if (v->is_number()) return numberText(*v);
  if (v->is_string()) return v->as_string();
  return to_json_text(*v);
}

// For a number row, "8443" becomes the integer 8443, but "80-90" stays the string "80-90". Only
// the exact text "true" turns a toggle on, so an off toggle leaves no key. Empty text in any row
// removes the key.
std::optional<JsonValue> coerceFormText(std::string_view text, NodeFormField::Kind kind) {
  std::string_view t = trim_unicode_space(text);
  switch (kind) {
    case Kind::number: {
      if (t.empty()) return std::nullopt;
      if (auto i = parse_int64(t)) return JsonValue::integer(*i);
      return json_string(std::string(t));
    }
    case Kind::toggle:
      if (t == "true") return JsonValue::boolean(true);
      return std::nullopt;
    case Kind::text:
    case Kind::choice:
    case Kind::combo:
      if (t.empty()) return std::nullopt;
      return json_string(std::string(t));
  }
  // Reached only for a Kind value outside the listed cases.
  return std::nullopt;
}

JsonValue formNode(const JsonValue& base, const std::string& protocol,
                   const std::map<int, std::string>& values) {
  const std::vector<NodeFormField> fields = nodeFormFields();
  JsonValue result = base.is_object() ? base : JsonValue::object();

  // The transport is read from the "network" row's text before anything else, because several rows
  // apply only to ws or grpc. With no text for that row it is "tcp".
  std::string network = "tcp";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].path != std::vector<std::string>{"network"}) continue;
    auto it = values.find(static_cast<int>(i));
    if (it != values.end()) network = it->second;
    break;
  }

  // A protocol the form was not made for keeps every key it does not show.
  const bool formProtocol = isFormProtocol(protocol);
  // For a form protocol every row's key is cleared, even rows that do not apply: switching vless
  // to ss drops uuid. For any other protocol only the rows without a protocol set (name, server,
  // port) are cleared.
  for (const NodeFormField& field : fields)
    if (formProtocol || field.matches(protocol, network))
      setValueAtPath(field.path, std::nullopt, result);
  // "type" is set after the clearing pass so it always holds the pop-up's protocol.
  result.set("type", json_string(protocol));

  for (size_t i = 0; i < fields.size(); ++i) {
    const NodeFormField& field = fields[i];
    if (!field.matches(protocol, network)) continue;
    auto it = values.find(static_cast<int>(i));
    // A row with no text in values is coerced from "", which gives none, so its key stays removed.
    std::optional<JsonValue> value =
        coerceFormText(it != values.end() ? it->second : "", field.kind);
    if (value) setValueAtPath(field.path, value, result);
  }
  return result;
}

std::string nodeJsonText(const JsonValue& node) {
  // Keys sorted by bytes make the same node always give the same text.
  return to_json_text(node, JsonWriteOptions{.key_order = JsonKeyOrder::sorted_bytes});
}

PopUpChoice itemChoice(const std::vector<std::string>& items, const std::string& text) {
  auto it = std::find(items.begin(), items.end(), text);
  // With items {"a","b"}, "b" gives {1,false} and "c" gives {2,true}: the new item is appended at
  // index 2.
  if (it != items.end()) return {static_cast<int>(it - items.begin()), false};
  return {static_cast<int>(items.size()), true};
}

PopUpChoice popUpChoice(const std::vector<std::string>& items, const std::string& text) {
  // For the flow items {"", "xtls-rprx-vision"} an empty text selects index 0. With no items at
  // all, an empty text falls through to itemChoice and gives {0,true}.
  if (text.empty() && !items.empty()) return {0, false};
  return itemChoice(items, text);
}

}  // namespace qorvane::ui
