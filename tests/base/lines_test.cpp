#include "base/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorvane {
namespace {

using Views = std::vector<std::string_view>;

TEST(Lines, PiecesKeepEmptyOnes) {
  struct Case {
    std::string text;
    Views pieces;
  };
  const Case cases[] = {
      {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}}, {",", {"", ""}},
      {"", {""}},          {"abc", {"abc"}},         {"a,", {"a", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_pieces(c.text, ','), c.pieces) << c.text;
}

// Joined again, the lines give the text back byte for byte.
TEST(Lines, KeepingEndsGivesTheTextBack) {
  struct Case {
    std::string text;
    Views lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a\n"}},
      {"a\r\nb", {"a\r\n", "b"}},
      {"\n\n", {"\n", "\n"}},
      {"a\rb\n", {"a\rb\n"}},
  };
  for (const Case& c : cases) {
    Views lines = split_lines_keeping_ends(c.text);
    EXPECT_EQ(lines, c.lines) << c.text;
    std::string joined;
    for (std::string_view line : lines) joined += line;
    EXPECT_EQ(joined, c.text);
  }
}

// CRs before an LF or at the very end belong to the line end; others stay.
TEST(Lines, WithoutEndsDropsTheLineEndsOnly) {
  struct Case {
    std::string text;
    Views lines;
  };
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b", ""}},
      {"a\r\r\nb", {"a", "b"}},
      {"a\rb\nc\r", {"a\rb", "c"}},
      {"\n", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_lines_without_ends(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace qorvane
