/*
 * Table tests for the text helpers: replace_all, the two trims, last_code_points and
 * ascii_equal_caseless. Each is fed empty input, multi-byte UTF-8 code points and cut-off
 * sequences.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace qorvane {
namespace {

// Matches are replaced left to right without overlap. "aaa" with "aa" replaces the first two bytes
// and keeps the last "a", giving "ba". An empty pattern leaves the text unchanged.
TEST(ReplaceAll, NonOverlappingFromTheStart) {
  struct Case {
    std::string text, pattern, replacement, expected;
  };
  const Case cases[] = {
      {"aaa", "aa", "b", "ba"},           {"abc", "", "x", "abc"}, {"xyz", "q", "r", "xyz"},
      {"__A____A__", "__A__", "&", "&&"}, {"", "a", "b", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(replace_all(c.text, c.pattern, c.replacement), c.expected) << c.text;
}

// The tail an alert shows of a long text: whole code points only.
// Both trims take whole code points from both ends; blanks keep line breaks.
TEST(Trim, UnicodeSpaceAndBlanksFromBothEnds) {
  struct Case {
    const char* text;
    const char* space;   // trim_unicode_space
    const char* blanks;  // trim_blanks
  };
  const Case cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {" a b ", "a b", "a b"},
      {"\t\u3000vless://x\u00a0\u2003", "vless://x", "vless://x"},
      {"\nlink\r\n", "link", "\nlink\r\n"},
      {" \u2028a\u2029 ", "a", "\u2028a\u2029"},
      {"\u3000", "", ""},
      {"\xe3\x80", "\xe3\x80", "\xe3\x80"},  // a cut-off ideographic space stays
      {"\u4e2d\u3000", "\u4e2d", "\u4e2d"},
      {"a\u3000\u3000b", "a\u3000\u3000b", "a\u3000\u3000b"},
  };
  // Each row is checked against both trims.
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.text), c.space) << c.text;
    EXPECT_EQ(trim_blanks(c.text), c.blanks) << c.text;
  }
}

// count is in code points, not bytes, and a count past the start returns the whole text. A
// two-code-point flag followed by "x", with count 2, keeps only the flag's second code point and
// the "x".
TEST(LastCodePoints, WholeCodePointsFromTheEnd) {
  struct Case {
    std::string text;
    size_t count;
    std::string tail;
  };
  const Case cases[] = {
      {"", 3, ""},        {"abc", 0, ""},       {"abc", 2, "bc"},          {"abc", 5, "abc"},
      {"a中文", 1, "文"}, {"a中文", 2, "中文"}, {"🇭🇰x", 2, "\U0001F1F0x"}, {"中文", 9, "中文"},
  };
  for (const Case& c : cases) EXPECT_EQ(last_code_points(c.text, c.count), c.tail) << c.text;
}

TEST(AsciiEqualCaseless, FoldsAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Location:", "location:", true}, {"HTTPS", "https", true}, {"", "", true},
      {"http", "https", false},         {"a-b", "A-B", true},     {"\xc3\x84", "\xc3\xa4", false},
      {"[", "{", false},                {"@", "`", false},
  };
  // Each pair is compared in both orders, so the result must not depend on argument order. "[" and
  // "{" and "@" and "`" differ by the same bit as case pairs but must not match.
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_equal_caseless(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(ascii_equal_caseless(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace qorvane
