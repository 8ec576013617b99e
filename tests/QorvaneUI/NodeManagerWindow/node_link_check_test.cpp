/*
 * Table-driven checks of NodeLinkCheck::check, which looks through a list of texts and reports one
 * of three results: a node link carrying the trimmed link text, a subscription address, or
 * unsupported. The cases show several rules. A line that starts with a vless, vmess, ss or trojan
 * scheme, in any letter case, counts as a link, while hysteria2, tuic and ftp do not. The first
 * such line across all texts wins over earlier http(s) lines. The labelled Unicode breaks split
 * lines, and the labelled blanks are trimmed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QorvaneUI/NodeManagerWindow/NodeLinkCheck.h"

namespace qorvane::ui {
namespace {

using Kind = NodeLinkCheck::Kind;

// Builds the expected result for a found link from its text.
NodeLinkCheck link(std::string text) {
  return {Kind::link, std::move(text)};
}
// Non-link results are built with an empty link text, which equality ignores for these kinds.
const NodeLinkCheck kSubscription{Kind::subscription, {}};
const NodeLinkCheck kUnsupported{Kind::unsupported, {}};

TEST(NodeLinkCheck, Table) {
  const std::string trojan = "trojan://pw@t.example:443#T";
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    NodeLinkCheck expected;
  };
  const Case cases[] = {
      {"capital scheme kept",
       {"VLESS://id@v.example:443?security=tls#V"},
       link("VLESS://id@v.example:443?security=tls#V")},
      {"a link beats an earlier address", {"\n\nhttps://sub.example/api\n" + trojan}, link(trojan)},
      {"spaces and a tab around",
       {"  \tss://YWVzOnB3@s.example:8388#S \t "},
       link("ss://YWVzOnB3@s.example:8388#S")},
      {"only an address", {"https://sub.example/x"}, kSubscription},
      {"http in capitals", {"HTTP://sub.example"}, kSubscription},
      {"ftp", {"ftp://files.example/a"}, kUnsupported},
      {"plain words", {"hello there"}, kUnsupported},
      {"empty", {""}, kUnsupported},
      {"no texts", {}, kUnsupported},
      {"hysteria2", {"hysteria2://pw@h.example:443"}, kUnsupported},
      {"tuic", {"tuic://u:p@t.example:443"}, kUnsupported},
      {"a scheme inside a line", {"see vless://id@v.example:1"}, kUnsupported},
      {"the first link wins", {"vmess://first\nvless://second"}, link("vmess://first")},
      {"across texts in order",
       {"https://a.example", "words", "trojan://b", "ss://c"},
       link("trojan://b")},
      {"CRLF", {"https://a.example\r\nvless://id@x:1\r\n"}, link("vless://id@x:1")},
      {"CR alone", {"words\rss://x"}, link("ss://x")},
      {"vertical tab and form feed", {"a\vb\fvmess://x"}, link("vmess://x")},
      {"U+2028", {"https://a.example\xE2\x80\xA8vless://l"}, link("vless://l")},
      {"U+2029", {"x\xE2\x80\xA9trojan://t"}, link("trojan://t")},
      {"U+0085", {"x\xC2\x85ss://s"}, link("ss://s")},
      {"no-break spaces", {"\xC2\xA0vless://n\xC2\xA0"}, link("vless://n")},
      {"ideographic spaces", {"\xE3\x80\x80trojan://i\xE3\x80\x80"}, link("trojan://i")},
      {"narrow and thin spaces", {"\xE2\x80\xAF\xE2\x80\x89vmess://t"}, link("vmess://t")},
      // Blanks inside the link stay; it is only trimmed.
      {"inner blanks", {"vless://a b\tc "}, link("vless://a b\tc")},
      {"a line of blanks then an address", {"   \n https://s.example "}, kSubscription},
      {"scheme alone", {"ss://"}, link("ss://")},
      {"scheme cut short", {"vless:/x"}, kUnsupported},
  };
  // Each case is checked on its own, so a mismatch does not stop the rest. The kind is cast to int
  // so the failure message can print it next to the case label and the link found.
  for (const Case& c : cases) {
    NodeLinkCheck got = NodeLinkCheck::check(c.texts);
    EXPECT_TRUE(got == c.expected)
        << c.what << ": " << static_cast<int>(got.kind) << " " << got.link;
  }
}

// Equality compares kinds, and link texts only for links: two subscriptions with different texts
// are equal, and two links with different texts are not.
TEST(NodeLinkCheck, EqualityComparesLinksOnly) {
  EXPECT_TRUE(link("a") == link("a"));
  EXPECT_FALSE(link("a") == link("b"));
  EXPECT_TRUE((NodeLinkCheck{Kind::subscription, "x"}) == kSubscription);
  EXPECT_FALSE(kSubscription == kUnsupported);
}

}  // namespace
}  // namespace qorvane::ui
