#include "config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace standin {

namespace {

struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message) { throw LoadError(message); }

bool read_whole_file(const std::string& path, std::string& out, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    error = "open " + path + ": " + reason;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "read " + path + ": is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "open " + path + ": permission denied";
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return true;
}

// --- YAML helpers -----------------------------------------------------------

bool is_quoted(const YAML::Node& n) { return n.Tag() == "!"; }

std::optional<int64_t> parse_int(const std::string& text) {
  std::string s;
  for (char c : text) if (c != '_') s += c;
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    if (value > (INT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return negative ? -value : value;
}

std::optional<bool> parse_bool(const std::string& s) {
  static const char* const yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
  static const char* const no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"};
  for (const char* w : yes) if (s == w) return true;
  for (const char* w : no) if (s == w) return false;
  return std::nullopt;
}

std::string tag_of(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Null: return "!!null";
    default: break;
  }
  if (is_quoted(n)) return "!!str";
  if (parse_int(n.Scalar())) return "!!int";
  if (n.Scalar() == "true" || n.Scalar() == "false") return "!!bool";
  char* end = nullptr;
  std::strtod(n.Scalar().c_str(), &end);
  if (!n.Scalar().empty() && end && *end == '\0') return "!!float";
  return "!!str";
}

int line_of(const YAML::Node& n) { return n.Mark().line + 1; }

[[noreturn]] void type_error(const YAML::Node& n, const std::string& into) {
  std::string shown = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
  fail("yaml: unmarshal errors:\n  line " + std::to_string(line_of(n)) + ": cannot unmarshal " + tag_of(n) +
       shown + " into " + into);
}

// A deep copy with every "<<" merge key resolved: explicit keys win over
// merged ones, and of several merged maps the earlier wins.
YAML::Node resolve_merges(const YAML::Node& n, int depth) {
  if (depth > 64) fail("yaml: document nested too deeply");
  switch (n.Type()) {
    case YAML::NodeType::Sequence: {
      YAML::Node out(YAML::NodeType::Sequence);
      for (const auto& child : n) out.push_back(resolve_merges(child, depth + 1));
      return out;
    }
    case YAML::NodeType::Map: {
      YAML::Node out(YAML::NodeType::Map);
      std::set<std::string> seen;
      std::vector<YAML::Node> merges;
      for (const auto& entry : n) {
        const YAML::Node& key = entry.first;
        if (key.IsScalar() && key.Scalar() == "<<" && !is_quoted(key)) {
          merges.push_back(entry.second);
          continue;
        }
        if (key.IsScalar()) {
          if (!seen.insert(key.Scalar()).second) continue;
        }
        out.force_insert(resolve_merges(key, depth + 1), resolve_merges(entry.second, depth + 1));
      }
      std::vector<YAML::Node> sources;
      for (const auto& m : merges) {
        if (m.IsMap()) {
          sources.push_back(m);
        } else if (m.IsSequence()) {
          for (const auto& item : m) {
            if (!item.IsMap()) fail("yaml: map merge requires map or sequence of maps as the value");
            sources.push_back(item);
          }
        } else {
          fail("yaml: map merge requires map or sequence of maps as the value");
        }
      }
      for (const auto& source : sources) {
        YAML::Node resolved = resolve_merges(source, depth + 1);
        for (const auto& entry : resolved) {
          if (entry.first.IsScalar() && !seen.insert(entry.first.Scalar()).second) continue;
          out.force_insert(entry.first, entry.second);
        }
      }
      return out;
    }
    default:
      return YAML::Clone(n);
  }
}

YAML::Node field(const YAML::Node& map, const std::string& key) {
  if (!map.IsMap()) return YAML::Node();
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
  }
  return YAML::Node();
}

bool present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

// Typed top-level values: as strict as decoding into typed fields.
int64_t get_int(const YAML::Node& map, const std::string& key, int64_t fallback) {
  YAML::Node n = field(map, key);
  if (!present(n)) return fallback;
  if (!n.IsScalar() || is_quoted(n)) type_error(n, "int");
  auto v = parse_int(n.Scalar());
  if (!v) type_error(n, "int");
  return *v;
}

bool get_bool(const YAML::Node& map, const std::string& key, bool fallback) {
  YAML::Node n = field(map, key);
  if (!present(n)) return fallback;
  if (!n.IsScalar() || is_quoted(n)) type_error(n, "bool");
  auto v = parse_bool(n.Scalar());
  if (!v) type_error(n, "bool");
  return *v;
}

