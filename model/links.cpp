/*
 * Turns share links into proxy node objects. vless and trojan go through parse_link_url, which
 * reduces a URL to server, port, user, name and a map of non-empty query values. link_node_head
 * then fixes their first keys, and query parameters add transport and TLS keys. vmess decodes a
 * base64 body and reads its fields as text, trying a cheap JSON path before the YAML reader. ss
 * takes either user@host:port, with a base64 or percent-encoded user, or a wholly base64 body
 * matched by a pattern. link_parser_for maps the lower-cased word from link_scheme to these
 * parsers.
 */
#include "model/links.h"

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/number.h"
#include "base/text.h"
#include "base/unicode.h"
#include "model/base64.h"
#include "model/regex.h"
#include "model/url.h"
#include "model/yaml.h"

namespace qorvane {
namespace {

// Shared failure text of vless, trojan and vmess; unlike ss_failure it goes through no pick_text.
constexpr const char* kMalformedLink = "malformed link";

// Built at each call, so the pair is picked in the language current when the failure happens.
std::string ss_failure() { return pick_text({"无法解析 Shadowsocks 链接", "Could not parse the Shadowsocks link"}); }

// The text after the first count code points.
std::string_view drop_code_points(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t i = 0; i < count && pos < text.size(); ++i) next_code_point(text, pos);
  return text.substr(pos);
}

// An optional "+" and decimal digits, at most 65,535 (leading zeros allowed).
std::optional<uint16_t> parse_port_text(std::string_view text) {
  // Examples: "+080" gives 80, and "" or "+" give nothing. "65536" fails at its last digit;
  // checking each step also keeps long digit runs from overflowing value.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// An empty object with room for the keys a link's node gets, so that tens
// of thousands of nodes do not each grow their key list step by step.
JsonValue new_node_object() {
  JsonValue node = JsonValue::object();
  // Sixteen covers the most keys any parser here sets on one node.
  node.mutable_object().reserve(16);
  return node;
}

using QueryMap = std::unordered_map<std::string, std::string, KeyedStringHash>;

// A parsed link: server without IPv6 brackets, port, percent-decoded user, name from the fragment
// or else the scheme word, and query values by key.
struct LinkUrl {
  std::string server;
  uint16_t port = 0;
  std::string user;
  std::string name;
  QueryMap query;

  // Null when the key is absent or only had empty values; the pointer lives as long as this
  // LinkUrl.
  const std::string* param(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() ? nullptr : &it->second;
  }
};

Result<LinkUrl, std::string> parse_link_url(std::string_view link, std::string_view scheme_word) {
  auto url = parse_url(link);
  // Fails when the URL does not parse, has no or an empty host, or url->port is absent.
  if (!url || !url->host || url->host->empty() || !url->port) return fail(kMalformedLink);
  LinkUrl out;
  std::string_view host = *url->host;
  // "[::1]" becomes "::1". Each bracket is dropped on its own, so a lone one is also dropped.
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  out.server = std::string(host);
  out.port = *url->port;
  if (url->query) {
    for (auto& [key, value] : parse_form_data(*url->query)) {
      // Empty values are skipped and try_emplace keeps the first of duplicates. So "sni=a&sni=b"
      // keeps "a", while "sni=&sni=b" keeps "b".
      if (value.empty()) continue;
      out.query.try_emplace(std::move(key), std::move(value));
    }
  }
  // A missing or empty fragment names the node after its scheme, e.g. "vless".
  if (url->fragment && !url->fragment->empty())
    out.name = percent_decode_text(*url->fragment);
  else
    out.name = std::string(scheme_word);
  out.user = percent_decode_text(url->username);
  return out;
}

// May return an empty object; callers still set it as ws-opts.
JsonValue build_ws_opts(const LinkUrl& url) {
  JsonValue opts = JsonValue::object();
  if (auto* path = url.param("path")) opts.set("path", json_string(*path));
  if (auto* host = url.param("host")) {
    JsonValue headers = JsonValue::object();
    headers.set("Host", json_string(*host));
    opts.set("headers", std::move(headers));
  }
  return opts;
}

// "h2,http/1.1" gives ["h2", "http/1.1"]. Empty items stay: "h2," gives ["h2", ""]. On the last
// item comma is npos, and substr clamps the length to the rest.
JsonValue split_alpn(std::string_view value) {
  JsonValue list = JsonValue::array();
  size_t pos = 0;
  while (true) {
    size_t comma = value.find(',', pos);
    list.push_back(json_string(std::string(value.substr(pos, comma - pos))));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return list;
}

// Sets nothing when the parameter is absent or was empty, since parse_link_url dropped empty
// values.
void set_if_present(JsonValue& node, const char* key, const LinkUrl& url, const char* param) {
  if (auto* value = url.param(param)) node.set(key, json_string(*value));
}

// The text form of a field of a VMess object; nothing for a missing key,
// null, a list or a mapping.
std::optional<std::string> vmess_field_text(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.get(key);
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    case JsonValue::Kind::String: return value->as_string();
    case JsonValue::Kind::Bool: return std::string(value->as_bool() ? "true" : "false");
    case JsonValue::Kind::Number: {
      std::string out;
      // Integers go through to_json_text, so a port of 443 and "443" both give "443". Booleans
      // give "true"/"false", which the tls check below accepts.
      if (value->is_float())
        append_json_float(out, value->as_float());
      else
        out = to_json_text(*value);
      return out;
    }
    default: return std::nullopt;
  }
}

// Whether the YAML reader takes every character of text on one line: no
// line break (LF, CR, NEL, LS, PS) and none it refuses (DEL, the C1
// controls, U+FFFE, U+FFFF).
bool one_yaml_line(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == 0x7F) return false;
    // rest is up to three bytes and is shorter near the end, so the multi-byte comparisons just
    // fail there. A 0xC2 lead with a second byte below 0xA0 encodes U+0080–U+009F, NEL included.
    std::string_view rest = text.substr(i, 3);
    if (c == 0xC2 && rest.size() >= 2 && static_cast<unsigned char>(rest[1]) < 0xA0) return false;
    if (rest == "\xE2\x80\xA8" || rest == "\xE2\x80\xA9" || rest == "\xEF\xBF\xBE" ||
        rest == "\xEF\xBF\xBF")
      return false;
  }
  return true;
}

