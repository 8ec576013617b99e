// The proxy node record and the parser of pasted or form-made node text.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qorvane {

// One entry of the core's proxies list: a JSON object whose key order is
// kept and shown to users.
using ProxyNode = JsonValue;

// The 18 keys in canonical order.
const std::array<std::string_view, 18>& proxy_node_key_order();

// Canonical keys first, in canonical order, then every other key in the
// node's own order; values copied whole.
ProxyNode canonical_node_order(const JsonValue& node);

// A name holding a NUL character can never be named again (on a command
// line, in a controller path): such nodes are refused where they enter.
bool name_has_nul(const JsonValue& node);

// Exactly one node from a share link, a Clash-style YAML/JSON snippet or the
// node form's JSON object. validate = the node is about to be stored.
// Failures carry the message in the current language.
Result<ProxyNode, std::string> parse_node_text(std::string_view text, bool validate);

}  // namespace qorvane