std::string get_string(const YAML::Node& map, const std::string& key, const std::string& fallback) {
  YAML::Node n = field(map, key);
  if (!present(n)) return fallback;
  if (!n.IsScalar()) type_error(n, "string");
  return n.Scalar();
}

std::vector<std::string> get_string_list(const YAML::Node& map, const std::string& key) {
  std::vector<std::string> out;
  YAML::Node n = field(map, key);
  if (!present(n)) return out;
  if (!n.IsSequence()) type_error(n, "[]string");
  for (const auto& item : n) {
    if (!item.IsScalar()) type_error(item, "string");
    out.push_back(item.Scalar());
  }
  return out;
}

// Loosely typed values inside proxies, as the core's option decoder reads them.
std::optional<std::string> weak_string(const YAML::Node& map, const std::string& key, const std::string& context) {
  YAML::Node n = field(map, key);
  if (!present(n)) return std::nullopt;
  if (!n.IsScalar()) fail(context + "'" + key + "' expected type 'string', got unconvertible type");
  return n.Scalar();
}

std::optional<int64_t> weak_int(const YAML::Node& map, const std::string& key, const std::string& context) {
  YAML::Node n = field(map, key);
  if (!present(n)) return std::nullopt;
  if (!n.IsScalar()) fail(context + "'" + key + "' expected type 'int', got unconvertible type");
  if (auto b = parse_bool(n.Scalar()); b && !is_quoted(n)) return *b ? 1 : 0;
  auto v = parse_int(n.Scalar());
  if (!v) fail(context + "cannot parse '" + key + "' as int: strconv.ParseInt: parsing \"" + n.Scalar() +
               "\": invalid syntax");
  return *v;
}

std::optional<bool> weak_bool(const YAML::Node& map, const std::string& key, const std::string& context) {
  YAML::Node n = field(map, key);
  if (!present(n)) return std::nullopt;
  if (!n.IsScalar()) fail(context + "'" + key + "' expected type 'bool', got unconvertible type");
  if (auto b = parse_bool(n.Scalar())) return *b;
  if (auto i = parse_int(n.Scalar())) return *i != 0;
  fail(context + "cannot parse '" + key + "' as bool: strconv.ParseBool: parsing \"" + n.Scalar() +
       "\": invalid syntax");
}

// --- nodes ------------------------------------------------------------------

struct TypeSpec {
  const char* type;
  const char* adapter;
  std::vector<const char*> required;
};

