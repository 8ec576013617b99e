// The configuration as a whole: top-level settings, DNS and hosts checks,
// and the order in which the sections are read.
#include "config.h"

#include <cstdlib>
#include <set>
#include <string_view>

#include "config_parse.h"

namespace standin {

using namespace detail;

namespace {

// Only checks the dns section and stores nothing in the Config. ipv6 and listen are read and their
// values dropped. Every problem ends the load through fail.
void parse_dns(const Value* section) {
  if (!present(section)) return;
  const Value& dns = *section;
  if (!dns.IsMap()) type_error(dns, "config.RawDNS");
  bool enable = get_bool(dns, "enable", false);
  get_bool(dns, "ipv6", false);
  get_string(dns, "listen", "");
  std::string mode = get_string(dns, "enhanced-mode", "");
  // An absent or empty enhanced-mode is accepted.
  if (!mode.empty() && mode != "normal" && mode != "fake-ip" && mode != "redir-host") {
    fail("invalid dns enhanced-mode: " + mode);
  }
  auto nameservers = get_string_list(dns, "nameserver");
  // An empty nameserver list is an error only when enable is true.
  if (enable && nameservers.empty()) fail("if DNS configuration is turned on, NameServer cannot be empty");
  auto check_servers = [](const std::vector<std::string>& list, const std::string& what) {
    static const std::set<std::string> schemes = {"udp", "tcp", "tls", "https", "http3", "quic",
                                                  "dhcp", "system", "rcode"};
    for (size_t i = 0; i < list.size(); ++i) {
      size_t sep = list[i].find("://");
      if (sep != std::string::npos && schemes.count(list[i].substr(0, sep)) == 0) {
        fail("DNS " + what + "[" + std::to_string(i) + "] format error: unsupported scheme " +
             list[i].substr(0, sep));
      }
      if (list[i].empty()) fail("DNS " + what + "[" + std::to_string(i) + "] format error: empty");
    }
  };
  check_servers(nameservers, "NameServer");
  check_servers(get_string_list(dns, "fallback"), "FallBack");
  check_servers(get_string_list(dns, "proxy-server-nameserver"), "ProxyServerNameServer");
  check_servers(get_string_list(dns, "direct-nameserver"), "DirectNameServer");
  for (const auto& server : get_string_list(dns, "default-nameserver")) {
    std::string host = server;
    size_t sep = host.find("://");
    if (sep != std::string::npos) host = host.substr(sep + 3);
    std::string h;
    uint16_t p;
    if (split_host_port(host, h, p)) host = h;
    if (!IpAddr::parse(host) && host != "system" && server.rfind("dhcp://", 0) != 0) {
      fail("dns: default nameserver should be pure IP: " + server);
    }
  }
}

// Keys are lowercased. A value is one string or a list of strings, and entries are kept in file
// order, which lookup_hosts relies on.
void parse_hosts(const Value* section, Config& config) {
  if (!present(section)) return;
  const Value& hosts = *section;
  if (!hosts.IsMap()) type_error(hosts, "map[string]any");
  for (size_t i = 0; i < hosts.entries(); ++i) {
    const Value& key = hosts.key(i);
    const Value& value = hosts.value(i);
    if (!key.IsScalar()) type_error(key, "string");
    HostEntry host;
    host.pattern = lower_ascii(key.Scalar());
    if (value.IsScalar()) {
      host.values.push_back(value.Scalar());
    } else if (value.IsSequence()) {
      for (const auto& v : value.items) {
        if (!v->IsScalar()) type_error(*v, "string");
        host.values.push_back(v->Scalar());
      }
    } else {
      type_error(value, "string");
    }
    // An empty list leaves the entry without values, which is rejected here.
    if (host.values.empty()) fail("parse hosts error: " + host.pattern + " has no address");
    config.hosts.push_back(std::move(host));
  }
}

// The `proxies` section, one node at a time as it is read; the first
// failure is kept for its turn among the checks.
struct ProxyList {
  // With kept set to null, parsed nodes are dropped, but their names still enter the shared
  // NameSet, where later sections find them.
  ProxyList(NameSet& all_names, std::vector<Node>* kept) : names(all_names), keep(kept) {}

  NameSet& names;
  std::vector<Node>* keep;  // null: only the names are kept
  std::string error;
  size_t index = 0;

  void add(const Value& item) {
    // After the first error, later items are ignored. index is still advanced for a failing item,
    // so messages number items by position.
    if (!error.empty()) return;
    try {
      Node node = parse_node(item, "proxy " + std::to_string(index++) + ": ");
      // The name is copied when the node is kept and moved when it is dropped. Because the set
      // starts with the built-in names, a proxy that reuses one of them counts as a duplicate.
      auto [name, fresh] = names.insert(keep ? node.name : std::move(node.name));
      if (!fresh) fail("proxy " + *name + " is the duplicate name");
      if (keep) keep->push_back(std::move(node));
    } catch (const LoadError& e) {
      // The message is stored, not thrown, because items arrive through the reader's callback
      // during reading. parse_document raises it later.
      error = e.what();
    }
  }
};

// The `rules` section's lines, kept as read until the names they point to are known.
struct RuleLines {
  std::vector<std::string> lines;
  std::string error;  // an item that is not a line; the lines before it still count

