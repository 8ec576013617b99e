#include "base/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

constexpr char kVariable[] = "QORVANE_ENVIRONMENT_TEST";

// Unset and not UTF-8 are no value; an empty value is one, but a setting
// with a default treats it as unset.
TEST(Environment, ValueAndSettingWithItsDefault) {
  struct Case {
    std::optional<std::string> set;
    std::optional<std::string> value;
    std::string setting;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "fallback"},
      {"", "", "fallback"},
      {"x", "x", "x"},
      {" spaced ", " spaced ", " spaced "},
      {"名字", "名字", "名字"},
      {"\xff\xfe", std::nullopt, "fallback"},
  };
  for (const Case& c : cases) {
    testing::EnvOverride env({{kVariable, c.set}});
    EXPECT_EQ(environment_value(kVariable), c.value) << c.set.value_or("(unset)");
    EXPECT_EQ(environment_setting(kVariable, "fallback"), c.setting) << c.set.value_or("(unset)");
  }
}

// The helper's language: English only for exactly "en", read at every call.
TEST(Environment, PickTextReadsTheLanguageEveryCall) {
  const TextPair pair{"中文", "English"};
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"en", "English"}, {"zh", "中文"},       {"EN", "中文"},       {" en", "中文"},
      {"", "中文"},      {std::nullopt, "中文"}, {"en\xff", "中文"},
  };
  for (const auto& [language, expected] : cases) {
    testing::EnvOverride env({{"QORVANE_LANG", language}});
    EXPECT_EQ(pick_text(pair), expected) << language.value_or("(unset)");
  }
}

}  // namespace
}  // namespace qorvane
