// Chain proxy's rewrite of the core configuration: the stored state
// (.zomra-chain.json), the two generated proxies, and the text surgery that
// replaces whole top-level blocks while every other byte of the file stays.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qorvane {

inline constexpr char kChainEntryName[] = "ZOMRA_CHAIN_ENTRY";
inline constexpr char kChainExitName[] = "ZOMRA_CHAIN_EXIT";

// The stored chain state: enabled, entry, exit and, while enabled, what the
// chain replaced. Kept whole when read, unknown keys included.
using ChainConfig = JsonValue;

enum class ChainSwitch { off, on };

struct ChainRewrite {
  std::string text;    // the whole new configuration text
  ChainConfig config;  // the state to store with it
};

// The stored `enabled` is the bool true.
bool chain_enabled(const ChainConfig& config);

// The text under key (the chain's entry and exit); empty when it is missing
// or not a text.
std::string text_field(const JsonValue& object, std::string_view key);

// A node whose type is not exactly "direct" or "reject": one traffic can go through.
bool is_real_proxy_node(const JsonValue& node);

// The DNS-over-HTTPS resolver the chain (and the test sessions) give the
// core for proxy server names; QORVANE_DOH_RESOLVER_URL overrides it.
std::string doh_resolver_url();

// home/.zomra-chain.json; {enabled: false, entry: "", exit: ""} when there
// is none. One that stands there but cannot be read (not a regular file,
// over 64 MiB, no permission) fails with "Could not read the chain config.",
// as does one that holds no mapping. Failures carry the message in the
// current language.
Result<ChainConfig, std::string> read_chain_config(const std::string& home);

// home/config.yaml as text (invalid UTF-8 replaced), "" when there is none.
// Anything that stands there but is not a regular file of at most 64 MiB is
// refused with "Could not read the config.": taken as empty, a rewrite would
// build the file anew from nothing.
Result<std::string, std::string> read_config_text(const std::string& home);

// Pure: the configuration text with chain proxy switched as asked, built
// from nodes, given the state stored before this change.
Result<ChainRewrite, std::string> apply_chain(std::string_view text, const JsonArray& nodes,
                                              const ChainConfig& stored, ChainSwitch target,
                                              const std::string& entry, const std::string& exit);

// [entry proxy, exit proxy]: copies of the two nodes under the reserved names,
// the exit dialling through the entry.
Result<JsonArray, std::string> build_chain_proxies(const JsonArray& nodes, const std::string& entry,
                                                   const std::string& exit);

// {name, type: select, proxies: [ZOMRA_CHAIN_EXIT]}.
JsonValue chain_proxy_group(const std::string& name);

// The text with the top-level block of key replaced by {key: value} in the
// YAML writer's form (appended when there is none), or removed when value is
// none. Comments and blank lines at the end of the old block stay.
Result<std::string, std::string> replace_top_level_block(std::string_view text,
                                                         std::string_view key,
                                                         const std::optional<JsonValue>& value);

// A line that starts at its first character with letters, digits, "_" or
// "-", then optional spaces and a colon; with a key, that run must equal it.
bool line_matches_key(std::string_view line, std::optional<std::string_view> key = std::nullopt);

// home/.api-secret trimmed of white space (invalid UTF-8 replaced); "" when it
// cannot be read.
std::string read_api_secret(const std::string& home);

// What .run-config.yaml holds: the configuration with the placeholder on its
// top-level secret line filled (by the empty text when there is no secret).
std::string run_config_text(std::string_view config_text, std::string_view secret);

}  // namespace qorvane
