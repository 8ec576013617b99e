// The configuration as the stand-in core reads and checks it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geodata.h"
#include "log.h"
#include "netutil.h"
#include "pattern.h"

namespace standin {

enum class Mode { Rule, Global, Direct };
std::string mode_name(Mode mode);

// One outbound node (from `proxies` or a provider).
struct Node {
  std::string name;
  std::string type;  // as configured: "ss", "http", ...
  std::string server;
  int64_t port = 0;
  std::string dialer_proxy;
  std::string username;  // http upstream credentials
  std::string password;
  bool udp = false;
  // The core's adapter name for the type ("Shadowsocks", "Http", ...).
  std::string adapter_type() const;
};

struct Group {
  std::string name;
  std::string type;  // "select", "url-test", "fallback", "load-balance", "relay"
  std::vector<std::string> proxies;
  std::vector<std::string> use;
  bool include_all_proxies = false;
  bool include_all_providers = false;
  std::shared_ptr<Pattern> filter;
  std::shared_ptr<Pattern> exclude_filter;
  std::string url;
  std::string adapter_type() const;
  // url-test and fallback can be pinned and report `fixed`.
  bool pinnable() const { return type == "url-test" || type == "fallback"; }
};

struct Provider {
  std::string name;
  std::string type;  // "file", "http", "inline"
  std::string path;  // absolute; empty for inline
  std::string url;
  std::string health_url;
  std::shared_ptr<Pattern> filter;
  std::shared_ptr<Pattern> exclude_filter;
  std::vector<Node> nodes;  // filled when providers are read
  std::string vehicle_type() const;
};

struct Rule {
  std::string keyword;    // upper case, e.g. "DOMAIN-SUFFIX"
  std::string type_name;  // the core's name, e.g. "DomainSuffix"
  std::string written;    // payload as written
  std::string payload;    // payload as the core reports it
  std::string target;
  bool no_resolve = false;
  bool source = false;  // matches the source address
  bool never = false;   // accepted but never matches here (process, logic, rule sets, ...)
  // Matching data.
  std::string domain;  // lower-cased, IDNA-encoded
  std::optional<IpPrefix> prefix;
  std::vector<std::pair<uint32_t, uint32_t>> ports;
  std::shared_ptr<const GeoSiteData> site_data;
  const std::vector<SiteDomain>* site = nullptr;
  std::string site_attribute;
  std::vector<std::shared_ptr<Pattern>> site_patterns;  // for Regex entries, same order
  std::shared_ptr<const GeoIpData> ip_data;
  const GeoIpList* ip_list = nullptr;
  std::shared_ptr<CountryDb> country_db;
  std::string country;  // upper case
  bool lan = false;
  std::shared_ptr<Pattern> regex;
  std::string network;  // "tcp" or "udp"
};

// One `hosts` entry: exact name, "*.x" (one label) or "+.x" / ".x" (any depth).
struct HostEntry {
  std::string pattern;
  std::vector<std::string> values;  // addresses, or one name to look up again
};

struct Config {
  std::string path;
  std::string home;
  int64_t port = 0;
  int64_t socks_port = 0;
  int64_t mixed_port = 0;
  std::string bind_address = "*";
  bool allow_lan = false;
  std::string external_controller;
  std::string secret;
  Mode mode = Mode::Rule;
  Level log_level = Level::Info;
  bool ipv6 = true;
  bool unified_delay = false;
  bool geodata_mode = false;
  bool geo_auto_update = false;
  std::vector<Node> proxies;
  std::vector<Group> groups;
  std::vector<Provider> providers;
  std::vector<Rule> rules;
  std::vector<HostEntry> hosts;
};

struct LoadOptions {
  // Read proxy-provider files (run and reload; the check leaves them alone).
  bool read_providers = false;
  // Keep what the controller and the relay serve for each node of `proxies`
  // (run and reload); the check needs only their names.
  bool keep_nodes = true;
  // The -m flag: GEOIP rules use geoip.dat whatever the file says.
  bool geodata_mode = false;
};

struct LoadResult {
  std::shared_ptr<Config> config;
  std::string error;
};

// Reads and checks a configuration file; `home` is the -d folder.
LoadResult load_config_file(const std::string& path, const std::string& home, const LoadOptions& options);
// The same for configuration text (`payload` of a reload request).
LoadResult load_config_text(const std::string& text, const std::string& path, const std::string& home,
                            const LoadOptions& options);

// DOMAIN payloads as the core keeps them: lower case, IDNA (punycode) labels.
std::string normalize_domain(const std::string& domain);

// True when `path` (absolute) lies inside `home` or a folder of SAFE_PATHS.
bool is_safe_path(const std::string& path, const std::string& home);

// What the rules look at for one connection.
struct MatchInput {
  std::string host;  // lower case; empty when the destination is an address
  std::optional<IpAddr> dst_ip;
  uint16_t dst_port = 0;
  std::optional<IpAddr> src_ip;
  uint16_t src_port = 0;
  uint16_t in_port = 0;
};

// Resolves the destination name when a rule needs an address; nothing when it cannot.
using ResolveFn = std::optional<IpAddr> (*)(const Config&, const std::string& host);

// Whether `rule` matches; may resolve `in.host` once (stored in `in.dst_ip`).
bool rule_matches(const Config& config, const Rule& rule, MatchInput& in, ResolveFn resolve, bool& resolved);

// Addresses for `host` from `hosts` (following name values), empty when none.
std::vector<IpAddr> lookup_hosts(const Config& config, const std::string& host);

}  // namespace standin
