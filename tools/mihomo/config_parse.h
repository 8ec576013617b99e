// Pieces of the configuration loader that its files share: YAML decoding as
// the core does it, the proxy and rule sections, and the rule data they load.
// Only config*.cpp and yaml_reader.cpp include this.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "yaml_reader.h"

namespace standin::detail {

// --- YAML decoding (config_yaml.cpp) -----------------------------------------

// A configuration the core would refuse; the message is the core's.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message);

// The helper's ceilings for the runtime files it reads; the stand-in links
// nothing of the helper, so it repeats them: configurations and provider
// files up to 64 MiB, rule data up to 128 MiB.
inline constexpr uint64_t kConfigFileLimit = uint64_t{64} << 20;
inline constexpr uint64_t kRuleDataLimit = uint64_t{128} << 20;

// A descriptor of the regular file at `path` (a link to one is followed) of
// at most `limit` bytes, opened without blocking, its size in `size` when
// given; or -1 with the core's message: a FIFO, a device, a folder or a
// larger file fails at once.
int open_regular_file(const std::string& path, uint64_t limit, std::string& error,
                      uint64_t* size = nullptr);

// The whole of such a file, or false with the core's message for an open or
// read failure.
bool read_whole_file(const std::string& path, uint64_t limit, std::string& out, std::string& error);

std::string trim(const std::string& s);
std::vector<std::string> split(const std::string& s, char sep);

std::optional<int64_t> parse_int(const std::string& text);
std::optional<bool> parse_bool(const std::string& s);

// The decoder's message for a value of the wrong kind.
std::string unmarshal_error(const Value& n, const std::string& into);
[[noreturn]] void type_error(const Value& n, const std::string& into);

// The first entry of a map with a scalar key `key`; null when none.
const Value* field(const Value& map, std::string_view key);
bool present(const Value* n);

// Typed top-level values: as strict as decoding into typed fields.
int64_t get_int(const Value& map, std::string_view key, int64_t fallback);
bool get_bool(const Value& map, std::string_view key, bool fallback);
std::string get_string(const Value& map, std::string_view key, const std::string& fallback);
std::vector<std::string> get_string_list(const Value& map, std::string_view key);

// Loosely typed values inside proxies, as the core's option decoder reads them.
std::optional<std::string> weak_string(const Value& map, std::string_view key, const std::string& context);
std::optional<int64_t> weak_int(const Value& map, std::string_view key, const std::string& context);
std::optional<bool> weak_bool(const Value& map, std::string_view key, const std::string& context);

// --- proxies, providers and groups (config_proxies.cpp) ----------------------

// Every name a group member or a rule target can be.
using NameSet = std::unordered_set<std::string>;

const std::vector<std::string>& builtin_names();
Node parse_node(const Value& n, const std::string& context);
void parse_providers(const Value* map, Config& config, const LoadOptions& options);
void parse_groups(const Value* list, Config& config, NameSet& names);

// --- rules and rule data (config_rules.cpp) ----------------------------------

// One rule-data file of the -d folder, read and parsed on first use; its
// failure is kept and thrown again on every later use.
template <class Data>
struct DataFile {
  DataFile(const char* file_name, const char* message_label)
      : name(file_name), label(message_label) {}

  const char* name;                  // "geosite.dat"
  const char* label;                 // "GeoSite", as in the core's messages
  std::shared_ptr<const Data> data;  // set once read and parsed
  std::string error;                 // why it could not be, once tried
  bool tried = false;
};

// The rule data that the rules of one configuration load.
struct GeoContext {
  std::string home;
  bool dat_mode = false;
  DataFile<GeoSiteData> site{"geosite.dat", "GeoSite"};
  DataFile<GeoIpData> ip{"geoip.dat", "GeoIP"};
  std::shared_ptr<CountryDb> mmdb;
  std::string mmdb_error;
  bool mmdb_tried = false;

  const GeoSiteData* load_site();
  const GeoIpData* load_ip();
  std::shared_ptr<CountryDb> load_mmdb();
};

Rule parse_rule(const std::string& line, size_t index, const NameSet& targets,
                const std::set<std::string>& rule_sets, GeoContext& geo);

}  // namespace standin::detail
