/*
 * Checks that the app language comes from the stored QorvaneLanguage value when that is exactly
 * "en" or "zh", and otherwise from the system language, which the test main sets to Chinese. L
 * must pick its matching text, including from worker threads while the value flips. TearDown
 * removes the key so no case leaks into the next test.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <atomic>
#include <thread>
#include <vector>

#include "QorvaneUI/Shell/AppLanguage.h"
#include "appqt/user_defaults.h"

namespace qorvane::ui {
namespace {

class AppLanguageTest : public ::testing::Test {
 protected:
  void TearDown() override { appqt::user_defaults()->remove("QorvaneLanguage"); }
};

// The test main sets the system language to Chinese.
TEST_F(AppLanguageTest, UserDefaultOverSystemLanguage) {
  // Matching is exact, so "EN" and an empty value both fall back to the system language.
  const std::pair<const char*, AppLanguage> cases[] = {
      {nullptr, AppLanguage::zh}, {"en", AppLanguage::en}, {"zh", AppLanguage::zh},
      {"EN", AppLanguage::zh},    {"", AppLanguage::zh},
  };
  for (const auto& [stored, expected] : cases) {
    if (stored)
      appqt::user_defaults()->setValue("QorvaneLanguage", stored);
    else
      appqt::user_defaults()->remove("QorvaneLanguage");
    EXPECT_EQ(currentAppLanguage(), expected) << (stored ? stored : "(none)");
    EXPECT_EQ(L("检测中", "Testing"), expected == AppLanguage::en ? "Testing" : "检测中");
  }
  EXPECT_EQ(rawValue(AppLanguage::zh), "zh");
  EXPECT_EQ(rawValue(AppLanguage::en), "en");
}

TEST_F(AppLanguageTest, PickedOnWorkerThreadsWhileTheUserSwitches) {
  appqt::user_defaults()->setValue("QorvaneLanguage", "en");
  std::atomic<bool> bad{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&bad] {
      for (int n = 0; n < 200; ++n) {
        std::string text = L("中", "en");
        // Either text is fine while the language switches; anything else would be a torn or mixed
        // value.
        if (text != "中" && text != "en") bad = true;
      }
    });
  for (int n = 0; n < 50; ++n)
    appqt::user_defaults()->setValue("QorvaneLanguage", n % 2 ? "en" : "zh");
  for (auto& worker : workers) worker.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
}  // namespace qorvane::ui
