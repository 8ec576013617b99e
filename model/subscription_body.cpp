/*
 * Reads a subscription body into a list of checked proxy nodes. parse_body repairs UTF-8 and
 * strips byte-order marks. It then treats the body as a Clash document (JSON text, or a proxies
 * key at a line start) or as a link list that is plain, base64 as one block, or base64 line by
 * line. Each path ends in check_entries, which keeps list order, skips NUL-named entries and fails
 * on the first entry with a missing field or a reused name. parse_subscription is strict about
 * empty lists; load_node_file reads the helper's own files and lets a Clash document have an empty
 * proxies list.
 */
#include "model/subscription_body.h"

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_set>

#include "base/file_io.h"
#include "base/text.h"
#include "base/unicode.h"
#include "model/base64.h"
#include "model/links.h"
#include "model/regex.h"
#include "model/yaml.h"

namespace qorvane {

const TextPair kSubscriptionSizeRefused{"订阅为空或超过 16 MB 限制。",
                                        "The subscription is empty or over the 16 MB limit."};

namespace {

// These prefixes only decide whether text counts as links; each line's parser still comes from
// link_parser_for.
constexpr std::string_view kLinkMarkers[] = {"vless://", "trojan://",    "vmess://",
                                             "ss://",    "hysteria2://", "tuic://"};

std::string no_usable_proxies() {
  return pick_text({"订阅中没有可用的 proxies 节点列表。", "The subscription has no usable proxies list."});
}

std::string not_valid_body() {
  return pick_text({"返回内容不是有效的 Clash 配置或节点链接订阅，请检查地址是否返回网页或错误信息。",
                    "The response is not a valid Clash config or link subscription. Check whether the URL "
                    "returns a web page or an error."});
}

bool contains_link_marker(std::string_view text) {
  for (auto marker : kLinkMarkers)
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

const Regex& clash_key_pattern() {
  // Multiline lets ^ match at every line start, so a proxies key at column 0 on any line counts;
  // the key may be quoted either way. An indented proxies key does not match.
  static const Regex pattern(R"(^["']?proxies["']?\s*:)", Regex::Options{.multiline = true});
  return pattern;
}

bool is_trimmed_nonempty_string(const JsonValue* value) {
  return value != nullptr && value->is_string() && !trim_unicode_space(value->as_string()).empty();
}

bool is_valid_port(const JsonValue* value) {
  if (value == nullptr || !value->is_integer()) return false;
  // Only values held as unsigned integers from 1 to 65535 pass; a port written as text, such as
  // "80", fails.
  if (value->number_kind() != JsonValue::NumberKind::Unsigned) return false;
  return value->as_unsigned() >= 1 && value->as_unsigned() <= 65535;
}

const TextPair kMissingField{"第 {} 个节点缺少有效的 {} 字段。", "Node {} is missing a valid {} field."};

// The entry check. An entry whose name holds a NUL character is left out
// (with a message in skipped, when given), as an unreadable link line is;
// allow_empty: a list that is or ends up empty gives no nodes instead of
// failing (the helper's own provider files).
Result<JsonArray, std::string> check_entries(const JsonValue* proxies, std::vector<std::string>* skipped,
                                             bool allow_empty) {
  if (proxies == nullptr || !proxies->is_array() || (proxies->size() == 0 && !allow_empty))
    return fail(no_usable_proxies());
  const JsonArray& list = proxies->as_array();
  // kept is created only at the first skipped entry and seeded with the entries before it; until
  // then, list is returned as read.
  std::optional<JsonArray> kept;  // made once an entry is left out
  std::unordered_set<std::string_view, KeyedStringHash> names;
  names.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const JsonValue& node = list[i];
    // Messages count entries from 1.
    const std::string n = std::to_string(i + 1);
    if (!node.is_object()) return fail(format_text(pick_text({"第 {} 个节点不是有效配置。", "Node {} is not a valid config."}), {n}));
    const JsonValue* name = node.get("name");
    // The NUL check runs before the name checks, so such an entry is skipped instead of failing
    // the list.
    if (name != nullptr && name->is_string() && name->as_string().find('\0') != std::string::npos) {
      if (!kept) kept.emplace(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i));
      if (skipped != nullptr)
        skipped->push_back(format_text(
            pick_text({"第 {} 个节点：名称含空字符（NUL）", "Node {}: the name contains a NUL character"}), {n}));
      continue;
    }
    if (!is_trimmed_nonempty_string(name)) return fail(format_text(pick_text(kMissingField), {n, "name"}));
    const JsonValue* type = node.get("type");
    if (!is_trimmed_nonempty_string(type)) return fail(format_text(pick_text(kMissingField), {n, "type"}));
    // names holds views into list's strings, which outlive this loop. A repeated name fails the
    // whole list instead of dropping the later entry; skipped NUL names are never added.
    if (!names.insert(name->as_string()).second)
      return fail(format_text(pick_text({"第 {} 个节点与前面的节点重名，请修正订阅。",
                                         "Node {} has the same name as an earlier node. Fix the subscription."}),
                              {n}));
    // direct and reject entries are kept but skip the server and port checks.
    if (kept) kept->push_back(node);
    const std::string& kind = type->as_string();
    if (kind == "direct" || kind == "reject") continue;
    if (!is_trimmed_nonempty_string(node.get("server")))
      return fail(format_text(pick_text({"第 {} 个节点缺少服务器地址。", "Node {} is missing a server address."}), {n}));
    if (!is_valid_port(node.get("port")))
      return fail(format_text(pick_text({"第 {} 个节点端口不正确。", "Node {} has an invalid port."}), {n}));
  }
  if (!kept) return list;
  // For example, a list whose only entry has a NUL name ends up empty here, and that fails unless
  // allow_empty is set.
  if (kept->empty() && !allow_empty) return fail(no_usable_proxies());
  return std::move(*kept);
}

