/*
 * Checks that the stored "QorvaneLanguage" user default overrides the system language, where that
 * default is written, and that child processes get the language through QORVANE_LANG. The
 * fixture's store() writes the value and TearDown removes it, so each test starts from the Chinese
 * system language that the test main sets.
 */
#include "app/language.h"

#include <gtest/gtest.h>

#include <QSettings>

#include "app/system.h"
#include "appqt/user_defaults.h"

namespace qorvane::app {
namespace {

// The test main sets the system language to Chinese (LC_ALL=zh_CN.UTF-8).
class AppLanguageTest : public ::testing::Test {
 protected:
  // Removing the key after every test keeps one test's stored language from reaching the next.
  void TearDown() override { appqt::user_defaults()->remove("QorvaneLanguage"); }
  void store(const QVariant& value) { appqt::user_defaults()->setValue("QorvaneLanguage", value); }
};

TEST_F(AppLanguageTest, UserDefaultOverSystemLanguage) {
  const struct {
    const char* what;
    QVariant stored;  // invalid: no value
    bool english;
  } cases[] = {
      {"no user default: the system's Chinese", QVariant(), false},
      {"en", QVariant(QStringLiteral("en")), true},
      {"zh", QVariant(QStringLiteral("zh")), false},
      {"EN is ignored", QVariant(QStringLiteral("EN")), false},
      {"other text is ignored", QVariant(QStringLiteral("fr")), false},
  };
  // Each case either sets or clears the default before reading it, so no case depends on the one
  // before. Only the exact lowercase "en" selects English. "EN" and "fr" fall back to the system's
  // Chinese, just as "zh" does.
  for (const auto& c : cases) {
    if (c.stored.isValid())
      store(c.stored);
    else
      appqt::user_defaults()->remove("QorvaneLanguage");
    // current_language() is compared with a bool, where true means English.
    EXPECT_EQ(current_language(), c.english) << c.what;
    EXPECT_EQ(pick_app_text("中文", "English"), c.english ? "English" : "中文") << c.what;
  }
}

TEST_F(AppLanguageTest, StoredInTheUserConfigFolder) {
  store(QStringLiteral("en"));
  appqt::user_defaults()->sync();
  EXPECT_EQ(appqt::user_defaults()->fileName().toStdString(),
            std::string(std::getenv("XDG_CONFIG_HOME")) + "/Qorvane/Qorvane.conf");
}

TEST_F(AppLanguageTest, ChildrenGetTheLanguageOfTheirStart) {
  store(QStringLiteral("en"));
  // The value stored just before each launch reaches the child, so the second call below sees
  // "zh".
  EXPECT_EQ(run_command("/bin/sh", {"-c", "printf %s \"$QORVANE_LANG\""}, 5).output, "en");
  // A switch shows in the next child at once.
  store(QStringLiteral("zh"));
  EXPECT_EQ(run_command("/bin/sh", {"-c", "printf %s \"$QORVANE_LANG\""}, 5).output, "zh");
  // A program that cannot start gives status -1 and a message in the current language, which is
  // Chinese here because "zh" was stored last.
  CommandOutput missing = run_command("/nonexistent/tool", {}, 5);
  EXPECT_EQ(missing.status, -1);
  EXPECT_TRUE(missing.output.starts_with("无法执行: ")) << missing.output;
}

}  // namespace
}  // namespace qorvane::app
