/*
 * Checks the URL helpers. parse_url and parse_http_url are compared component by component with
 * JSON tables recorded from Node's WHATWG URL class. percent_decode, percent_decode_text and
 * parse_form_data are checked on hand-written cases with broken escapes.
 */
#include "model/url.h"

#include <gtest/gtest.h>


#include "base/json.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

// Every case of the table was produced by Node's WHATWG URL class
// (tests/data/url/generate.js); the parser must agree on each component.
TEST(UrlTest, AgreesWithWhatwgTable) {
  // value_or("") sends an unreadable file through parse_json as well, so the failure is reported
  // by the check on table.ok().
  auto table = parse_json(testing::read_file(std::string(QORVANE_TEST_DATA) + "/url/whatwg_cases.json").value_or(""));
  ASSERT_TRUE(table.ok()) << table.error();
  // Keeps a missing or truncated table from passing with no cases.
  ASSERT_GT(table->size(), 50u);
  for (const JsonValue& c : table->as_array()) {
    const std::string& input = *c.get_string("input");
    SCOPED_TRACE(quote_json_string(input));
    auto url = parse_url(input);
    // Acceptance must match before any component is compared; a rejected input has nothing more to
    // check.
    ASSERT_EQ(url.has_value(), c.get("ok")->as_bool());
    if (!url) continue;
    EXPECT_EQ(url->scheme + ":", *c.get_string("protocol"));
    EXPECT_EQ(url->username, *c.get_string("username"));
    EXPECT_EQ(url->password, *c.get_string("password"));
    EXPECT_EQ(url->host.value_or(""), *c.get_string("hostname"));
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", *c.get_string("port"));
    std::string search = url->query && !url->query->empty() ? "?" + *url->query : "";
    EXPECT_EQ(search, *c.get_string("search"));
    std::string hash = url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "";
    EXPECT_EQ(hash, *c.get_string("hash"));
  }
}

// http and https URLs as a subscription address is read, against Node's
// parser (tests/data/url/generate.js http). International names are not
// mapped to ASCII here, so only whether they parse is compared.
TEST(UrlTest, HttpUrlsAgreeWithWhatwgTable) {
  auto table = parse_json(
      testing::read_file(std::string(QORVANE_TEST_DATA) + "/url/http_cases.json").value_or(""));
  ASSERT_TRUE(table.ok()) << table.error();
  ASSERT_GT(table->size(), 50u);
  for (const JsonValue& c : table->as_array()) {
    const std::string& input = *c.get_string("input");
    SCOPED_TRACE(quote_json_string(input));
    auto url = parse_http_url(input);
    ASSERT_EQ(url.has_value(), c.get("ok")->as_bool());
    if (!url) continue;
    EXPECT_EQ(url->scheme + ":", *c.get_string("protocol"));
    const std::string& hostname = *c.get_string("hostname");
    // The reference maps international names to the "xn--" ASCII form, which this parser does not
    // do.
    if (hostname.find("xn--") == std::string::npos) {
      EXPECT_EQ(url->host, hostname);
    }
    uint16_t default_port = url->scheme == "https" ? 443 : 80;
    EXPECT_EQ(url->port && *url->port != default_port ? std::to_string(*url->port) : "",
              *c.get_string("port"));
  }
}

TEST(UrlTest, SpecialSchemesAreOutsideThisParser) {
  EXPECT_FALSE(parse_url("http://u@example.com:80").has_value());
  // The upper-case scheme is still refused, so the special-scheme check ignores case.
  EXPECT_FALSE(parse_url("WSS://u@example.com:443").has_value());
}

TEST(UrlTest, InvalidUtf8ReadsAsReplacementCharacter) {
  auto url = parse_url("vless://u@h:1#a\xFF" "b");
  ASSERT_TRUE(url.has_value());
  // The bad byte is replaced and then percent-encoded as three escapes, while the letters around
  // it are kept.
  EXPECT_EQ(*url->fragment, "a%EF%BF%BDb");
}

TEST(UrlTest, PercentDecoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%E4%B8%AD", "中"}, {"%zz%4", "%zz%4"}, {"a%2", "a%2"}, {"%41%61", "Aa"}, {"100%", "100%"}, {"+", "+"},
  };
  // Escapes with non-hex digits, a single digit or no digits are kept as written, and "+" stays
  // "+" here, unlike in form data.
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  // Each bad sequence, the stray byte and the lone lead byte alike, becomes its own replacement
  // character.
  EXPECT_EQ(percent_decode_text("%FF%E4"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UrlTest, FormData) {
  // Empty pieces between "&" are skipped and a name without "=" gets "". Only the first "=" splits
  // a piece, and "+" becomes a space before escapes are decoded, so "%2B" stays a plus. Repeated
  // names keep their order.
  auto pairs = parse_form_data("a=1&&b&c=x+y%2Bz&=v&d=e=f&%FF=%E4%B8%AD&a=2");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", ""}, {"c", "x y+z"}, {"", "v"}, {"d", "e=f"}, {"\xEF\xBF\xBD", "中"}, {"a", "2"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(parse_form_data("").empty());
  EXPECT_TRUE(parse_form_data("&&&").empty());
}

}  // namespace
}  // namespace qorvane
