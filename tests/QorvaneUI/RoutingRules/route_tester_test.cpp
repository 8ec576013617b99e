/*
 * Exercises RouteTester's pure helpers without a core: turning typed text into a URL and into the
 * host:port the core logs; error texts per HttpErrorKind in both languages; and parsing core log
 * lines into a RouteMatch. It also tests reading only the lines appended after a start offset.
 * accepted() and dialError() build lines in the two shapes the parser recognizes, an info-level
 * accepted connection and a warning-level dial failure. A line counts only when its source is
 * local and its destination equals the target exactly.
 */
#include <gtest/gtest.h>

#include "QorvaneUI/RoutingRules/RouteTester.h"
#include "QorvaneUI/ui_language.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using testing::Lang;
using testing::TempDir;
using testing::UseLanguage;

// Builds an info-level accepted-connection line; `tail` holds the "match Rule(payload) using
// Policy[node]" part.
std::string accepted(const std::string& source, const std::string& destination,
                     const std::string& tail) {
  return "time=\"2024-05-01T10:00:00.000000000+08:00\" level=info msg=\"[TCP] " + source + " --> " +
         destination + " " + tail + "\"";
}

// Builds a warning-level dial-failure line: the policy dialled, then "(match Rule/payload)",
// source, destination and the error text after "error: ".
std::string dialError(const std::string& policy, const std::string& rule, const std::string& source,
                      const std::string& destination, const std::string& error) {
  return "time=\"2024-05-01T10:00:00.000000000+08:00\" level=warning msg=\"[TCP] dial " + policy +
         " (match " + rule + ") " + source + " --> " + destination + " error: " + error + "\"";
}

TEST(RouteUrls, NormalisedOrRefused) {
  struct Case {
    std::string typed;
    std::optional<std::string> text;  // the URL that is tested
  };
  const Case cases[] = {
      {"  www.example.com \n", "https://www.example.com"},
      {"http://www.example.com:8080/a?b=1", "http://www.example.com:8080/a?b=1"},
      {"HTTPS://Example.com/", "HTTPS://Example.com/"},
      {"example.com/path#frag", "https://example.com/path#frag"},
      {"ftp://example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https:///x", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"exa mple.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto url = RouteTester::normalizedURL(c.typed);
    if (!c.text) {
      EXPECT_FALSE(url.has_value());
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->text, *c.text);
    }
  }
}

// The default port follows the scheme case-insensitively (443 or 80). IPv6 hosts keep their
// brackets, user info is dropped while the host's case is kept, and a non-ASCII host is written in
// its IDNA form.
TEST(RouteUrls, TargetAsTheCoreLogsIt) {
  struct Case {
    std::string url;
    std::string target;
  };
  const Case cases[] = {
      {"https://www.example.com/x", "www.example.com:443"},
      {"http://www.example.com", "www.example.com:80"},
      {"HTTP://www.example.com", "www.example.com:80"},
      {"https://www.example.com:8443", "www.example.com:8443"},
      {"http://[2001:db8::1]:8080/", "[2001:db8::1]:8080"},
      {"https://[::1]", "[::1]:443"},
      {"https://user:pw@Example.com", "Example.com:443"},
      {"https://bücher.example/", "xn--bcher-kva.example:443"},
  };
  for (const auto& c : cases) {
    auto url = RouteTester::normalizedURL(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(RouteTester::target(*url), c.target) << c.url;
  }
}

// The failure texts by kind; the client's own words only for the rare rest.
TEST(RouteRequestErrors, TextsPerKindInBothLanguages) {
  using Kind = net::HttpErrorKind;
  // Kinds with a known cause get a fixed text in the UI language; timeout and stalled share one
  // text. For the remaining kinds, the client's own message is returned unchanged in both
  // languages.
  struct Case {
    Kind kind;
    std::string en;
    std::string zh;
  };
  const std::string library = "curl's own words";
  const Case cases[] = {
      {Kind::timeout, "Request timed out", "请求超时"},
      {Kind::stalled, "Request timed out", "请求超时"},
      {Kind::connect, "Could not connect through the proxy port 127.0.0.1:7890",
       "无法通过代理端口 127.0.0.1:7890 建立连接"},
      {Kind::resolve, "The server name could not be resolved", "无法解析服务器域名"},
      {Kind::tls, "Secure connection (TLS) failed", "安全连接（TLS）失败"},
      {Kind::dropped, "The connection was closed or reset before an answer",
       "连接在收到响应前被关闭或重置"},
      {Kind::transport, library, library},
      {Kind::refused_scheme, library, library},
      {Kind::too_large, library, library},
      {Kind::cancelled, library, library},
  };
  for (const Case& c : cases) {
    net::HttpError error{c.kind, library, 0};
    for (Lang lang : {Lang::en, Lang::zh}) {
      UseLanguage use(lang);
      EXPECT_EQ(RouteTester::errorText(error), lang == Lang::en ? c.en : c.zh)
          << static_cast<int>(c.kind);
    }
  }
}

TEST(RouteLogLines, MatchTable) {
  const std::string target = "www.example.com:443";
  struct Case {
    std::string name;
    std::string line;
    std::optional<RouteMatch> match;
  };
  // In dial errors the "(match Rule/payload)" part splits at the slash, and "Match" alone has an
  // empty payload.
  const Case cases[] = {
      {"suffix rule through a node",
       accepted("127.0.0.1:50000", target, "match DomainSuffix(example.com) using PROXY[node a]"),
       RouteMatch{
           .rule = "DomainSuffix", .payload = "example.com", .policy = "PROXY", .node = "node a"}},
      {"fallback without payload", accepted("[::1]:50000", target, "match Match using DIRECT"),
       RouteMatch{.rule = "Match", .payload = "", .policy = "DIRECT"}},
      {"group name with spaces",
       accepted("127.0.0.1:1", target, "match GeoSite(cn) using 手动 选择[n]"),
       RouteMatch{.rule = "GeoSite", .payload = "cn", .policy = "手动 选择", .node = "n"}},
      {"trailing blanks after the quote",
       accepted("127.0.0.1:1", target, "match Match using REJECT") + "  \r",
       RouteMatch{.rule = "Match", .payload = "", .policy = "REJECT"}},
      {"dial error",
       dialError("DIRECT", "DomainSuffix/example.com", "127.0.0.1:2", target,
                 "connect: connection refused"),
       RouteMatch{.rule = "DomainSuffix",
                  .payload = "example.com",
                  .policy = "DIRECT",
                  .dialError = "connect: connection refused"}},
      {"dial error without payload",
       dialError("PROXY", "Match", "127.0.0.1:2", target, "i/o timeout"),
       RouteMatch{.rule = "Match", .payload = "", .policy = "PROXY", .dialError = "i/o timeout"}},
      {"other source", accepted("192.168.1.5:50000", target, "match Match using DIRECT"),
       std::nullopt},
      {"other source dial", dialError("DIRECT", "Match", "10.0.0.2:2", target, "x"), std::nullopt},
      {"other destination",
       accepted("127.0.0.1:1", "www.example.com:80", "match Match using DIRECT"), std::nullopt},
      {"no closing quote",
       "time=\"t\" level=info msg=\"[TCP] 127.0.0.1:1 --> " + target + " match Match using DIRECT",
       std::nullopt},
      {"no rule matched", accepted("127.0.0.1:1", target, "doesn't match any rule using DIRECT"),
       std::nullopt},
  };
  // match() gets the whole raw line plus the target and returns nullopt for any line it does not
  // accept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RouteTester::match(c.line, target), c.match) << c.line;
  }
}

