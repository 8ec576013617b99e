// Subscription bodies (Clash YAML or JSON, plain link lists, one base64
// block, line-by-line base64) and the helper's own node files to nodes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "model/node.h"

namespace qorvane {

// Bodies above this many bytes are refused.
inline constexpr size_t kSubscriptionByteLimit = 16'777'216;
// A body of no bytes or more than the limit.
extern const TextPair kSubscriptionSizeRefused;
extern const TextPair kNodeFileUnreadable;  // a node file that cannot be read

struct ParsedSubscription {
  JsonArray nodes;                   // body order, all passed the entry check
  std::string format;                // kind of body, as shown to the user
  std::vector<std::string> skipped;  // one message per skipped link line or entry
};

// Failures carry the message in the current language.
Result<ParsedSubscription, std::string> parse_subscription(std::string_view bytes);

// Nodes of a provider file written by the helper (any subscription body
// form). A Clash document with an empty proxies list gives no nodes: the
// helper writes that itself when the user has none.
Result<JsonArray, std::string> load_node_file(const std::string& path);

// The entry check of a Clash proxies value (null when the document has
// none): copies of the elements, or the first broken rule's message. An
// entry whose name holds a NUL character is left out.
Result<JsonArray, std::string> extract_clash_proxies(const JsonValue* proxies);

// The text of a base64 body: white space dropped, only base64 characters,
// decodable, valid UTF-8. Nothing otherwise.
std::optional<std::string> decode_base64_body(std::string_view text);

// Lines split at line feeds, trimmed of Unicode white space, empty ones left out.
std::vector<std::string_view> split_link_lines(std::string_view text);

// Some line begins with one of the six link markers (case-sensitive).
bool looks_like_link_list(const std::vector<std::string_view>& lines);

}  // namespace qorvane
