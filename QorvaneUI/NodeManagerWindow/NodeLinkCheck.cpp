/*
 * Classifies pasted or scanned texts by walking their lines in order. The first line that starts
 * with a supported share-link scheme in any text settles the result at once. Otherwise any http or
 * https line found along the way makes it a subscription.
 */
#include "QorvaneUI/NodeManagerWindow/NodeLinkCheck.h"

#include "base/unicode.h"

namespace qorvane::ui {

namespace {

bool startsWithAny(std::string_view lowered, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes)
    if (lowered.substr(0, prefix.size()) == prefix) return true;
  return false;
}

// Calls line(piece) for every non-empty piece between line breaks, in order;
// stops early when it returns true.
template <class Line>
bool forEachLine(std::string_view text, Line line) {
  size_t start = 0, pos = 0;
  while (pos < text.size()) {
    size_t at = pos;
    char32_t cp = next_code_point(text, pos);
    // at marks where the code point began. A CR LF pair leaves an empty piece between the two
    // breaks, which the at > start test skips.
    if (!is_line_break(cp)) continue;
    if (at > start && line(text.substr(start, at - start))) return true;
    start = pos;
  }
  return start < text.size() && line(text.substr(start));
}

}  // namespace

NodeLinkCheck NodeLinkCheck::check(const std::vector<std::string>& texts) {
  bool subscription = false;
  for (const std::string& text : texts) {
    NodeLinkCheck found;
    bool done = forEachLine(text, [&](std::string_view piece) {
      std::string_view line = trim_blanks(piece);
      std::string lowered = ascii_lower(line.substr(0, 9));
      if (startsWithAny(lowered, {"vless://", "vmess://", "ss://", "trojan://"})) {
        found = NodeLinkCheck{Kind::link, std::string(line)};
        return true;
      }
      if (startsWithAny(lowered, {"http://", "https://"})) subscription = true;
      return false;
    });
    // A link in a later text still wins over an http line seen in an earlier one, because the
    // subscription flag is only read once all texts are scanned.
    if (done) return found;
  }
  return NodeLinkCheck{subscription ? Kind::subscription : Kind::unsupported, {}};
}

}  // namespace qorvane::ui
