#include "base/text.h"

#include <gtest/gtest.h>

namespace qorvane {
namespace {

TEST(ReplaceAll, NonOverlappingFromTheStart) {
  struct Case {
    std::string text, pattern, replacement, expected;
  };
  const Case cases[] = {
      {"aaa", "aa", "b", "ba"},
      {"abc", "", "x", "abc"},
      {"xyz", "q", "r", "xyz"},
      {"__A____A__", "__A__", "&", "&&"},
      {"", "a", "b", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(replace_all(c.text, c.pattern, c.replacement), c.expected) << c.text;
}

}  // namespace
}  // namespace qorvane