// A vmess body is nearly always a short flat JSON object on one line. For
// such a body whose values are texts, booleans, null or integers from 0 up,
// the JSON reader gives the value the YAML reader would, at a small part of
// the cost of setting up a YAML parser per link; anything else is left to
// the YAML reader. Short: the YAML reader takes a key only within 1,024
// characters of its colon.
std::optional<JsonValue> flat_json_object(std::string_view text) {
  // The text must be wrapped in braces and under 1,000 bytes, so every key stays within the YAML
  // reader's 1,024-character reach.
  if (text.size() >= 1000 || text.empty() || text.front() != '{' || text.back() != '}' ||
      !one_yaml_line(text))
    return std::nullopt;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const auto& [key, value] : parsed->as_object()) {
    // Floats, negative integers, lists and mappings make the whole body go to the YAML reader.
    bool plain = value.is_string() || value.is_bool() || value.is_null() ||
                 (value.is_integer() && value.number_kind() == JsonValue::NumberKind::Unsigned);
    if (!plain) return std::nullopt;
  }
  return std::move(parsed).value();
}

const Regex& ss_whole_pattern() {
  static const Regex pattern(R"(^([^:]+):([^@]+)@([^:]+):(\d+))");
  return pattern;
}

// Fixed key order; udp is always true.
JsonValue make_ss_node(std::string name, std::string server, uint16_t port, std::string cipher,
                       std::string password) {
  JsonValue node = new_node_object();
  node.set("name", json_string(std::move(name)));
  node.set("type", json_string("ss"));
  node.set("server", json_string(std::move(server)));
  node.set("port", JsonValue::unsigned_integer(port));
  node.set("cipher", json_string(std::move(cipher)));
  node.set("password", json_string(std::move(password)));
  node.set("udp", JsonValue::boolean(true));
  return node;
}

}  // namespace