// allow_empty_list: a Clash document whose proxies list is empty gives no
// nodes instead of failing (the helper's own provider files).
Result<ParsedSubscription, std::string> parse_body(std::string_view bytes, bool allow_empty_list) {
  // An empty body is refused even when allow_empty_list is set.
  if (bytes.empty() || bytes.size() > kSubscriptionByteLimit)
    return fail(pick_text(kSubscriptionSizeRefused));

  std::string repaired;
  std::string_view text = bytes;
  if (!is_valid_utf8(text)) {
    repaired = to_valid_utf8(bytes);
    text = repaired;
  }
  while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  text = trim_unicode_space(text);

  ParsedSubscription result;
  bool clash = false;
  // Text starting with '[' or '{' goes to the same YAML reader; a top-level list then fails the
  // mapping check below.
  if (!text.empty() && (text.front() == '[' || text.front() == '{')) {
    clash = true;
    result.format = "Clash JSON";
  } else if (clash_key_pattern().matches_somewhere(text)) {
    clash = true;
    result.format = "Clash YAML";
  }
  if (clash) {
    auto document = parse_subscription_yaml(text);
    if (!document) return fail(std::move(document).error());
    if (!document->is_object())
      return fail(pick_text({"Clash 订阅必须包含 proxies 节点列表。", "A Clash subscription must include a proxies list."}));
    auto nodes = check_entries(document->get("proxies"), &result.skipped, allow_empty_list);
    if (!nodes) return fail(std::move(nodes).error());
    result.nodes = std::move(nodes).value();
    return result;
  }

  // Link lines point into text, decoded or decoded_lines.
  std::vector<std::string_view> lines = split_link_lines(text);
  std::string decoded;
  std::vector<std::string> decoded_lines;
  // One line starting with a marker is enough; any other lines are judged one by one below and
  // skipped if unsupported.
  if (looks_like_link_list(lines)) {
    result.format = pick_text({"明文链接", "Plain links"});
  } else {
    // A failed decode gives an empty string, which holds no marker, so the per-line attempt runs
    // next.
    decoded = decode_base64_body(text).value_or(std::string());
    if (contains_link_marker(decoded)) {
      lines = split_link_lines(decoded);
      if (!looks_like_link_list(lines)) return fail(not_valid_body());
      result.format = pick_text({"整块 base64", "Base64 block"});
    } else {
      // Lines that do not decode are dropped without a message; the rest, joined, must contain a
      // marker somewhere.
      std::string joined;
      for (std::string_view line : lines) {
        auto one = decode_base64_body(line);
        if (!one) continue;
        std::string_view trimmed = trim_unicode_space(*one);
        joined.append(trimmed);
        decoded_lines.emplace_back(trimmed);
      }
      if (!contains_link_marker(joined)) return fail(not_valid_body());
      // From here on, lines views decoded_lines, which must not change.
      lines.assign(decoded_lines.begin(), decoded_lines.end());
      result.format = pick_text({"逐行 base64", "Line-by-line base64"});
    }
  }

  JsonArray parsed;
  // One alias budget for every vmess body of the subscription: a budget per
  // link would let each of thousands of links spend it all.
  AliasBudget aliases;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The numbers in messages count non-empty lines only, because split_link_lines drops blank
    // ones; comment lines are skipped without a message.
    if (!line.empty() && line.front() == '#') continue;
    std::string n = std::to_string(i + 1);
    auto scheme = link_scheme(line);
    LinkParser parser = scheme ? link_parser_for(*scheme) : nullptr;
    if (parser == nullptr) {
      result.skipped.push_back(format_text(pick_text({"第 {} 行：不支持的节点协议", "Line {}: unsupported protocol"}), {n}));
      continue;
    }
    // vmess links are recognised by the parser's address and draw on the shared alias budget.
    auto node =
        parser == &parse_vmess_link ? parse_vmess_link_with_budget(line, aliases) : parser(line);
    // A link whose name contains a NUL is reported as malformed and skipped.
    if (!node || name_has_nul(*node)) {
      result.skipped.push_back(format_text(pick_text({"第 {} 行：节点链接格式不正确", "Line {}: malformed node link"}), {n}));
      continue;
    }
    parsed.push_back(std::move(node).value());
  }
  JsonValue list(std::move(parsed));
  // Link nodes go through the same entry check with allow_empty false. A repeated name fails the
  // whole body, and so does a body with no usable line.
  auto nodes = extract_clash_proxies(&list);
  if (!nodes) return fail(std::move(nodes).error());
  result.nodes = std::move(nodes).value();
  return result;
}

}  // namespace

