// Rules: parsing each rule line with the rule data it names, and matching
// a connection against a rule.
#include <unistd.h>

#include "config_parse.h"

namespace standin::detail {

namespace {

// Punycode-encodes one label of code points and adds the "xn--" prefix. For "bücher", the basic
// part is "bcher-". For ü (252), delta = (252-128)*6 = 744, plus 1 for the 'b' before it, giving
// 745. With bias 72 this writes 'k' (745 = 1 + 9 + 35*21), then 'v' (21 = 1 + 20), then 'a' (0 <
// 26). The result is "xn--bcher-kva".
std::string punycode_label(const std::u32string& label) {
  const uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  // Bias adaptation. The first delta of a label is divided by 700 and later ones are halved, then
  // scaled by the number of points so far. This sets where the digit thresholds fall for the next
  // code point.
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
  // Digit values 0 to 25 are 'a' to 'z', and 26 to 35 are '0' to '9'.
  auto digit = [](uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  std::string out;
  // Basic code points are copied first, in order. A '-' separates them from the encoded part only
  // when there is at least one.
  for (char32_t c : label) if (c < 0x80) out += static_cast<char>(c);
  uint64_t b = out.size(), h = b;
  if (b > 0) out += '-';
  uint64_t n = 128, delta = 0, bias = 72;
  // Each pass takes the smallest code point not yet handled, m. It advances delta past every
  // insertion position skipped on the way from n to m, which is (m - n) times (handled + 1).
  while (h < label.size()) {
    uint64_t m = UINT32_MAX;
    for (char32_t c : label) if (c >= n && c < m) m = c;
    delta += (m - n) * (h + 1);
    n = m;
    // Every code point below n moves the insertion position. Each occurrence of n is written as a
    // variable-length number whose thresholds t come from the current bias.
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

// Decodes by the length the lead byte gives. A bad lead byte, a sequence cut short or a missing
// continuation byte returns false, and the caller then keeps the label unencoded. Code points are
// appended to `out`, which is not cleared first.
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

// Reads and parses a .dat file of rule data on first use; later uses give the
// same data or throw the same failure.
template <class Data>
const Data* load_data_file(const std::string& home, DataFile<Data>& file,
                           std::optional<Data> (*parse)(std::string_view, std::string&)) {
  // Each file is tried at most once per GeoContext. Its outcome, data or message, is kept, so
  // every later rule naming it gets the same data or the same failure without reading again.
  if (!file.tried) {
    file.tried = true;
    std::string path = find_data_file(home, file.name);
    // When find_data_file finds nothing, the file name under home is still tried.
    if (path.empty()) path = home + "/" + file.name;
    std::string bytes, error;
    if (!read_whole_file(path, kRuleDataLimit, bytes, error)) {
      file.error = std::string("can't initial ") + file.label + ": " + error;
    } else if (auto parsed = parse(bytes, error)) {
      file.data = std::make_shared<const Data>(std::move(*parsed));
      log_info(std::string("Load ") + file.label + " rule data: " + path);
    } else {
      file.error = std::string("can't initial ") + file.label + ": " + error;
    }
  }
  // Both a first failure and every later call end here with the stored message.
  if (!file.data) fail(file.error);
  return file.data.get();
}

// Parses "/"-separated ports and ranges into out. For example, "80/8000-9000" gives (80,80) and
// (8000,9000), while "9000-8000" or "70000" fails.
bool parse_ports(const std::string& text, std::vector<std::pair<uint32_t, uint32_t>>& out) {
  for (const auto& part : split(text, '/')) {
    std::string p = trim(part);
    size_t dash = p.find('-');
    auto lo = parse_int(dash == std::string::npos ? p : p.substr(0, dash));
    auto hi = dash == std::string::npos ? lo : parse_int(p.substr(dash + 1));
    if (!lo || !hi || *lo < 0 || *hi > 65535 || *lo > *hi) return false;
    out.emplace_back(static_cast<uint32_t>(*lo), static_cast<uint32_t>(*hi));
  }
  // A text that yields no range counts as invalid.
  return !out.empty();
}

struct RuleKind {
  const char* keyword;
  const char* type_name;
};

// The keywords the loader accepts, with the type name reported for each. IP-CIDR and IP-CIDR6 both
// report IPCIDR.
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

}  // namespace

const GeoSiteData* GeoContext::load_site() { return load_data_file(home, site, parse_geosite); }

const GeoIpData* GeoContext::load_ip() { return load_data_file(home, ip, parse_geoip); }

// Works like load_data_file: one attempt, with the database or the message kept. The database is
// returned as a shared pointer, so every GEOIP rule of this configuration holds the same one.
std::shared_ptr<CountryDb> GeoContext::load_mmdb() {
  if (!mmdb_tried) {
    mmdb_tried = true;
    std::string path = find_data_file(home, "country.mmdb");
    if (path.empty()) path = home + "/country.mmdb";
    std::string error;
    int fd = open_regular_file(path, kRuleDataLimit, error);
    if (fd < 0) {
      mmdb_error = "can't initial MMDB: " + error;
    } else {
      // The library opens by name; the checked descriptor's name holds it to
      // the file that was checked, whatever takes the path meanwhile.
      auto db = CountryDb::open("/proc/self/fd/" + std::to_string(fd), error);
      ::close(fd);
      if (db) {
        mmdb = db;
        log_info("Load MMDB rule data: " + path);
      } else {
        mmdb_error = "can't initial MMDB: " + error;
      }
    }
  }
  if (!mmdb) fail(mmdb_error);
  return mmdb;
}

// Splits the line, finds the target and options, checks that the target exists, then checks the
// payload for its keyword and loads any rule data it names. Each failure message starts with the
// rule's index and text.
Rule parse_rule(const std::string& line, size_t index, const NameSet& targets,
                const std::set<std::string>& rule_sets, GeoContext& geo) {
  std::string where = "rules[" + std::to_string(index) + "] [" + line + "] error: ";
  std::vector<std::string> parts = split(line, ',');
  for (auto& p : parts) p = trim(p);
  Rule rule;
  rule.keyword = upper_ascii(parts[0]);
  std::vector<std::string> options;
  size_t count = parts.size();
  // For these keywords the payload may contain commas, so everything between the keyword and the
  // last part is the payload. For example, "AND,((DOMAIN,a),(NETWORK,tcp)),DIRECT" gives the
  // payload "((DOMAIN,a),(NETWORK,tcp))" and the target DIRECT.
  const bool joined = rule.keyword == "AND" || rule.keyword == "OR" || rule.keyword == "NOT" ||
                      rule.keyword == "SUB-RULE" || rule.keyword == "DOMAIN-REGEX" ||
                      rule.keyword == "PROCESS-NAME-REGEX" || rule.keyword == "PROCESS-PATH-REGEX";
  if (joined && count >= 3) {
    rule.target = parts[count - 1];
    std::string payload;
    // The parts were already trimmed, so spaces around inner commas are gone from the rejoined
    // payload.
    for (size_t i = 1; i + 1 < count; ++i) payload += (i > 1 ? "," : "") + parts[i];
    rule.written = payload;
  } else {
    if (count < 2) fail("rules[" + std::to_string(index) + "] [" + line + "] error: format invalid");
    while (parts.size() < 4) parts.emplace_back();
    size_t l = count;
    // MATCH has no payload, so its target is always the second part and any further parts are
    // options.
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
  // The target is checked before the keyword, so a line with both faults reports the missing
  // proxy.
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
    // DOMAIN-KEYWORD is only lower-cased. DOMAIN and DOMAIN-SUFFIX get IDNA labels, for example
    // "Bücher.de" becomes "xn--bcher-kva.de", and the reported payload follows.
    rule.domain = kw == "DOMAIN-KEYWORD" ? lower_ascii(rule.written) : normalize_domain(rule.written);
    rule.payload = rule.domain;
  } else if (kw == "DOMAIN-REGEX") {
    std::string error;
    rule.regex = Pattern::compile(rule.written, error);
    if (!rule.regex) fail(where + error);
  } else if (kw == "GEOSITE") {
    // "code@attr" splits at the first '@'. For example, "example@cn" looks up code "EXAMPLE", and
    // only entries with attribute "cn" will match.
    std::string code = rule.written;
    size_t at = code.find('@');
    if (at != std::string::npos) {
      rule.site_attribute = lower_ascii(code.substr(at + 1));
      code = code.substr(0, at);
    }
    const GeoSiteData* data = geo.load_site();
    auto it = data->codes.find(upper_ascii(code));
    if (it == data->codes.end()) fail(where + "country code " + code + " not found");
    // Keeping the shared data keeps the pointer into its code map valid for as long as the rule
    // exists.
    rule.site_data = geo.site.data;
    rule.site = &it->second;
    // Pattern slots line up with the entries by index. Entries that are not Regex keep a null
    // slot.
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
    // "lan" needs no rule data. Otherwise dat mode uses geoip.dat and its per-code lists, and the
    // default mode uses the MMDB. Either file is loaded only when a rule first needs it.
    if (rule.payload == "lan") {
      rule.lan = true;
    } else if (geo.dat_mode) {
      const GeoIpData* data = geo.load_ip();
      auto it = data->codes.find(rule.country);
      if (it == data->codes.end()) fail(where + "country code " + rule.written + " not found");
      rule.ip_data = geo.ip.data;
      rule.ip_list = &it->second;
    } else {
      rule.country_db = geo.load_mmdb();
    }
  } else if (kw == "IP-CIDR" || kw == "IP-CIDR6" || kw == "SRC-IP-CIDR") {
    rule.prefix = IpPrefix::parse(rule.written);
    if (!rule.prefix) fail(where + "netip.ParsePrefix(\"" + rule.written + "\"): invalid prefix");
    // The payload is reported in the prefix's own text form, not as written.
    rule.payload = rule.prefix->str();
    rule.source = rule.source || kw == "SRC-IP-CIDR";
  } else if (kw == "DST-PORT" || kw == "SRC-PORT" || kw == "IN-PORT") {
    if (!parse_ports(rule.written, rule.ports)) fail(where + "invalid port: " + rule.written);
  } else if (kw == "NETWORK") {
    rule.network = lower_ascii(rule.written);
    if (rule.network != "tcp" && rule.network != "udp") fail(where + "unsupported network: " + rule.written);
  } else if (kw == "RULE-SET") {
    if (rule_sets.count(rule.written) == 0) fail(where + "rule set [" + rule.written + "] not found");
    // Only the set's name is checked. The rule loads but never matches.
    rule.never = true;
  } else if (kw == "AND" || kw == "OR" || kw == "NOT") {
    // Parentheses must balance and the payload must start with '('. A ')' that closes too early
    // stops at depth -1, which fails the check below.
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

}  // namespace standin::detail

namespace standin {

using detail::decode_utf8;
using detail::punycode_label;
using detail::split;

// Lower-cases the domain, and an all-ASCII result is returned as it is. Otherwise each label that
// is not ASCII is Punycode-encoded, and ASCII labels are kept.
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
      // One label that is not valid UTF-8 makes the whole domain come back only lower-cased.
      if (!decode_utf8(label, points)) return lower;
      encoded = punycode_label(points);
    }
    if (!first) out += '.';
    first = false;
    out += encoded;
  }
  return out;
}

// Rules are tested one at a time. `resolved` and `in` are shared across the rules of one
// connection, so a name is resolved at most once and its address serves every later IP rule.
bool rule_matches(const Config& config, const Rule& rule, MatchInput& in, ResolveFn resolve, bool& resolved) {
  if (rule.never) return false;
  const std::string& kw = rule.keyword;
  auto destination_ip = [&]() -> std::optional<IpAddr> {
    // A no-resolve rule never starts a lookup, but it still sees an address that an earlier rule
    // resolved.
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
        // A Domain entry matches the name itself or any subdomain at a label boundary. For
        // example, "a.x.com" matches "x.com", but "ax.com" does not.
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
    // The same label-boundary suffix test as geosite Domain entries.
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
      // A list marked reverse matches the addresses outside its ranges.
      return hit != rule.ip_list->reverse;
    }
    if (rule.country_db) {
      // The database may give more than one code for an address; any of them equal to the rule's
      // upper-case code is a match.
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
  // Connections are taken as TCP here, so only "tcp" rules match.
  if (kw == "NETWORK") return rule.network == "tcp";
  // Rules marked never have already returned false; any keyword not handled above also falls here.
  return false;
}

}  // namespace standin
