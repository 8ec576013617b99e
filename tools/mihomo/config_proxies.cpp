// Proxies, proxy providers and proxy groups of a configuration.
#include <functional>
#include <map>
#include <set>

#include "config_parse.h"

namespace standin::detail {

namespace {

// One supported proxy type: the type as configured, the adapter name the core reports for it, and
// the keys that must be present before any value of the node is decoded.
struct TypeRule {
  const char* type;
  const char* adapter;
  std::vector<const char*> required;
};

// Built once on first call and shared by parse_node and Node::adapter_type, so a type missing from
// this table is refused at load time.
const std::vector<TypeRule>& type_rules() {
  static const std::vector<TypeRule> rules = {
      {"ss", "Shadowsocks", {"name", "server", "port", "password", "cipher"}},
      {"ssr", "ShadowsocksR", {"name", "server", "port", "password", "cipher", "obfs", "protocol"}},
      {"snell", "Snell", {"name", "server", "port", "psk"}},
      {"socks5", "Socks5", {"name", "server", "port"}},
      {"http", "Http", {"name", "server", "port"}},
      {"vmess", "Vmess", {"name", "server", "port", "uuid", "alterId", "cipher"}},
      {"vless", "Vless", {"name", "server", "port", "uuid"}},
      {"trojan", "Trojan", {"name", "server", "port", "password"}},
      {"hysteria", "Hysteria", {"name", "server", "up", "down"}},
      {"hysteria2", "Hysteria2", {"name", "server"}},
      {"tuic", "Tuic", {"name", "server", "port"}},
      {"wireguard", "WireGuard", {"name", "server", "port", "private-key"}},
      {"ssh", "Ssh", {"name", "server", "port", "username"}},
      {"mieru", "Mieru", {"name", "server", "transport", "username", "password"}},
      {"anytls", "AnyTLS", {"name", "server", "port", "password"}},
      {"direct", "Direct", {"name"}},
      {"dns", "Dns", {"name"}},
  };
  return rules;
}

// A linear, case-sensitive search by configured type, for example "ss" but not "SS"; it returns
// null when the table has no such type.
const TypeRule* find_type(const std::string& type) {
  for (const auto& type_rule : type_rules()) {
    if (type == type_rule.type) return &type_rule;
  }
  return nullptr;
}

// Shadowsocks methods are lower-cased before the lookup, so "AES-256-GCM" is accepted as
// "aes-256-gcm". An empty method is in neither set and fails.
bool known_ss_cipher(const std::string& cipher) {
  static const std::set<std::string> ciphers = {
      "none", "dummy", "rc4", "rc4-md5", "bf-cfb", "chacha20", "chacha20-ietf", "xchacha20",
      "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
      "camellia-128-cfb", "camellia-192-cfb", "camellia-256-cfb",
      "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-ccm", "aes-192-ccm", "aes-256-ccm",
      "aes-128-gcm-siv", "aes-256-gcm-siv", "chacha20-poly1305", "chacha20-ietf-poly1305",
      "xchacha20-poly1305", "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305",
      "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "rabbit128-poly1305", "aegis-128l", "aegis-256",
      "aez-384", "deoxys-ii-256-128",
      "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
      "2022-blake3-chacha8-poly1305"};
  return ciphers.count(lower_ascii(cipher)) != 0;
}

// Unlike the Shadowsocks check, this comparison is case-sensitive, so "AUTO" is refused while
// "auto" passes.
bool known_vmess_cipher(const std::string& cipher) {
  static const std::set<std::string> ciphers = {"auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305",
                                                "aes-128-cfb"};
  return ciphers.count(cipher) != 0;
}

// A relative path is joined to home after one leading "./" is dropped. For example, home "/h" with
// "./p/a.yaml" gives "/h/p/a.yaml", and "/x" is kept as it is. Nothing else is normalised, so
// is_safe_path judges the joined text.
std::string absolute_in(const std::string& home, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string rel = path;
  if (rel.rfind("./", 0) == 0) rel = rel.substr(2);
  return home + "/" + rel;
}

// An empty filter means no filter and yields null, and callers test for null before searching. A
// pattern that does not compile stops the whole load, with the context put before the compiler's
// message.
std::shared_ptr<Pattern> compile_filter(const std::string& text, const std::string& context) {
  if (text.empty()) return nullptr;
  std::string error;
  auto p = Pattern::compile(text, error);
  if (!p) fail(context + error);
  return p;
}

// The nodes of a provider file, read one at a time; a broken file or node
// gives none, and the reason is logged.
std::vector<Node> read_provider_nodes(const Provider& provider) {
  std::vector<Node> nodes;
  // Inline providers have no path, so there is no file to read.
  if (provider.path.empty()) return nodes;
  std::string text, error;
  // A missing, unreadable or oversized file is logged, not thrown. The provider then loads with no
  // nodes, and the rest of the configuration still loads.
  if (!read_whole_file(provider.path, kConfigFileLimit, text, error)) {
    log_error("initial proxy provider " + provider.name + " error: " + error);
    return nodes;
  }
  // Once this is set, later items are skipped. After reading, the whole provider is refused with
  // this first message.
  std::string failure;  // of the first node that failed
  size_t index = 0;
  // Called for each item of `proxies`, either by the reader while it streams or by the loop below.
  // The index in messages counts every item parsed, including those the filters then drop.
  auto take = [&](const Value& item) {
    if (!failure.empty()) return;
    try {
      Node node = parse_node(item, "proxy " + std::to_string(index++) + ": ");
      // A node must match `filter` and must not match `exclude-filter`. A dropped node is not an
      // error.
      if (provider.filter && !provider.filter->search(node.name)) return;
      if (provider.exclude_filter && provider.exclude_filter->search(node.name)) return;
      nodes.push_back(std::move(node));
    } catch (const LoadError& e) {
      failure = e.what();
    }
  };
  try {
    DocumentReader reader;
    // Registered before read, so the reader can hand list items over one at a time as it parses
    // them.
    reader.stream("proxies", take);
    reader.read(text);
    ValuePtr doc = reader.resolved_root();
    const Value* list = doc ? field(*doc, "proxies") : nullptr;
    // A file without a `proxies` key gives an empty provider, not an error.
    if (!present(list)) return {};
    if (!list->IsSequence()) fail("proxies is not a list");
    // When the reader kept the list instead of streaming it, its items are parsed here through the
    // same lambda, so both paths obey the same first-failure rule.
    if (!list->streamed) {
      for (const auto& item : list->items) take(*item);
    }
    // The first node failure becomes the provider's failure, so the catch below clears every node
    // already taken. A provider is all or nothing.
    if (!failure.empty()) fail(failure);
  } catch (const SyntaxError& e) {
    // Syntax errors get the "yaml: " prefix used in the core's messages. Either kind of failure
    // leaves this provider empty without stopping the load.
    log_error("initial proxy provider " + provider.name + " error: yaml: " + e.what());
    nodes.clear();
  } catch (const LoadError& e) {
    log_error("initial proxy provider " + provider.name + " error: " + e.what());
    nodes.clear();
  }
  return nodes;
}

}  // namespace

// Targets that exist without being configured. Group members and rule targets are checked against
// a name set that holds these.
const std::vector<std::string>& builtin_names() {
  static const std::vector<std::string> names = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
  return names;
}

// Checks run in a fixed order, so the first failure gives the core's message: a mapping, then a
// type present and known, then required keys present, then value kinds and ciphers. Every message
// starts with `context`.
Node parse_node(const Value& n, const std::string& context) {
  if (!n.IsMap()) fail(context + "expected a mapping");
  const Value* type_node = field(n, "type");
  if (!present(type_node) || !type_node->IsScalar()) fail(context + "missing type");
  Node node;
  node.type = type_node->Scalar();
  const TypeRule* type_rule = find_type(node.type);
  if (type_rule == nullptr) fail(context + "unsupport proxy type: " + node.type);
  // Only presence is checked here. The kind of each value is checked when it is decoded below.
  for (const char* key : type_rule->required) {
    if (!present(field(n, key))) fail(context + "key '" + key + "' missing");
  }
  node.name = weak_string(n, "name", context).value_or("");
  if (node.name.empty()) fail(context + "name is empty");
  node.server = weak_string(n, "server", context).value_or("");
  node.port = weak_int(n, "port", context).value_or(0);
  // These values are decoded and then dropped. A value of the wrong kind still fails the load even
  // though the node keeps nothing of it.
  weak_int(n, "alterId", context);
  node.dialer_proxy = weak_string(n, "dialer-proxy", context).value_or("");
  node.username = weak_string(n, "username", context).value_or("");
  node.password = weak_string(n, "password", context).value_or("");
  node.udp = weak_bool(n, "udp", context).value_or(false);
  weak_bool(n, "tls", context);
  weak_bool(n, "skip-cert-verify", context);
  if (node.type == "ss") {
    std::string cipher = weak_string(n, "cipher", context).value_or("");
    if (!known_ss_cipher(cipher)) fail(context + "ss " + node.name + " initialize error: unknown method: " + cipher);
  } else if (node.type == "vmess") {
    std::string cipher = weak_string(n, "cipher", context).value_or("");
    if (!known_vmess_cipher(cipher)) fail(context + "unknown security type: " + cipher);
  }
  return node;
}

// Must run before parse_groups, which checks each group's `use` against config.providers. A bad
// section shape or a bad entry stops the whole load, while a provider whose file or payload fails
// only ends up empty.
void parse_providers(const Value* map, Config& config, const LoadOptions& options) {
  if (!present(map)) return;
  if (!map->IsMap()) type_error(*map, "map[string]map[string]any");
  for (size_t entry = 0; entry < map->entries(); ++entry) {
    if (!map->key(entry).IsScalar()) type_error(map->key(entry), "string");
    Provider p;
    p.name = map->key(entry).Scalar();
    std::string context = "parse proxy provider " + p.name + " error: ";
    const Value& body = map->value(entry);
    if (!body.IsMap()) fail(context + "expected a mapping");
    const Value* type = field(body, "type");
    if (!present(type) || !type->IsScalar()) fail(context + "key 'type' missing");
    p.type = type->Scalar();
    std::string path = weak_string(body, "path", context).value_or("");
    p.url = weak_string(body, "url", context).value_or("");
    // Each vehicle type has its own required key. For example, an http provider "sub" without a
    // path defaults to "proxies/sub.yaml", and an inline provider drops any path it is given.
    if (p.type == "file") {
      if (path.empty()) fail(context + "key 'path' missing");
    } else if (p.type == "http") {
      if (p.url.empty()) fail(context + "key 'url' missing");
      if (path.empty()) path = "proxies/" + p.name + ".yaml";
    } else if (p.type == "inline") {
      path.clear();
    } else {
      fail(context + "unsupported vehicle type: " + p.type);
    }
    // Only file and http providers reach the home and SAFE_PATHS check, on the path after it is
    // made absolute.
    if (!path.empty()) {
      p.path = absolute_in(config.home, path);
      if (!is_safe_path(p.path, config.home)) {
        fail(context + "path is not subpath of home directory or SAFE_PATHS: " + p.path);
      }
    }
    const Value* health = field(body, "health-check");
    // A health-check that is not a map is ignored, not refused.
    if (health && health->IsMap()) p.health_url = get_string(*health, "url", "");
    p.filter = compile_filter(weak_string(body, "filter", context).value_or(""), context);
    p.exclude_filter = compile_filter(weak_string(body, "exclude-filter", context).value_or(""), context);
    // The duplicate check comes after both filters compile, so a repeated entry with a bad filter
    // reports the filter error.
    for (const auto& other : config.providers) {
      if (other.name == p.name) fail(context + "duplicate provider name");
    }
    // Only run and reload fill nodes. The check leaves every provider's node list empty.
    if (options.read_providers) {
      if (p.type == "inline") {
        const Value* payload = field(body, "payload");
        if (payload && payload->IsSequence()) {
          size_t i = 0;
          // Payload items are parsed in order. The first bad item empties the provider and stops,
          // as with file providers.
          for (const auto& item : payload->items) {
            try {
              p.nodes.push_back(parse_node(*item, "proxy " + std::to_string(i++) + ": "));
            } catch (const LoadError& e) {
              log_error("initial proxy provider " + p.name + " error: " + e.what());
              p.nodes.clear();
              break;
            }
          }
        }
      } else {
        p.nodes = read_provider_nodes(p);
      }
      log_info("Start initial provider " + p.name);
    }
    config.providers.push_back(std::move(p));
  }
}

// Expects `names` to hold the proxy and built-in names already; group names are added here.
// Members are checked only after every group is in, so a group may list one defined further down.
void parse_groups(const Value* list, Config& config, NameSet& names) {
  if (!present(list)) return;
  if (!list->IsSequence()) type_error(*list, "[]map[string]any");
  size_t index = 0;
  for (const auto& entry : list->items) {
    const Value& item = *entry;
    std::string context = "proxy group[" + std::to_string(index++) + "]: ";
    if (!item.IsMap()) fail(context + "expected a mapping");
    Group g;
    auto name = weak_string(item, "name", context);
    auto type = weak_string(item, "type", context);
    if (!name) fail(context + "key 'name' missing");
    if (!type) fail(context + "key 'type' missing");
    g.name = *name;
    g.type = *type;
    if (g.name.empty()) fail(context + "name is empty");
    context = "proxy group " + g.name + ": ";
    if (g.type != "select" && g.type != "url-test" && g.type != "fallback" && g.type != "load-balance" &&
        g.type != "relay") {
      fail(context + "unsupported type: " + g.type);
    }
    g.proxies = get_string_list(item, "proxies");
    g.use = get_string_list(item, "use");
    bool all = weak_bool(item, "include-all", context).value_or(false);
    g.include_all_proxies = all || weak_bool(item, "include-all-proxies", context).value_or(false);
    g.include_all_providers = all || weak_bool(item, "include-all-providers", context).value_or(false);
    g.url = weak_string(item, "url", context).value_or("");
    g.filter = compile_filter(weak_string(item, "filter", context).value_or(""), context);
    g.exclude_filter = compile_filter(weak_string(item, "exclude-filter", context).value_or(""), context);
    if (g.proxies.empty() && g.use.empty() && !g.include_all_proxies && !g.include_all_providers) {
      fail(context + "`use` or `proxies` missing");
    }
    // Groups share one name set with proxies and earlier groups, so any repeated name is refused.
    if (!names.insert(g.name).second) fail(context + "the duplicate name");
    config.groups.push_back(std::move(g));
  }
  // Members exist, providers exist, and no group contains itself.
  std::map<std::string, const Group*> by_name;
  // These pointers into config.groups stay valid because the vector is not changed after this
  // point.
  for (const auto& g : config.groups) by_name[g.name] = &g;
  for (const auto& g : config.groups) {
    for (const auto& member : g.proxies) {
      if (names.count(member) == 0) fail("proxy group " + g.name + ": '" + member + "' not found");
    }
    for (const auto& use : g.use) {
      bool found = false;
      // Matched against config.providers, so providers must be parsed before groups.
      for (const auto& p : config.providers) found = found || p.name == use;
      if (!found) fail("proxy group " + g.name + ": '" + use + "' not found");
    }
  }
  // A depth-first walk over `proxies` members that are groups; a missing entry reads as 0, not yet
  // visited. If A lists B and B lists A, the walk visits A, then B, which finds A still at 1 and
  // fails with "[B A]". Members named in `use` are not followed.
  std::map<std::string, int> state;  // 1 visiting, 2 done
  std::function<void(const Group&)> visit = [&](const Group& g) {
    state[g.name] = 1;
    for (const auto& member : g.proxies) {
      auto it = by_name.find(member);
      // Members that are proxies or built-ins cannot close a loop.
      if (it == by_name.end()) continue;
      if (state[member] == 1) {
        fail("loop is detected in ProxyGroup, please check following ProxyGroups: [" + g.name + " " + member + "]");
      }
      if (state[member] == 0) visit(*it->second);
    }
    state[g.name] = 2;
  };
  for (const auto& g : config.groups) {
    if (state[g.name] == 0) visit(g);
  }
}

}  // namespace standin::detail

namespace standin {

std::string Node::adapter_type() const {
  const detail::TypeRule* type_rule = detail::find_type(type);
  // A type missing from the table reports its configured text unchanged.
  return type_rule ? type_rule->adapter : type;
}

std::string Group::adapter_type() const {
  if (type == "url-test") return "URLTest";
  if (type == "fallback") return "Fallback";
  if (type == "load-balance") return "LoadBalance";
  if (type == "relay") return "Relay";
  // "select", like any other text, reports Selector. parse_groups has already refused other types.
  return "Selector";
}

std::string Provider::vehicle_type() const {
  if (type == "http") return "HTTP";
  if (type == "inline") return "Inline";
  // Any type other than http or inline reports File. parse_providers refuses other types before
  // this is asked.
  return "File";
}

}  // namespace standin
