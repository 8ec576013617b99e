/*
 * Turns one pasted node into a ProxyNode. The node is either a share link or a Clash-style
 * YAML/JSON snippet. parse_node_text picks a link parser from the first line's scheme; without
 * one, it reads the text as a subscription document and takes that document's single entry. Text
 * starting with '{' is reordered by canonical_node_order, and name_has_nul refuses a NUL in the
 * name before anything is returned. With validate set, the node also passes extract_clash_proxies
 * as a one-element list, and the direct and reject types are refused.
 */
#include "model/node.h"

#include "base/text.h"
#include "base/unicode.h"
#include "model/links.h"
#include "model/subscription_body.h"

namespace qorvane {

const std::array<std::string_view, 18>& proxy_node_key_order() {
  // The static constexpr array lives for the whole program, so the returned reference never
  // dangles.
  static constexpr std::array<std::string_view, 18> kOrder = {
      "name",     "type", "server",     "port", "cipher",           "uuid",    "alterId",  "username",  "password",
      "flow",     "tls",  "servername", "sni",  "skip-cert-verify", "network", "ws-opts", "grpc-opts", "udp"};
  return kOrder;
}

ProxyNode canonical_node_order(const JsonValue& node) {
  JsonObject ordered;
  ordered.reserve(node.size());
  const auto& order = proxy_node_key_order();
  // First pass: the canonical keys present in node, in kOrder's order; a canonical key the node
  // lacks adds nothing.
  for (std::string_view key : order)
    if (const JsonValue* value = node.get(key)) ordered.insert(std::string(key), *value);
  for (const auto& [key, value] : node.as_object().entries()) {
    bool canonical = false;
    // This scans all 18 canonical keys; a match was already inserted by the first pass, so
    // skipping it keeps each key once.
    for (std::string_view known : order) canonical = canonical || key == known;
    if (!canonical) ordered.insert(key, value);
  }
  return JsonValue(std::move(ordered));
}

bool name_has_nul(const JsonValue& node) {
  const std::string* name = node.get_string("name");
  return name != nullptr && name->find('\0') != std::string::npos;
}

Result<ProxyNode, std::string> parse_node_text(std::string_view input, bool validate) {
  std::string repaired;
  if (!is_valid_utf8(input)) {
    repaired = to_valid_utf8(input);
    input = repaired;
  }
  std::string_view text = trim_unicode_space(input);
  if (text.empty()) {
    if (validate) return fail(pick_text({"请粘贴节点链接或节点配置。", "Paste a node link or node config."}));
    return JsonValue::object();
  }

  // Only the first line picks the parser; with no line feed, find gives npos and substr takes the
  // whole text. A trailing CR is dropped only when a line feed follows it, so CRLF input is still
  // recognised.
  std::string_view first_line = text.substr(0, text.find('\n'));
  if (first_line.size() < text.size() && !first_line.empty() && first_line.back() == '\r')
    first_line.remove_suffix(1);
  auto scheme = link_scheme(first_line);
  LinkParser parser = scheme ? link_parser_for(*scheme) : nullptr;

  JsonValue node;
  if (parser != nullptr) {
    // A link must stand alone; a second line fails instead of being parsed along with the first.
    if (text.find('\n') != std::string_view::npos)
      return fail(pick_text({"一次只能添加一个节点链接。", "Add one node link at a time."}));
    auto parsed = parser(text);
    if (!parsed) return fail(pick_text({"节点链接格式不正确。", "The node link is malformed."}));
    node = std::move(parsed).value();
  } else {
    auto document = parse_subscription_yaml(text);
    if (!document) return fail(std::move(document).error());
    const JsonValue* list = nullptr;
    if (const JsonValue* proxies = document->get("proxies"); proxies != nullptr && proxies->is_array())
      list = proxies;
    else if (document->is_array())
      list = &*document;
    // Takes the single entry when the text is a proxies mapping or a bare list holding exactly one
    // item; otherwise the whole document is the candidate, as for a lone mapping of name, type,
    // server and so on. A list of any other length is refused just below.
    const JsonValue& candidate = list != nullptr && list->size() == 1 ? list->as_array()[0] : *document;
    if (list != nullptr && list->size() != 1)
      return fail(pick_text({"一次只能保存一个节点。", "Save one node at a time."}));
    if (!candidate.is_object())
      return fail(pick_text({"无法识别节点配置，请使用 vless/vmess/ss/trojan 链接或 Clash 节点 YAML。",
                             "Unrecognised node config. Use a vless/vmess/ss/trojan link or Clash node YAML."}));
    // Only text starting with '{' is put in canonical order; other text keeps the key order the
    // user wrote.
    node = text.front() == '{' ? canonical_node_order(candidate) : candidate;
  }

  if (name_has_nul(node))
    return fail(pick_text(
        {"节点名称不能包含空字符（NUL）。", "A node name cannot contain a NUL character."}));
  if (!validate) return node;
  // extract_clash_proxies checks a list, so the node is wrapped in a one-element array; only its
  // failure is used, and the node itself is returned unchanged.
  JsonValue single = JsonValue::array();
  single.push_back(node);
  auto checked = extract_clash_proxies(&single);
  if (!checked) return fail(std::move(checked).error());
  const std::string* type = node.get_string("type");
  if (type != nullptr && (*type == "direct" || *type == "reject"))
    return fail(pick_text({"请填写实际代理节点。", "Enter a real proxy node."}));
  return node;
}

}  // namespace qorvane