Result<JsonValue, std::string> parse_subscription_yaml(std::string_view text) {
  // The reader's own error is dropped for the user message.
  auto parsed = parse_yaml(text);
  if (!parsed)
    return fail(pick_text({"订阅 YAML 格式不正确或含不支持的对象。",
                           "The subscription YAML is malformed or contains unsupported objects."}));
  return std::move(parsed).value();
}

namespace {

// The keys vless and trojan nodes begin with, in their fixed order.
JsonValue link_node_head(const LinkUrl& url, const char* type, const char* user_key) {
  // Sets name, type, server, port, the user key and udp in that order; per-scheme keys follow
  // after them.
  JsonValue node = new_node_object();
  node.set("name", json_string(url.name));
  node.set("type", json_string(type));
  node.set("server", json_string(url.server));
  node.set("port", JsonValue::unsigned_integer(url.port));
  node.set(user_key, json_string(url.user));
  node.set("udp", JsonValue::boolean(true));
  return node;
}

}  // namespace

Result<ProxyNode, std::string> parse_vless_link(std::string_view link) {
  auto parsed = parse_link_url(link, "vless");
  if (!parsed) return fail(std::move(parsed).error());
  const LinkUrl& url = *parsed;
  JsonValue node = link_node_head(url, "vless", "uuid");
  // Without any query the node is plain tcp, with no TLS keys.
  if (url.query.empty()) {
    node.set("network", json_string("tcp"));
    return node;
  }

  // A missing type or any value other than grpc or ws gives tcp. A missing serviceName gives an
  // empty grpc-service-name.
  const std::string* type = url.param("type");
  if (type != nullptr && *type == "grpc") {
    node.set("network", json_string("grpc"));
    JsonValue grpc = JsonValue::object();
    const std::string* service = url.param("serviceName");
    grpc.set("grpc-service-name", json_string(service != nullptr ? *service : std::string()));
    node.set("grpc-opts", std::move(grpc));
  } else if (type != nullptr && *type == "ws") {
    node.set("network", json_string("ws"));
    node.set("ws-opts", build_ws_opts(url));
  } else {
    node.set("network", json_string("tcp"));
  }

  const std::string* security = url.param("security");
  // The order of steps fixes the key order. tls sets servername, client-fingerprint, alpn, then
  // flow. reality puts flow before tls and servername last, ignores alpn and fp, and adds
  // reality-opts only when pbk or sid is present. Any other security value adds only flow.
  if (security != nullptr && *security == "tls") {
    node.set("tls", JsonValue::boolean(true));
    set_if_present(node, "servername", url, "sni");
    set_if_present(node, "client-fingerprint", url, "fp");
    if (auto* alpn = url.param("alpn")) node.set("alpn", split_alpn(*alpn));
    set_if_present(node, "flow", url, "flow");
  } else if (security != nullptr && *security == "reality") {
    set_if_present(node, "flow", url, "flow");
    node.set("tls", JsonValue::boolean(true));
    JsonValue reality = JsonValue::object();
    set_if_present(reality, "public-key", url, "pbk");
    set_if_present(reality, "short-id", url, "sid");
    if (reality.size() != 0) node.set("reality-opts", std::move(reality));
    set_if_present(node, "servername", url, "sni");
  } else {
    set_if_present(node, "flow", url, "flow");
  }
  return node;
}