const std::vector<TypeSpec>& type_specs() {
  static const std::vector<TypeSpec> specs = {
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
  return specs;
}

const TypeSpec* find_type(const std::string& type) {
  for (const auto& type_rule : type_specs()) {
    if (type == type_rule.type) return &type_rule;
  }
  return nullptr;
}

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

bool known_vmess_cipher(const std::string& cipher) {
  static const std::set<std::string> ciphers = {"auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305",
                                                "aes-128-cfb"};
  return ciphers.count(cipher) != 0;
}

Node parse_node(const YAML::Node& n, const std::string& context) {
  if (!n.IsMap()) fail(context + "expected a mapping");
  YAML::Node type_node = field(n, "type");
  if (!present(type_node) || !type_node.IsScalar()) fail(context + "missing type");
  Node node;
  node.type = type_node.Scalar();
  const TypeSpec* type_rule = find_type(node.type);
  if (type_rule == nullptr) fail(context + "unsupport proxy type: " + node.type);
  for (const char* key : type_rule->required) {
    if (!present(field(n, key))) fail(context + "key '" + key + "' missing");
  }
  node.name = weak_string(n, "name", context).value_or("");
  if (node.name.empty()) fail(context + "name is empty");
  node.server = weak_string(n, "server", context).value_or("");
  node.port = weak_int(n, "port", context).value_or(0);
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

// --- names and addresses ----------------------------------------------------

const std::vector<std::string>& builtin_names() {
  static const std::vector<std::string> names = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
  return names;
}

std::string punycode_label(const std::u32string& label) {
  const uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto adapt = [&](uint64_t delta, uint64_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    uint64_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  auto digit = [](uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  std::string out;
  for (char32_t c : label) if (c < 0x80) out += static_cast<char>(c);
  uint64_t b = out.size(), h = b;
  if (b > 0) out += '-';
  uint64_t n = 128, delta = 0, bias = 72;
  while (h < label.size()) {
    uint64_t m = UINT32_MAX;
    for (char32_t c : label) if (c >= n && c < m) m = c;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n) ++delta;
      if (c == n) {
        uint64_t q = delta;
        for (uint64_t k = base;; k += base) {
          uint64_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return "xn--" + out;
}

bool decode_utf8(const std::string& s, std::u32string& out) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return true;
}

// --- rule data --------------------------------------------------------------

struct GeoContext {
  std::string home;
  bool dat_mode = false;
  std::shared_ptr<const GeoSiteData> site;
  std::shared_ptr<const GeoIpData> ip;
  std::shared_ptr<CountryDb> mmdb;
  std::string site_error, ip_error, mmdb_error;
  bool site_tried = false, ip_tried = false, mmdb_tried = false;

  const GeoSiteData* load_site() {
    if (!site_tried) {
      site_tried = true;
      std::string path = find_data_file(home, "geosite.dat");
      if (path.empty()) path = home + "/geosite.dat";
      std::string bytes, error;
      if (!read_whole_file(path, bytes, error)) {
        site_error = "can't initial GeoSite: " + error;
      } else if (auto parsed = parse_geosite(bytes, error)) {
        site = std::make_shared<const GeoSiteData>(std::move(*parsed));
        log_info("Load GeoSite rule data: " + path);
      } else {
        site_error = "can't initial GeoSite: " + error;
      }
    }
    if (!site) fail(site_error);
    return site.get();
  }

  const GeoIpData* load_ip() {
    if (!ip_tried) {
      ip_tried = true;
      std::string path = find_data_file(home, "geoip.dat");
      if (path.empty()) path = home + "/geoip.dat";
      std::string bytes, error;
      if (!read_whole_file(path, bytes, error)) {
        ip_error = "can't initial GeoIP: " + error;
      } else if (auto parsed = parse_geoip(bytes, error)) {
        ip = std::make_shared<const GeoIpData>(std::move(*parsed));
        log_info("Load GeoIP rule data: " + path);
      } else {
        ip_error = "can't initial GeoIP: " + error;
      }
    }
    if (!ip) fail(ip_error);
    return ip.get();
  }

  std::shared_ptr<CountryDb> load_mmdb() {
    if (!mmdb_tried) {
      mmdb_tried = true;
      std::string path = find_data_file(home, "country.mmdb");
      if (path.empty()) path = home + "/country.mmdb";
      struct stat st;
      std::string error;
      if (::stat(path.c_str(), &st) != 0) {
        mmdb_error = "can't initial MMDB: open " + path + ": no such file or directory";
      } else if (auto db = CountryDb::open(path, error)) {
        mmdb = db;
        log_info("Load MMDB rule data: " + path);
      } else {
        mmdb_error = "can't initial MMDB: " + error;
      }
    }
    if (!mmdb) fail(mmdb_error);
    return mmdb;
  }
};

// --- rules ------------------------------------------------------------------

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool parse_ports(const std::string& text, std::vector<std::pair<uint32_t, uint32_t>>& out) {
  for (const auto& part : split(text, '/')) {
    std::string p = trim(part);
    size_t dash = p.find('-');
    auto lo = parse_int(dash == std::string::npos ? p : p.substr(0, dash));
    auto hi = dash == std::string::npos ? lo : parse_int(p.substr(dash + 1));
    if (!lo || !hi || *lo < 0 || *hi > 65535 || *lo > *hi) return false;
    out.emplace_back(static_cast<uint32_t>(*lo), static_cast<uint32_t>(*hi));
  }
  return !out.empty();
}

struct RuleKind {
  const char* keyword;
  const char* type_name;
};

const std::vector<RuleKind>& rule_kinds() {
  static const std::vector<RuleKind> kinds = {
      {"DOMAIN", "Domain"},
      {"DOMAIN-SUFFIX", "DomainSuffix"},
      {"DOMAIN-KEYWORD", "DomainKeyword"},
      {"DOMAIN-REGEX", "DomainRegex"},
      {"GEOSITE", "GeoSite"},
      {"GEOIP", "GeoIP"},
      {"SRC-GEOIP", "SrcGeoIP"},
      {"IP-ASN", "IPASN"},
      {"SRC-IP-ASN", "SrcIPASN"},
      {"IP-CIDR", "IPCIDR"},
      {"IP-CIDR6", "IPCIDR"},
      {"SRC-IP-CIDR", "SrcIPCIDR"},
      {"IP-SUFFIX", "IPSuffix"},
      {"SRC-IP-SUFFIX", "SrcIPSuffix"},
      {"SRC-PORT", "SrcPort"},
      {"DST-PORT", "DstPort"},
      {"IN-PORT", "InPort"},
      {"IN-USER", "InUser"},
      {"IN-NAME", "InName"},
      {"IN-TYPE", "InType"},
      {"PROCESS-NAME", "Process"},
      {"PROCESS-PATH", "ProcessPath"},
      {"PROCESS-NAME-REGEX", "ProcessNameRegex"},
      {"PROCESS-PATH-REGEX", "ProcessPathRegex"},
      {"NETWORK", "Network"},
      {"UID", "Uid"},
      {"DSCP", "DSCP"},
      {"RULE-SET", "RuleSet"},
      {"SUB-RULE", "SubRules"},
      {"AND", "AND"},
      {"OR", "OR"},
      {"NOT", "NOT"},
      {"MATCH", "Match"},
  };
  return kinds;
}

Rule parse_rule(const std::string& line, size_t index, const std::set<std::string>& targets,
                const std::set<std::string>& rule_sets, GeoContext& geo) {
  std::string where = "rules[" + std::to_string(index) + "] [" + line + "] error: ";
  std::vector<std::string> parts = split(line, ',');
  for (auto& p : parts) p = trim(p);
  Rule rule;
  rule.keyword = upper_ascii(parts[0]);
  std::vector<std::string> options;
  size_t count = parts.size();
  const bool joined = rule.keyword == "AND" || rule.keyword == "OR" || rule.keyword == "NOT" ||
                      rule.keyword == "SUB-RULE" || rule.keyword == "DOMAIN-REGEX" ||
                      rule.keyword == "PROCESS-NAME-REGEX" || rule.keyword == "PROCESS-PATH-REGEX";
  if (joined && count >= 3) {
    rule.target = parts[count - 1];
    std::string payload;
    for (size_t i = 1; i + 1 < count; ++i) payload += (i > 1 ? "," : "") + parts[i];
    rule.written = payload;
  } else {
    if (count < 2) fail("rules[" + std::to_string(index) + "] [" + line + "] error: format invalid");
    while (parts.size() < 4) parts.emplace_back();
    size_t l = count;
    if (rule.keyword == "MATCH") l = 2;
    if (l >= 3) {
      l = 3;
      rule.written = parts[1];
    }
    rule.target = parts[l - 1];
    for (size_t i = l; i < parts.size(); ++i) {
      if (!parts[i].empty()) options.push_back(parts[i]);
    }
  }
  if (targets.count(rule.target) == 0) fail(where + "proxy [" + rule.target + "] not found");
  for (const auto& p : options) {
    if (p == "no-resolve") rule.no_resolve = true;
    if (p == "src") rule.source = true;
  }
  const RuleKind* kind = nullptr;
  for (const auto& k : rule_kinds()) {
    if (rule.keyword == k.keyword) kind = &k;
  }
  if (kind == nullptr) fail(where + "unsupported rule type " + parts[0]);
  rule.type_name = kind->type_name;
  rule.payload = rule.written;
  const std::string& kw = rule.keyword;

  if (kw == "DOMAIN" || kw == "DOMAIN-SUFFIX" || kw == "DOMAIN-KEYWORD") {
    rule.domain = kw == "DOMAIN-KEYWORD" ? lower_ascii(rule.written) : normalize_domain(rule.written);
    rule.payload = rule.domain;
  } else if (kw == "DOMAIN-REGEX") {
    std::string error;
    rule.regex = Pattern::compile(rule.written, error);
    if (!rule.regex) fail(where + error);
  } else if (kw == "GEOSITE") {
    std::string code = rule.written;
    size_t at = code.find('@');
    if (at != std::string::npos) {
      rule.site_attribute = lower_ascii(code.substr(at + 1));
      code = code.substr(0, at);
    }
    const GeoSiteData* data = geo.load_site();
    auto it = data->codes.find(upper_ascii(code));
    if (it == data->codes.end()) fail(where + "country code " + code + " not found");
    rule.site_data = geo.site;
    rule.site = &it->second;
    rule.site_patterns.resize(it->second.size());
    for (size_t i = 0; i < it->second.size(); ++i) {
      if (it->second[i].type != SiteDomain::Regex) continue;
      std::string error;
      rule.site_patterns[i] = Pattern::compile(it->second[i].value, error);
      if (!rule.site_patterns[i]) fail(where + error);
    }
  } else if (kw == "GEOIP" || kw == "SRC-GEOIP") {
    rule.payload = lower_ascii(rule.written);
    rule.source = rule.source || kw == "SRC-GEOIP";
    rule.country = upper_ascii(rule.written);
    if (rule.payload == "lan") {
      rule.lan = true;
    } else if (geo.dat_mode) {
      const GeoIpData* data = geo.load_ip();
      auto it = data->codes.find(rule.country);
      if (it == data->codes.end()) fail(where + "country code " + rule.written + " not found");
      rule.ip_data = geo.ip;
      rule.ip_list = &it->second;
    } else {
      rule.country_db = geo.load_mmdb();
    }
  } else if (kw == "IP-CIDR" || kw == "IP-CIDR6" || kw == "SRC-IP-CIDR") {
    rule.prefix = IpPrefix::parse(rule.written);
    if (!rule.prefix) fail(where + "netip.ParsePrefix(\"" + rule.written + "\"): invalid prefix");
    rule.payload = rule.prefix->str();
    rule.source = rule.source || kw == "SRC-IP-CIDR";
  } else if (kw == "DST-PORT" || kw == "SRC-PORT" || kw == "IN-PORT") {
    if (!parse_ports(rule.written, rule.ports)) fail(where + "invalid port: " + rule.written);
  } else if (kw == "NETWORK") {
    rule.network = lower_ascii(rule.written);
    if (rule.network != "tcp" && rule.network != "udp") fail(where + "unsupported network: " + rule.written);
  } else if (kw == "RULE-SET") {
    if (rule_sets.count(rule.written) == 0) fail(where + "rule set [" + rule.written + "] not found");
    rule.never = true;
  } else if (kw == "AND" || kw == "OR" || kw == "NOT") {
    int depth = 0;
    for (char c : rule.written) {
      if (c == '(') ++depth;
      if (c == ')' && --depth < 0) break;
    }
    if (depth != 0 || rule.written.empty() || rule.written.front() != '(') fail(where + "format invalid");
    rule.never = true;
  } else if (kw == "MATCH") {
    rule.payload.clear();
    rule.written.clear();
  } else {
    // Process, user, ASN, DSCP and the like: nothing here can see them.
    rule.never = true;
  }
  return rule;
}

// --- top-level ----------------------------------------------------------------

std::string absolute_in(const std::string& home, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string rel = path;
  if (rel.rfind("./", 0) == 0) rel = rel.substr(2);
  return home + "/" + rel;
}

void parse_dns(const YAML::Node& dns) {
  if (!present(dns)) return;
  if (!dns.IsMap()) type_error(dns, "config.RawDNS");
  bool enable = get_bool(dns, "enable", false);
  get_bool(dns, "ipv6", false);
  get_string(dns, "listen", "");
  std::string mode = get_string(dns, "enhanced-mode", "");
  if (!mode.empty() && mode != "normal" && mode != "fake-ip" && mode != "redir-host") {
    fail("invalid dns enhanced-mode: " + mode);
  }
  auto nameservers = get_string_list(dns, "nameserver");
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

void parse_hosts(const YAML::Node& hosts, Config& config) {
  if (!present(hosts)) return;
  if (!hosts.IsMap()) type_error(hosts, "map[string]any");
  for (const auto& entry : hosts) {
    if (!entry.first.IsScalar()) type_error(entry.first, "string");
    HostEntry host;
    host.pattern = lower_ascii(entry.first.Scalar());
    if (entry.second.IsScalar()) {
      host.values.push_back(entry.second.Scalar());
    } else if (entry.second.IsSequence()) {
      for (const auto& v : entry.second) {
        if (!v.IsScalar()) type_error(v, "string");
        host.values.push_back(v.Scalar());
      }
    } else {
      type_error(entry.second, "string");
    }
    if (host.values.empty()) fail("parse hosts error: " + host.pattern + " has no address");
    config.hosts.push_back(std::move(host));
  }
}

std::shared_ptr<Pattern> compile_filter(const std::string& text, const std::string& context) {
  if (text.empty()) return nullptr;
  std::string error;
  auto p = Pattern::compile(text, error);
  if (!p) fail(context + error);
  return p;
}

std::vector<Node> read_provider_nodes(const Provider& provider) {
  std::vector<Node> nodes;
  if (provider.path.empty()) return nodes;
  std::string text, error;
  if (!read_whole_file(provider.path, text, error)) {
    log_error("initial proxy provider " + provider.name + " error: " + error);
    return nodes;
  }
  try {
    YAML::Node doc = resolve_merges(YAML::Load(text), 0);
    YAML::Node list = field(doc, "proxies");
    if (!present(list)) return nodes;
    if (!list.IsSequence()) fail("proxies is not a list");
    size_t i = 0;
    for (const auto& item : list) {
      Node node = parse_node(item, "proxy " + std::to_string(i) + ": ");
      ++i;
      if (provider.filter && !provider.filter->search(node.name)) continue;
      if (provider.exclude_filter && provider.exclude_filter->search(node.name)) continue;
      nodes.push_back(std::move(node));
    }
  } catch (const YAML::Exception& e) {
    log_error("initial proxy provider " + provider.name + " error: yaml: " + e.what());
    nodes.clear();
  } catch (const LoadError& e) {
    log_error("initial proxy provider " + provider.name + " error: " + e.what());
    nodes.clear();
  }
  return nodes;
}

void parse_providers(const YAML::Node& map, Config& config, const LoadOptions& options) {
  if (!present(map)) return;
  if (!map.IsMap()) type_error(map, "map[string]map[string]any");
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) type_error(entry.first, "string");
    Provider p;
    p.name = entry.first.Scalar();
    std::string context = "parse proxy provider " + p.name + " error: ";
    const YAML::Node& body = entry.second;
    if (!body.IsMap()) fail(context + "expected a mapping");
    YAML::Node type = field(body, "type");
    if (!present(type) || !type.IsScalar()) fail(context + "key 'type' missing");
    p.type = type.Scalar();
    std::string path = weak_string(body, "path", context).value_or("");
    p.url = weak_string(body, "url", context).value_or("");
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
    if (!path.empty()) {
      p.path = absolute_in(config.home, path);
      if (!is_safe_path(p.path, config.home)) {
        fail(context + "path is not subpath of home directory or SAFE_PATHS: " + p.path);
      }
    }
    YAML::Node health = field(body, "health-check");
    if (health.IsMap()) p.health_url = get_string(health, "url", "");
    p.filter = compile_filter(weak_string(body, "filter", context).value_or(""), context);
    p.exclude_filter = compile_filter(weak_string(body, "exclude-filter", context).value_or(""), context);
    for (const auto& other : config.providers) {
      if (other.name == p.name) fail(context + "duplicate provider name");
    }
    if (options.read_providers) {
      if (p.type == "inline") {
        YAML::Node payload = field(body, "payload");
        if (payload.IsSequence()) {
          size_t i = 0;
          for (const auto& item : payload) {
            try {
              p.nodes.push_back(parse_node(item, "proxy " + std::to_string(i++) + ": "));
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

void parse_groups(const YAML::Node& list, Config& config, std::set<std::string>& names) {
  if (!present(list)) return;
  if (!list.IsSequence()) type_error(list, "[]map[string]any");
  size_t index = 0;
  for (const auto& item : list) {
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
    if (!names.insert(g.name).second) fail(context + "the duplicate name");
    config.groups.push_back(std::move(g));
  }
  // Members exist, providers exist, and no group contains itself.
  std::map<std::string, const Group*> by_name;
  for (const auto& g : config.groups) by_name[g.name] = &g;
  for (const auto& g : config.groups) {
    for (const auto& member : g.proxies) {
      if (names.count(member) == 0) fail("proxy group " + g.name + ": '" + member + "' not found");
    }
    for (const auto& use : g.use) {
      bool found = false;
      for (const auto& p : config.providers) found = found || p.name == use;
      if (!found) fail("proxy group " + g.name + ": '" + use + "' not found");
    }
  }
  std::map<std::string, int> state;  // 1 visiting, 2 done
  std::function<void(const Group&)> visit = [&](const Group& g) {
    state[g.name] = 1;
    for (const auto& member : g.proxies) {
      auto it = by_name.find(member);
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

std::shared_ptr<Config> parse_document(const std::string& text, const std::string& path, const std::string& home,
                                       const LoadOptions& options) {
  YAML::Node raw;
  try {
    raw = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    fail(std::string("yaml: ") + e.what());
  }
  YAML::Node root = resolve_merges(raw, 0);
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) type_error(root, "config.RawConfig");

  auto config = std::make_shared<Config>();
  config->path = path;
  config->home = home;
  config->port = get_int(root, "port", 0);
  config->socks_port = get_int(root, "socks-port", 0);
  config->mixed_port = get_int(root, "mixed-port", 0);
  config->bind_address = get_string(root, "bind-address", "*");
  config->allow_lan = get_bool(root, "allow-lan", false);
  config->external_controller = get_string(root, "external-controller", "");
  config->secret = get_string(root, "secret", "");
  std::string mode = lower_ascii(get_string(root, "mode", "rule"));
  if (mode == "rule") config->mode = Mode::Rule;
  else if (mode == "global") config->mode = Mode::Global;
  else if (mode == "direct") config->mode = Mode::Direct;
  else fail("invalid mode: " + mode);
  std::string level = get_string(root, "log-level", "info");
  if (!parse_level(level, config->log_level)) fail("invalid log-level: " + level);
  config->ipv6 = get_bool(root, "ipv6", true);
  config->unified_delay = get_bool(root, "unified-delay", false);
  config->geodata_mode = get_bool(root, "geodata-mode", false) || options.geodata_mode;
  config->geo_auto_update = get_bool(root, "geo-auto-update", false);
  for (const char* port_key : {"port", "socks-port", "mixed-port"}) {
    int64_t v = get_int(root, port_key, 0);
    if (v < 0 || v > 65535) fail(std::string("invalid ") + port_key + ": " + std::to_string(v));
  }
  parse_dns(field(root, "dns"));
  parse_hosts(field(root, "hosts"), *config);

  std::set<std::string> names(builtin_names().begin(), builtin_names().end());
  YAML::Node proxies = field(root, "proxies");
  if (present(proxies)) {
    if (!proxies.IsSequence()) type_error(proxies, "[]map[string]any");
    size_t i = 0;
    for (const auto& item : proxies) {
      Node node = parse_node(item, "proxy " + std::to_string(i) + ": ");
      if (!names.insert(node.name).second) fail("proxy " + node.name + " is the duplicate name");
      config->proxies.push_back(std::move(node));
      ++i;
    }
  }
  parse_providers(field(root, "proxy-providers"), *config, options);
  parse_groups(field(root, "proxy-groups"), *config, names);
  names.insert("GLOBAL");

  std::set<std::string> rule_sets;
  YAML::Node rule_providers = field(root, "rule-providers");
  if (rule_providers.IsMap()) {
    for (const auto& entry : rule_providers) {
      if (entry.first.IsScalar()) rule_sets.insert(entry.first.Scalar());
    }
  }
  GeoContext geo;
  geo.home = home;
  geo.dat_mode = config->geodata_mode;
  YAML::Node rules = field(root, "rules");
  if (present(rules)) {
    if (!rules.IsSequence()) type_error(rules, "[]string");
    size_t i = 0;
    for (const auto& item : rules) {
      if (!item.IsScalar()) type_error(item, "string");
      config->rules.push_back(parse_rule(item.Scalar(), i++, names, rule_sets, geo));
    }
  }
  return config;
}

}  // namespace

std::string mode_name(Mode mode) {
  switch (mode) {
    case Mode::Rule: return "rule";
    case Mode::Global: return "global";
    case Mode::Direct: return "direct";
  }
  return "rule";
}

std::string Node::adapter_type() const {
  const TypeSpec* type_rule = find_type(type);
  return type_rule ? type_rule->adapter : type;
}

std::string Group::adapter_type() const {
  if (type == "url-test") return "URLTest";
  if (type == "fallback") return "Fallback";
  if (type == "load-balance") return "LoadBalance";
  if (type == "relay") return "Relay";
  return "Selector";
}

std::string Provider::vehicle_type() const {
  if (type == "http") return "HTTP";
  if (type == "inline") return "Inline";
  return "File";
}

std::string normalize_domain(const std::string& domain) {
  std::string lower = lower_ascii(domain);
  bool ascii = true;
  for (unsigned char c : lower) ascii = ascii && c < 0x80;
  if (ascii) return lower;
  std::string out;
  bool first = true;
  for (const auto& label : split(lower, '.')) {
    bool label_ascii = true;
    for (unsigned char c : label) label_ascii = label_ascii && c < 0x80;
    std::string encoded = label;
    if (!label_ascii) {
      std::u32string points;
      if (!decode_utf8(label, points)) return lower;
      encoded = punycode_label(points);
    }
    if (!first) out += '.';
    first = false;
    out += encoded;
  }
  return out;
}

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

LoadResult load_config_text(const std::string& text, const std::string& path, const std::string& home,
                            const LoadOptions& options) {
  LoadResult result;
  try {
    result.config = parse_document(text, path, home, options);
  } catch (const LoadError& e) {
    result.error = e.what();
  } catch (const YAML::Exception& e) {
    result.error = std::string("yaml: ") + e.what();
  }
  return result;
}

LoadResult load_config_file(const std::string& path, const std::string& home, const LoadOptions& options) {
  std::string text, error;
  if (!read_whole_file(path, text, error)) return LoadResult{nullptr, error};
  return load_config_text(text, path, home, options);
}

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
    name = lower_ascii(best->values.front());
  }
  if (name == "localhost") return {*IpAddr::parse("127.0.0.1"), *IpAddr::parse("::1")};
  return {};
}

bool rule_matches(const Config& config, const Rule& rule, MatchInput& in, ResolveFn resolve, bool& resolved) {
  if (rule.never) return false;
  const std::string& kw = rule.keyword;
  auto destination_ip = [&]() -> std::optional<IpAddr> {
    if (!in.dst_ip && !in.host.empty() && !rule.no_resolve && !resolved) {
      resolved = true;
      in.dst_ip = resolve(config, in.host);
    }
    return in.dst_ip;
  };
  auto site_match = [&](const std::string& host) {
    if (host.empty() || rule.site == nullptr) return false;
    for (size_t i = 0; i < rule.site->size(); ++i) {
      const SiteDomain& d = (*rule.site)[i];
      if (!rule.site_attribute.empty()) {
        bool has = false;
        for (const auto& a : d.attributes) has = has || lower_ascii(a) == rule.site_attribute;
        if (!has) continue;
      }
      std::string value = lower_ascii(d.value);
      switch (d.type) {
        case SiteDomain::Plain:
          if (host.find(value) != std::string::npos) return true;
          break;
        case SiteDomain::Regex:
          if (rule.site_patterns[i] && rule.site_patterns[i]->search(host)) return true;
          break;
        case SiteDomain::Domain:
          if (host == value || (host.size() > value.size() && host[host.size() - value.size() - 1] == '.' &&
                                host.compare(host.size() - value.size(), std::string::npos, value) == 0)) {
            return true;
          }
          break;
        case SiteDomain::Full:
          if (host == value) return true;
          break;
      }
    }
    return false;
  };

  if (kw == "MATCH") return true;
  if (kw == "DOMAIN") return !in.host.empty() && in.host == rule.domain;
  if (kw == "DOMAIN-SUFFIX") {
    const std::string& s = rule.domain;
    return !in.host.empty() &&
           (in.host == s || (in.host.size() > s.size() && in.host[in.host.size() - s.size() - 1] == '.' &&
                             in.host.compare(in.host.size() - s.size(), std::string::npos, s) == 0));
  }
  if (kw == "DOMAIN-KEYWORD") return !in.host.empty() && in.host.find(rule.domain) != std::string::npos;
  if (kw == "DOMAIN-REGEX") return !in.host.empty() && rule.regex && rule.regex->search(in.host);
  if (kw == "GEOSITE") return site_match(in.host);
  if (kw == "GEOIP" || kw == "SRC-GEOIP") {
    std::optional<IpAddr> ip = rule.source ? in.src_ip : destination_ip();
    if (!ip) return false;
    if (rule.lan) return ip->is_private();
    if (rule.ip_list) {
      bool hit = false;
      for (const auto& p : rule.ip_list->cidrs) hit = hit || p.contains(*ip);
      return hit != rule.ip_list->reverse;
    }
    if (rule.country_db) {
      for (const auto& code : rule.country_db->lookup(*ip)) {
        if (code == rule.country) return true;
      }
    }
    return false;
  }
  if (kw == "IP-CIDR" || kw == "IP-CIDR6" || kw == "SRC-IP-CIDR") {
    std::optional<IpAddr> ip = rule.source ? in.src_ip : destination_ip();
    return ip && rule.prefix && rule.prefix->contains(*ip);
  }
  auto in_ranges = [&](uint16_t port) {
    for (const auto& [lo, hi] : rule.ports) {
      if (port >= lo && port <= hi) return true;
    }
    return false;
  };
  if (kw == "DST-PORT") return in_ranges(in.dst_port);
  if (kw == "SRC-PORT") return in_ranges(in.src_port);
  if (kw == "IN-PORT") return in_ranges(in.in_port);
  if (kw == "NETWORK") return rule.network == "tcp";
  return false;
}

}  // namespace standin