Result<ParsedSubscription, std::string> parse_subscription(std::string_view bytes) {
  return parse_body(bytes, false);
}

const TextPair kNodeFileUnreadable{"无法读取节点文件。", "Could not read the node file."};

Result<JsonArray, std::string> load_node_file(const std::string& path) {
  auto bytes = read_regular_file(path, kSubscriptionByteLimit);
  // EFBIG from the size-limited read gets the size message; any other error gets the generic one.
  if (!bytes && bytes.error() == EFBIG) return fail(pick_text(kSubscriptionSizeRefused));
  if (!bytes) return fail(pick_text(kNodeFileUnreadable));
  auto parsed = parse_body(*bytes, true);
  if (!parsed) return fail(std::move(parsed).error());
  return std::move(parsed->nodes);
}

Result<JsonArray, std::string> extract_clash_proxies(const JsonValue* proxies) {
  return check_entries(proxies, nullptr, false);
}

std::optional<std::string> decode_base64_body(std::string_view text) {
  // Both the standard and the URL-safe base64 characters pass this filter, with whitespace removed
  // first. Decoded bytes that are not valid UTF-8 count as no base64 body.
  if (text.empty()) return std::nullopt;
  std::string compact = remove_unicode_space(text);
  if (compact.empty()) return std::nullopt;
  for (char c : compact) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '=' || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  auto bytes = decode_base64_text(compact);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::vector<std::string_view> split_link_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  // The <= bound lets the segment after the last line feed be read; pos then passes size and ends
  // the loop. Each line is trimmed and empty ones are dropped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_unicode_space(text.substr(pos, end - pos));
    if (!line.empty()) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

bool looks_like_link_list(const std::vector<std::string_view>& lines) {
  // A single line starting with a marker makes the whole list count as links.
  for (std::string_view line : lines)
    for (auto marker : kLinkMarkers)
      if (line.substr(0, marker.size()) == marker) return true;
  return false;
}

}  // namespace qorvane