  void add(const Value& item) {
    if (!error.empty()) return;
    // The first item that is not a string stops collection. The lines before it are still parsed
    // as rules before this error is raised.
    if (!item.IsScalar()) {
      error = unmarshal_error(item, "string");
      return;
    }
    lines.push_back(item.Scalar());
  }
};

// Parses in this order: YAML syntax, root type, top-level settings and port ranges, dns, hosts,
// proxies, providers, groups, then rules. The first failure throws, so an earlier section's error
// hides any in later sections. proxies and rules items are handed to their collectors either as
// the reader streams them or, when not streamed, after reading.
std::shared_ptr<Config> parse_document(std::string_view text, const std::string& path,
                                       const std::string& home, const LoadOptions& options) {
  auto config = std::make_shared<Config>();
  NameSet names(builtin_names().begin(), builtin_names().end());
  ProxyList proxy_list(names, options.keep_nodes ? &config->proxies : nullptr);
  RuleLines rule_lines;
  DocumentReader reader;
  reader.stream("proxies", [&](const Value& item) { proxy_list.add(item); });
  reader.stream("rules", [&](const Value& item) { rule_lines.add(item); });
  try {
    reader.read(text);
  } catch (const SyntaxError& e) {
    // Syntax errors are reported with a "yaml: " prefix.
    fail(std::string("yaml: ") + e.what());
  }
  ValuePtr document = reader.resolved_root();
  Value empty;
  // An empty document has no root, so it is treated as a null value and every default applies.
  const Value& root = document ? *document : empty;
  if (!root.IsNull() && !root.IsMap()) type_error(root, "config.RawConfig");

  config->path = path;
  config->home = home;
  config->port = get_int(root, "port", 0);
  config->socks_port = get_int(root, "socks-port", 0);
  config->mixed_port = get_int(root, "mixed-port", 0);
  config->bind_address = get_string(root, "bind-address", "*");
  config->allow_lan = get_bool(root, "allow-lan", false);
  config->external_controller = get_string(root, "external-controller", "");
  config->secret = get_string(root, "secret", "");
  // The mode is compared in lowercase, so "Global" is accepted; log-level is passed as written.
  std::string mode = lower_ascii(get_string(root, "mode", "rule"));
  if (mode == "rule") config->mode = Mode::Rule;
  else if (mode == "global") config->mode = Mode::Global;
  else if (mode == "direct") config->mode = Mode::Direct;
  else fail("invalid mode: " + mode);
  std::string level = get_string(root, "log-level", "info");
  if (!parse_level(level, config->log_level)) fail("invalid log-level: " + level);
  config->ipv6 = get_bool(root, "ipv6", true);
  config->unified_delay = get_bool(root, "unified-delay", false);
  // The geodata_mode load option forces geodata mode on whatever the file says.
  config->geodata_mode = get_bool(root, "geodata-mode", false) || options.geodata_mode;
  config->geo_auto_update = get_bool(root, "geo-auto-update", false);
  // The ports are read again for the range check. For example, port: 70000 fails with "invalid
  // port: 70000", even though the value was already assigned above.
  for (const char* port_key : {"port", "socks-port", "mixed-port"}) {
    int64_t v = get_int(root, port_key, 0);
    if (v < 0 || v > 65535) fail(std::string("invalid ") + port_key + ": " + std::to_string(v));
  }
  parse_dns(field(root, "dns"));
  parse_hosts(field(root, "hosts"), *config);

  const Value* proxies = field(root, "proxies");
  if (present(proxies)) {
    if (!proxies->IsSequence()) type_error(*proxies, "[]map[string]any");
    // Streamed items already went through proxy_list.add during reading, so only a section that
    // was not streamed is fed here. This keeps names from being inserted twice.
    if (!proxies->streamed) {
      for (const auto& item : proxies->items) proxy_list.add(*item);
    }
    if (!proxy_list.error.empty()) fail(proxy_list.error);
  }
  parse_providers(field(root, "proxy-providers"), *config, options);
  parse_groups(field(root, "proxy-groups"), *config, names);
  // GLOBAL is added only after the groups are read, so it is among the known names just for the
  // rules.
  names.insert("GLOBAL");

  std::set<std::string> rule_sets;
  const Value* rule_providers = field(root, "rule-providers");
  // Only the rule provider names are collected, so rules can refer to them. A non-map section or a
  // non-string key is skipped here.
  if (rule_providers && rule_providers->IsMap()) {
    for (size_t i = 0; i < rule_providers->entries(); ++i) {
      if (rule_providers->key(i).IsScalar()) rule_sets.insert(rule_providers->key(i).Scalar());
    }
  }
  GeoContext geo;
  geo.home = home;
  geo.dat_mode = config->geodata_mode;
  const Value* rules = field(root, "rules");
  if (present(rules)) {
    if (!rules->IsSequence()) type_error(*rules, "[]string");
    if (!rules->streamed) {
      for (const auto& item : rules->items) rule_lines.add(*item);
    }
    // Each line is parsed with its index and the full set of names. A bad line throws before any
    // stored non-string error. For example, ["MATCH,DIRECT", {a: 1}] parses the first line, then
    // fails on the map.
    for (size_t i = 0; i < rule_lines.lines.size(); ++i) {
      config->rules.push_back(parse_rule(rule_lines.lines[i], i, names, rule_sets, geo));
    }
    if (!rule_lines.error.empty()) fail(rule_lines.error);
  }
  return config;
}

}  // namespace

// The trailing return covers values outside the three listed modes.
std::string mode_name(Mode mode) {
  switch (mode) {
    case Mode::Rule: return "rule";
    case Mode::Global: return "global";
    case Mode::Direct: return "direct";
  }
  return "rule";
}

// Paths are compared after a purely textual cleanup that does not resolve symlinks. Empty and "."
// parts are dropped, ".." removes the previous part, and a relative path is read from "/". For
// example, "/home/u/../etc" becomes "/home/etc", and "a/b" becomes "/a/b". The allowed roots are
// home plus each non-empty entry of the colon-separated SAFE_PATHS. A root that cleans to "/"
// allows every path. Matching uses root + "/", so "/home/user2" is not inside "/home/user".
bool is_safe_path(const std::string& path, const std::string& home) {
  auto clean = [](const std::string& p) {
    std::vector<std::string> parts;
    for (const auto& part : split(p, '/')) {
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? std::string("/") : out;
  };
  std::string target = clean(path);
  std::vector<std::string> roots = {home};
  if (const char* safe = std::getenv("SAFE_PATHS")) {
    for (const auto& s : split(safe, ':')) {
      if (!s.empty()) roots.push_back(s);
    }
  }
  for (const auto& r : roots) {
    std::string root = clean(r);
    if (root == "/" || target == root || target.rfind(root + "/", 0) == 0) return true;
  }
  return false;
}

// Only LoadError is caught; it becomes result.error and leaves config null.
LoadResult load_config_text(const std::string& text, const std::string& path, const std::string& home,
                            const LoadOptions& options) {
  LoadResult result;
  try {
    result.config = parse_document(text, path, home, options);
  } catch (const detail::LoadError& e) {
    result.error = e.what();
  }
  return result;
}

LoadResult load_config_file(const std::string& path, const std::string& home, const LoadOptions& options) {
  std::string text, error;
  // A file that cannot be read, or is larger than kConfigFileLimit, returns read_whole_file's
  // error without parsing.
  if (!read_whole_file(path, kConfigFileLimit, text, error)) return LoadResult{nullptr, error};
  return load_config_text(text, path, home, options);
}

// Each of up to 8 rounds picks one entry. An exact match wins and ends the scan; otherwise the
// last matching wildcard entry in file order is used. If the entry's values include IPs, those are
// returned and non-IP values are dropped. If not, its first value becomes the name for the next
// round, so aliases can be chained.
std::vector<IpAddr> lookup_hosts(const Config& config, const std::string& host) {
  std::string name = lower_ascii(host);
  for (int depth = 0; depth < 8; ++depth) {
    const HostEntry* best = nullptr;
    for (const auto& entry : config.hosts) {
      const std::string& p = entry.pattern;
      bool hit = false;
      if (p == name) {
        hit = true;
      } else if (p.rfind("+.", 0) == 0 || (p.size() > 1 && p[0] == '.')) {
        std::string suffix = p[0] == '+' ? p.substr(2) : p.substr(1);
        hit = name == suffix || (name.size() > suffix.size() &&
                                 name.compare(name.size() - suffix.size() - 1, std::string::npos, "." + suffix) == 0);
      } else if (p.rfind("*.", 0) == 0) {
        std::string suffix = p.substr(1);
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), std::string::npos, suffix) == 0) {
          std::string head = name.substr(0, name.size() - suffix.size());
          hit = head.find('.') == std::string::npos && !head.empty();
        }
      }
      if (hit && (best == nullptr || best->pattern != name)) best = &entry;
      if (hit && p == name) break;
    }
    if (best == nullptr) break;
    std::vector<IpAddr> out;
    for (const auto& v : best->values) {
      if (auto ip = IpAddr::parse(v)) out.push_back(*ip);
    }
    if (!out.empty()) return out;
    // front() has a value for entries from parse_hosts, which rejects entries with no values.
    name = lower_ascii(best->values.front());
  }
  // localhost gives both loopback addresses only when no entry produced addresses, including when
  // an alias chain ends at "localhost".
  if (name == "localhost") return {*IpAddr::parse("127.0.0.1"), *IpAddr::parse("::1")};
  return {};
}

}  // namespace standin