Result<ProxyNode, std::string> parse_trojan_link(std::string_view link) {
  auto parsed = parse_link_url(link, "trojan");
  if (!parsed) return fail(std::move(parsed).error());
  const LinkUrl& url = *parsed;
  JsonValue node = link_node_head(url, "trojan", "password");
  const std::string* insecure = url.param("allowInsecure");
  // Always set; true only for exactly "1".
  node.set("skip-cert-verify", JsonValue::boolean(insecure != nullptr && *insecure == "1"));
  if (!url.query.empty()) {
    // sni wins over peer. A type other than ws adds no network key.
    if (auto* sni = url.param("sni"))
      node.set("sni", json_string(*sni));
    else if (auto* peer = url.param("peer"))
      node.set("sni", json_string(*peer));
    const std::string* type = url.param("type");
    if (type != nullptr && *type == "ws") {
      node.set("network", json_string("ws"));
      node.set("ws-opts", build_ws_opts(url));
    }
    if (auto* alpn = url.param("alpn")) node.set("alpn", split_alpn(*alpn));
  }
  return node;
}

Result<ProxyNode, std::string> parse_vmess_link(std::string_view link) {
  // A fresh budget per call, so a lone link is charged against no others.
  AliasBudget budget;
  return parse_vmess_link_with_budget(link, budget);
}

Result<ProxyNode, std::string> parse_vmess_link_with_budget(std::string_view link,
                                                            AliasBudget& budget) {
  std::string_view body = drop_code_points(link, 8);
  // Everything from the first '#' on is ignored. The name comes from the body's ps field, not from
  // the fragment.
  body = body.substr(0, body.find('#'));
  auto bytes = decode_base64_text(body);
  if (!bytes) return fail(kMalformedLink);
  // Invalid UTF-8 is replaced before either reader sees the text.
  std::string text = to_valid_utf8(*bytes);
  std::optional<JsonValue> parsed = flat_json_object(text);
  if (!parsed) {
    // A YAML failure leaves parsed empty, which ends in "malformed link" below.
    auto read = parse_yaml(text, budget);
    if (read) parsed = std::move(read).value();
  }
  if (!parsed || !parsed->is_object()) return fail(kMalformedLink);
  const JsonValue& vmess = *parsed;

  // add, port and id are required. The port may be a number or text, e.g. "+443", checked by
  // parse_port_text.
  auto server = vmess_field_text(vmess, "add");
  if (!server) return fail(kMalformedLink);
  auto port_text = vmess_field_text(vmess, "port");
  std::optional<uint16_t> port = port_text ? parse_port_text(*port_text) : std::nullopt;
  if (!port) return fail(kMalformedLink);
  auto uuid = vmess_field_text(vmess, "id");
  if (!uuid) return fail(kMalformedLink);

  JsonValue node = new_node_object();
  auto name = vmess_field_text(vmess, "ps");
  // A missing or empty ps gives "vmess".
  node.set("name", json_string(name && !name->empty() ? *name : "vmess"));
  node.set("type", json_string("vmess"));
  node.set("server", json_string(*server));
  node.set("port", JsonValue::unsigned_integer(*port));
  node.set("uuid", json_string(*uuid));
  auto aid_text = vmess_field_text(vmess, "aid");
  // A missing or unparsable aid gives 0.
  std::optional<int64_t> aid = aid_text ? parse_int64(*aid_text) : std::nullopt;
  node.set("alterId", JsonValue::integer(aid.value_or(0)));
  auto cipher = vmess_field_text(vmess, "scy");
  // A missing or empty scy gives "auto".
  node.set("cipher", json_string(cipher && !cipher->empty() ? *cipher : "auto"));
  node.set("udp", JsonValue::boolean(true));

  // Case-insensitive: "TLS", "True", "1" and the bool true all enable TLS. Any other value adds no
  // tls key.
  std::string tls = ascii_lower(vmess_field_text(vmess, "tls").value_or(""));
  if (tls == "1" || tls == "true" || tls == "tls") node.set("tls", JsonValue::boolean(true));
  auto sni = vmess_field_text(vmess, "sni");
  if (sni && !sni->empty()) node.set("servername", json_string(*sni));
  auto net = vmess_field_text(vmess, "net");
  // net is compared case-sensitively. path defaults to "/" only when missing or not text; an empty
  // path string stays empty.
  if (net && *net == "ws") {
    node.set("network", json_string("ws"));
    JsonValue ws = JsonValue::object();
    ws.set("path", json_string(vmess_field_text(vmess, "path").value_or("/")));
    auto host = vmess_field_text(vmess, "host");
    if (host && !host->empty()) {
      JsonValue headers = JsonValue::object();
      headers.set("Host", json_string(*host));
      ws.set("headers", std::move(headers));
    }
    node.set("ws-opts", std::move(ws));
  }
  return node;
}

