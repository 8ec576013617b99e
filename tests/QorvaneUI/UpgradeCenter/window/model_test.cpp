// What the window shows, as values: texts, buttons, bars, the question before
// an application upgrade, the bar's fill and the card's layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "QorvaneUI/UpgradeCenter/UpgradeCenterModel.h"
#include "upgrade_window_util.h"

namespace qorvane::ui {
namespace {

using C = UpgradeComponent;
using testing::Lang;
using testing::UpgradeScene;
using testing::UseLanguage;

// Formats a time as "D" followed by its seconds since the epoch, so the expected texts do not
// depend on locale or time zone; for example 1797235200 seconds gives "D1797235200".
std::string fixedDate(SystemTime when) {
  return "D" + std::to_string(std::chrono::system_clock::to_time_t(when));
}

// Searches the rows one by one for the component and throws out_of_range when none matches, so a
// missing row fails the test as an uncaught exception rather than returning a dangling reference.
const UpgradeRowDisplay& rowOf(const UpgradeCenterDisplay& display, C component) {
  for (const auto& row : display.rows)
    if (row.component == component) return row;
  throw std::out_of_range("no row");
}

// The scene's bundle carries version 1.4.2. geoip.dat is a real file, geosite.dat is a dangling
// link and country.mmdb is absent, so only geoip counts as installed. The last-check line reads
// the settings, which are empty at first.
TEST(UpgradeCenterModel, InstalledStateFromFilesAndTheBundle) {
  UseLanguage english(Lang::en);
  UpgradeScene scene;
  std::string geoip = qorvane::testing::write_file(scene.runtime + "/geoip.dat", "data");
  // A fixed modification time makes fixedDate's output known in advance.
  testing::setModified(geoip, 1797235200);
  // A dangling link has no attributes of its own to read through.
  ASSERT_EQ(::symlink("/nowhere/geosite.dat", (scene.runtime + "/geosite.dat").c_str()), 0);
  auto c = scene.make();
  UpgradeCenterDisplay shown = upgradeCenterDisplay(*c, fixedDate);
  EXPECT_EQ(rowOf(shown, C::application).detail, "Current version 1.4.2");
  EXPECT_EQ(rowOf(shown, C::geoip).detail, "Local update: D1797235200");
  EXPECT_EQ(rowOf(shown, C::geosite).detail, "Not installed");
  EXPECT_EQ(rowOf(shown, C::mmdb).detail, "Not installed");
  EXPECT_EQ(shown.lastChecked, "No check completed yet");

  // The same coordinator gives a new last-check line once the settings hold the date, so the
  // display reads the settings each time it is built.
  scene.settings->setDate("QorvaneUpgrade.lastCheck", SystemTime(std::chrono::seconds(1797300000)));
  EXPECT_EQ(upgradeCenterDisplay(*c, fixedDate).lastChecked, "Last checked: D1797300000");
  // The real formatter writes the locale's short date and time.
  std::string real = upgradeCenterDisplay(*c).lastChecked;
  EXPECT_EQ(real, "Last checked: " + shortDateTime(SystemTime(std::chrono::seconds(1797300000))));
  // Only the year is probed, because the rest of the short form depends on the test machine's
  // locale.
  EXPECT_NE(real.find("2026"), std::string::npos) << real;
}

// One preview state with its expectations: titles follow kUpgradeComponents order, enabled applies
// to the check button and to every row button alike, and bar names the single row that has a
// fraction.
struct ButtonCase {
  const char* what;
  bool downloading, application, knownTotal;
  // application, geoip, geosite, mmdb
  std::array<const char*, 4> titles;
  bool enabled;
  // Left empty, no row may show a bar, because an empty optional compares unequal to every
  // component.
  std::optional<C> bar{};  // the one row with a bar
};

TEST(UpgradeCenterModel, ButtonsBarsAndStateLines) {
  UseLanguage english(Lang::en);
  UpgradeScene scene;
  const ButtonCase cases[] = {
      {.what = "plain",
       .downloading = false,
       .application = false,
       .knownTotal = true,
       .titles = {"Upgrade & Restart", "Download Again", "Upgrade Rule Data", "Download Again"},
       .enabled = true},
      {.what = "rule data upgrading",
       .downloading = true,
       .application = false,
       .knownTotal = true,
       .titles = {"Upgrade & Restart", "Upgrading…", "Upgrade Rule Data", "Download Again"},
       .enabled = false,
       .bar = C::geoip},
      {.what = "application upgrading",
       .downloading = true,
       .application = true,
       .knownTotal = true,
       .titles = {"Upgrading…", "Download Again", "Upgrade Rule Data", "Download Again"},
       .enabled = false,
       .bar = C::application},
      {.what = "no total: a line but no bar",
       .downloading = true,
       .application = true,
       .knownTotal = false,
       .titles = {"Upgrading…", "Download Again", "Upgrade Rule Data", "Download Again"},
       .enabled = false},

  };
  // Each case gets a fresh coordinator, so no preview state carries over from the case before.
  for (const ButtonCase& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = scene.make();
    c->preparePreview(k.downloading, k.application, k.knownTotal);
    UpgradeCenterDisplay shown = upgradeCenterDisplay(*c, fixedDate);
    EXPECT_EQ(shown.checkEnabled, k.enabled);
    EXPECT_EQ(shown.check, "Check for Updates");
    // Rows come in kUpgradeComponents order, so row i pairs with titles[i].
    for (size_t i = 0; i < kUpgradeComponents.size(); ++i) {
      const UpgradeRowDisplay& row = shown.rows[i];
      EXPECT_EQ(row.component, kUpgradeComponents[i]);
      EXPECT_EQ(row.button, k.titles[i]);
      EXPECT_EQ(row.buttonEnabled, k.enabled);
      EXPECT_EQ(row.accessibleName, row.title + " · " + row.button);
      // For the no-total case bar is empty, so every row must lack a fraction.
      EXPECT_EQ(row.bar.fraction.has_value(), k.bar == row.component);
      EXPECT_EQ(row.dot, c->row(row.component).available);
    }
  }
  auto c = scene.make();
  c->preparePreview(true, true, false);
  UpgradeCenterDisplay shown = upgradeCenterDisplay(*c, fixedDate);
  EXPECT_EQ(rowOf(shown, C::application).state, "Downloading… downloaded 20.0 MB");
  // With the total known, the state line gives percent and both sizes: 5.8 / 16.5 is 0.3515…,
  // shown as 35%, and the bar's fraction is that exact ratio.
  c->preparePreview(true, false);
  shown = upgradeCenterDisplay(*c, fixedDate);
  EXPECT_EQ(rowOf(shown, C::geoip).state, "Downloading… 35% · 5.8 MB / 16.5 MB");
  EXPECT_DOUBLE_EQ(*rowOf(shown, C::geoip).bar.fraction, 5.8 / 16.5);
  EXPECT_EQ(rowOf(shown, C::geosite).state, "New rule data available");

  // A fresh coordinator: nothing available, the application offers a check.
  shown = upgradeCenterDisplay(*scene.make(), fixedDate);
  // Before any check no release is known, so the application button offers a check instead of an
  // upgrade.
  EXPECT_EQ(rowOf(shown, C::application).button, "Check for Updates");
  EXPECT_FALSE(rowOf(shown, C::application).dot);
  EXPECT_EQ(rowOf(shown, C::mmdb).state, "Not checked yet");
}

// The closed gate holds the application check, so the checking state stays long enough to be read.
TEST(UpgradeCenterModel, ChecksDisableEveryButton) {
  UseLanguage english(Lang::en);
  UpgradeScene scene;
  scene.gate->close();
  auto c = scene.make();
  c->check();
  UpgradeCenterDisplay shown = upgradeCenterDisplay(*c, fixedDate);
  EXPECT_EQ(shown.check, "Checking…");
  EXPECT_FALSE(shown.checkEnabled);
  for (const auto& row : shown.rows) {
    EXPECT_FALSE(row.buttonEnabled);
    EXPECT_EQ(row.state, "Checking…");
  }
  // Opening the gate lets the scripted answers through, and waitFor polls until the coordinator is
  // neither checking nor downloading.
  scene.gate->open();
  ASSERT_TRUE(testing::waitFor([&] { return UpgradeScene::idle(*c); }));
  shown = upgradeCenterDisplay(*c, fixedDate);
  EXPECT_TRUE(shown.checkEnabled);
  EXPECT_EQ(shown.check, "Check for Updates");
  // The scripted answers decide each title: v2.0.1 for the application gives an upgrade, geoip
  // available gives "Upgrade Rule Data", and geosite not available gives "Download Again".
  EXPECT_EQ(rowOf(shown, C::application).button, "Upgrade & Restart");
  EXPECT_EQ(rowOf(shown, C::geoip).button, "Upgrade Rule Data");
  EXPECT_EQ(rowOf(shown, C::geosite).button, "Download Again");
  for (const auto& row : shown.rows) EXPECT_TRUE(row.buttonEnabled);
}

TEST(UpgradeCenterModel, OnlyAKnownApplicationReleaseAsks) {
  UpgradeScene scene;
  auto c = scene.make();
  // Marking the application available without a check gives no version to name, so there is no
  // question yet.
  c->setAvailable(true, C::application);
  EXPECT_EQ(upgradeConfirmation(*c, C::application), std::nullopt);
  c->check();
  ASSERT_TRUE(testing::waitFor([&] { return UpgradeScene::idle(*c); }));
  // Rule data never gets a question, even after the check has run.
  EXPECT_EQ(upgradeConfirmation(*c, C::geoip), std::nullopt);
  {
    UseLanguage english(Lang::en);
    EXPECT_EQ(upgradeConfirmation(*c, C::application),
              (UpgradeConfirmation{"Upgrade to Qorvane 2.0.1?",
                                   "Qorvane will reopen after downloading and verifying; "
                                   "subscriptions and settings are kept.",
                                   {"Upgrade & Restart", "Cancel"}}));
  }
  // The Chinese question ends with a full-width question mark, written as an escape.
  UseLanguage chinese(Lang::zh);
  EXPECT_EQ(upgradeConfirmation(*c, C::application),
            (UpgradeConfirmation{"升级至 Qorvane 2.0.1\uFF1F",
                                 "下载并校验后会重新打开应用，订阅和设置将保留。",
                                 {"升级并重启", "取消"}}));
  UpgradeCenterTexts texts = upgradeCenterTexts();
  EXPECT_EQ(texts.windowTitle, "Qorvane · 升级中心");
  EXPECT_EQ(texts.dot, "有可用更新");
  UpgradeCenterDisplay shown = upgradeCenterDisplay(*c, fixedDate);
  EXPECT_EQ(rowOf(shown, C::application).button, "升级并重启");
  EXPECT_EQ(rowOf(shown, C::application).detail, "当前版本 1.4.2");
  EXPECT_EQ(rowOf(shown, C::mmdb).detail, "尚未安装");
  EXPECT_EQ(rowOf(shown, C::mmdb).button, "重新下载");
  // rfind at position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(shown.lastChecked.rfind("上次检查：", 0), 0u) << shown.lastChecked;
}

// The fill width is fraction times 200. It is absent at zero, below zero or for NaN, and a
// fraction above 1 is capped at 1: 0.25 gives 50, 1.7 gives 200, and 1e-9 still gives a tiny
// positive width.
TEST(UpgradeCenterModel, BarFill) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double fraction;
    std::optional<double> width;
  } cases[] = {{0, std::nullopt}, {-0.2, std::nullopt}, {nan, std::nullopt}, {0.25, 50.0},
               {1, 200.0},        {1.7, 200.0},         {1e-9, 200e-9}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fraction);
    std::optional<double> width = barFillWidth(k.fraction, 200);
    // ASSERT stops the case here, so the dereference below happens only when both widths exist.
    ASSERT_EQ(width.has_value(), k.width.has_value());
    if (width) {
      EXPECT_DOUBLE_EQ(*width, *k.width);
    }
  }
}

