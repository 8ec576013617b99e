/*
 * Checks choose_language, which takes a stored choice only when it is exactly "en" or "zh" and
 * otherwise decides from the system language, along with the language_code and pick helpers.
 */
#include "appcore/language.h"

#include <gtest/gtest.h>

namespace qorvane::appcore {
namespace {

TEST(Language, UserDefaultOverSystemLanguages) {
  const std::optional<std::string> none;
  const struct {
    std::optional<std::string> stored;
    std::optional<std::string> system;
    Language expected;
  } cases[] = {
      {"en", "zh-Hans-CN", Language::en},
      {"zh", "en-US", Language::zh},
      {"zh", none, Language::zh},
      // Only exactly "zh" or "en" counts; the system decides otherwise.
      {"EN", "zh-Hans-CN", Language::zh},
      {"en ", "zh-CN", Language::zh},
      {"", "ja-JP", Language::en},
      {"fr", "zh", Language::zh},
      {none, "zh-Hant-TW", Language::zh},
      {none, "zh_CN", Language::zh},
      {none, "ja-JP", Language::en},
      {none, "en-US", Language::en},
      {none, "ZH-CN", Language::en},
      {none, none, Language::en},
      {none, "", Language::en},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_language(c.stored, c.system), c.expected)
        << c.stored.value_or("(none)") << " / " << c.system.value_or("(none)");
}

TEST(Language, CodesAndPicks) {
  EXPECT_EQ(language_code(Language::zh), "zh");
  EXPECT_EQ(language_code(Language::en), "en");
  // pick takes the Chinese text first and the English text second.
  EXPECT_EQ(pick(Language::zh, "命令超时", "Command timed out"), "命令超时");
  EXPECT_EQ(pick(Language::en, "命令超时", "Command timed out"), "Command timed out");
}

}  // namespace
}  // namespace qorvane::appcore