Result<ProxyNode, std::string> parse_ss_link(std::string_view link) {
  std::string_view body = drop_code_points(link, 5);
  std::string name;
  // The name is everything after the first '#', percent-decoded; "ss" when that is empty.
  if (size_t hash = body.find('#'); hash != std::string_view::npos) {
    name = percent_decode_text(body.substr(hash + 1));
    body = body.substr(0, hash);
  }
  if (name.empty()) name = "ss";

  // The last '@' splits user from host, so "a:b@c@h:1" has user "a:b@c".
  if (size_t at = body.rfind('@'); at != std::string_view::npos) {
    std::string_view user_part = body.substr(0, at);
    std::string user;
    auto decoded = decode_base64_text(user_part);
    // base64 is tried first and kept only as valid UTF-8; otherwise the part is percent-decoded.
    if (decoded && is_valid_utf8(*decoded))
      user = std::move(*decoded);
    else
      user = percent_decode_text(user_part);
    // The first colon splits cipher from password, so the password may hold colons.
    size_t colon = user.find(':');
    if (colon == std::string::npos) return fail(ss_failure());

    std::string_view host_part = body.substr(at + 1);
    // Query and trailing slashes are cut: "h:8388/?plugin=x" gives "h:8388". The port follows the
    // last colon, and the host keeps any brackets, e.g. "[::1]".
    host_part = host_part.substr(0, host_part.find('?'));
    while (!host_part.empty() && host_part.back() == '/') host_part.remove_suffix(1);
    size_t port_colon = host_part.rfind(':');
    if (port_colon == std::string_view::npos) return fail(ss_failure());
    auto port = parse_port_text(host_part.substr(port_colon + 1));
    if (!port) return fail(ss_failure());
    return make_ss_node(std::move(name), std::string(host_part.substr(0, port_colon)), *port,
                        user.substr(0, colon), user.substr(colon + 1));
  }

  // Without '@' the whole body must be base64 of cipher:password@host:port.
  auto decoded = decode_base64_text(body);
  if (!decoded) return fail(ss_failure());
  std::string text = to_valid_utf8(*decoded);
  auto groups = ss_whole_pattern().search(text);
  if (!groups || groups->size() < 5) return fail(ss_failure());
  // \d also matches non-ASCII digits; the port must still be ASCII decimal.
  auto port = parse_port_text(*(*groups)[4]);
  if (!port || (*groups)[4]->front() == '+') return fail(ss_failure());
  return make_ss_node(std::move(name), std::string(*(*groups)[3]), *port, std::string(*(*groups)[1]),
                      std::string(*(*groups)[2]));
}

LinkParser link_parser_for(std::string_view scheme) {
  // The scheme must already be lower-cased, as link_scheme gives it; unknown words give null.
  if (scheme == "vless") return &parse_vless_link;
  if (scheme == "trojan") return &parse_trojan_link;
  if (scheme == "vmess") return &parse_vmess_link;
  if (scheme == "ss") return &parse_ss_link;
  return nullptr;
}

std::optional<std::string> link_scheme(std::string_view line) {
  size_t pos = line.find("://");
  if (pos == std::string_view::npos) return std::nullopt;
  return ascii_lower(line.substr(0, pos));
}

}  // namespace qorvane