// From these sizes the button sits at x 572-16-118=438, the title at 18, the dot 6 past the title
// at 84, the detail at y 35, the state at y 59, and the bar 12 above the card's 106-high bottom at
// y 89.
TEST(UpgradeCenterModel, CardLayout) {
  CardSizes sizes;
  sizes.width = 572;
  sizes.titleWidth = 60;
  sizes.titleHeight = 18;
  sizes.dotWidth = 8;
  sizes.dotHeight = 12;
  sizes.detailWidth = 200;
  sizes.detailHeight = 15;
  // The state line's height depends on its width; the expected height of 15 shows it is measured
  // at the full inner width 572-36=536, which is above 500.
  sizes.stateHeight = [](int width) { return width > 500 ? 15 : 30; };
  sizes.buttonHeight = 30;
  CardLayout at = upgradeCardLayout(sizes);
  EXPECT_EQ(at.button, (CardRect{572 - 16 - 118, 16, 118, 30}));
  EXPECT_EQ(at.title, (CardRect{18, 14, 60, 18}));
  EXPECT_EQ(at.dot, (CardRect{18 + 60 + 6, 17, 8, 12}));
  EXPECT_EQ(at.detail, (CardRect{18, 35, 200, 15}));
  EXPECT_EQ(at.state, (CardRect{18, 59, 536, 15}));
  EXPECT_EQ(at.bar, (CardRect{18, 106 - 12 - 5, 536, 5}));
  // A long title stops 18 before the button.
  sizes.titleWidth = 900;
  // With the button at x 438, an oversized title is clipped to end at 420.
  EXPECT_EQ(upgradeCardLayout(sizes).title.right(), at.button.x - 18);
}

}  // namespace
}  // namespace qorvane::ui