// captures() returns one optional per regex group, including group 0. Groups that did not take
// part stay empty rather than becoming empty strings, so "Match" without parentheses leaves the
// payload group (3) and the node group (5) unset.
TEST(RouteLogLines, CapturesKeepAbsentGroupsApart) {
  auto groups = RouteTester::captures(
      LogPattern::accepted,
      accepted("127.0.0.1:1", "a.example.com:80", "match Match using DIRECT"));
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 6u);
  EXPECT_EQ((*groups)[2], "Match");
  EXPECT_FALSE((*groups)[3].has_value());
  EXPECT_EQ((*groups)[4], "DIRECT");
  EXPECT_FALSE((*groups)[5].has_value());
  EXPECT_FALSE(RouteTester::captures(LogPattern::dialError, "nothing").has_value());
  EXPECT_FALSE(RouteTester::isLocalSource(std::nullopt));
  EXPECT_FALSE(RouteTester::isLocalSource("127.0.0.10:1"));
}

// Only logged names with a config keyword map to one; GeoSite and Match give nullopt.
TEST(RouteLogLines, RuleTypeKeywords) {
  RouteMatch m;
  for (auto [logged, keyword] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"DomainSuffix", "DOMAIN-SUFFIX"},
           {"Domain", "DOMAIN"},
           {"IPCIDR", "IP-CIDR"},
           {"IPCIDR6", "IP-CIDR6"},
           {"GeoSite", std::nullopt},
           {"Match", std::nullopt}}) {
    m.rule = logged;
    EXPECT_EQ(RouteTester::ruleTypeName(m), keyword) << logged;
  }
}

// readNewLines(path, offset, target) reads only from the byte offset onward and picks one match
// from the new lines.
TEST(RouteLogRead, NewLinesOnlyAcceptedLineWinsShrunkLogReadWhole) {
  TempDir dir;
  const std::string target = "www.example.com:443";
  std::string old = accepted("127.0.0.1:1", target, "match Match using OLD") + "\n";
  std::string path = dir.write("mihomo.log", old);
  // Lines written before the test began are not read.
  EXPECT_FALSE(RouteTester::readNewLines(path, old.size(), target).has_value());

  // The first dial error ("refused") is chosen over the later one ("second"). A blank line and a
  // line with invalid UTF-8 between them do not stop the read.
  std::string dial =
      dialError("DIRECT", "Domain/www.example.com", "127.0.0.1:2", target, "refused") + "\n";
  std::string dial2 = dialError("PROXY", "Match", "127.0.0.1:3", target, "second") + "\n";
  dir.write("mihomo.log", old + dial + "\n\xff broken line\n" + dial2);
  auto first = RouteTester::readNewLines(path, old.size(), target);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->dialError, "refused");

  std::string later =
      accepted("127.0.0.1:4", target, "match Domain(www.example.com) using DIRECT") + "\n";
  // When an accepted line follows a dial error, the accepted line's match is returned instead of
  // the dial error.
  dir.write("mihomo.log", old + dial + later);
  auto best = RouteTester::readNewLines(path, old.size(), target);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(*best,
            (RouteMatch{.rule = "Domain", .payload = "www.example.com", .policy = "DIRECT"}));

  // The log was replaced by a shorter one since the test began: all of it is new.
  dir.write("mihomo.log", later);
  // The rewritten log holds only `later`, which is shorter than the offset old.size() +
  // dial.size(). A file smaller than the offset is read from its start, so the match is found.
  EXPECT_TRUE(RouteTester::readNewLines(path, old.size() + dial.size(), target).has_value());
  // A missing log yields no match rather than an error.
  EXPECT_FALSE(RouteTester::readNewLines(dir.file("missing.log"), 0, target).has_value());
}

}  // namespace
}  // namespace qorvane::ui
