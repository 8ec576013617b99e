// Share links (vless://, trojan://, vmess://, ss://) to proxy nodes, and the
// YAML reader with a user message that subscriptions and node files share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "model/node.h"

namespace qorvane {

// parse_yaml with every reader failure replaced by the user message.
Result<JsonValue, std::string> parse_subscription_yaml(std::string_view text);

// Each gives the node with its parser's fixed key order. vless, trojan and
// vmess fail with "malformed link"; ss fails with its message pair, picked
// when the failure happens.
Result<ProxyNode, std::string> parse_vless_link(std::string_view link);
Result<ProxyNode, std::string> parse_trojan_link(std::string_view link);
Result<ProxyNode, std::string> parse_vmess_link(std::string_view link);
Result<ProxyNode, std::string> parse_ss_link(std::string_view link);

struct AliasBudget;
// parse_vmess_link with the alias copies of the JSON body charged to budget,
// so that the links of one subscription share one budget.
Result<ProxyNode, std::string> parse_vmess_link_with_budget(std::string_view link,
                                                            AliasBudget& budget);

using LinkParser = Result<ProxyNode, std::string> (*)(std::string_view);

// The parser of a lower-cased scheme word ("vless", "trojan", "vmess",
// "ss"), or null.
LinkParser link_parser_for(std::string_view scheme);

// The text before the first "://", lower-cased; nothing without "://".
std::optional<std::string> link_scheme(std::string_view line);

}  // namespace qorvane
