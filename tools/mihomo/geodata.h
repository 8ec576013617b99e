// Rule data: geosite.dat and geoip.dat (v2ray protobuf lists) and
// country.mmdb (MaxMind DB).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netutil.h"

struct MMDB_s;

namespace standin {

struct SiteDomain {
  enum Type { Plain = 0, Regex = 1, Domain = 2, Full = 3 };
  int type = Plain;
  std::string value;
  std::vector<std::string> attributes;
};

struct GeoIpList {
  std::vector<IpPrefix> cidrs;
  bool reverse = false;
};

// Codes are stored upper-cased; lookups upper-case their key.
struct GeoSiteData {
  std::map<std::string, std::vector<SiteDomain>> codes;
};
struct GeoIpData {
  std::map<std::string, GeoIpList> codes;
};

// Whole-file parse; a malformed or truncated file gives nothing and `error`.
std::optional<GeoSiteData> parse_geosite(std::string_view bytes, std::string& error);
std::optional<GeoIpData> parse_geoip(std::string_view bytes, std::string& error);

std::string upper_ascii(std::string_view s);
std::string lower_ascii(std::string_view s);

// An open country database; closed on destruction.
class CountryDb {
 public:
  static std::shared_ptr<CountryDb> open(const std::string& path, std::string& error);
  ~CountryDb();
  CountryDb(const CountryDb&) = delete;
  CountryDb& operator=(const CountryDb&) = delete;
  // Upper-cased country codes recorded for `ip` (empty when none).
  std::vector<std::string> lookup(const IpAddr& ip) const;

 private:
  CountryDb() = default;
  std::unique_ptr<MMDB_s> db_;
};

// The rule-data file `name` in `home`: that exact name when present, else an
// entry whose name matches ignoring ASCII case (the real core accepts
// "GeoSite.dat"). Empty when neither exists.
std::string find_data_file(const std::string& home, const std::string& name);

}  // namespace standin
