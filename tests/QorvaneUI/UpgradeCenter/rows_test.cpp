/*
 * Tests for the upgrade center's row model: the fixed order of upgradeable components with their
 * titles and data files, the text and merging of download progress, when a row shows a progress
 * bar, when the periodic check is due, and how settings keep dates and flags as text. Progress
 * texts are checked in English and, after a language switch, in Chinese. The settings test writes
 * through the user-defaults store, reads the raw file, reads back through a fresh instance, and
 * removes its keys so later runs start clean. The memory store checks which textual forms parse.
 */
#include <gtest/gtest.h>

#include <QSettings>

#include "QorvaneUI/UpgradeCenter/UpgradeRows.h"
#include "QorvaneUI/UpgradeCenter/UpgradeSettings.h"
#include "appqt/user_defaults.h"
#include "support/temp_dir.h"
#include "upgrade_test_util.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::Lang;
using testing::UseLanguage;

// kUpgradeComponents is walked in its own order. The application row has no data file, so value_or
// turns its empty optional into "-" for the comparison.
TEST(UpgradeComponentTest, RowsInOrderWithTheirFiles) {
  std::vector<std::string> raw, titles, files;
  for (UpgradeComponent c : kUpgradeComponents) {
    raw.emplace_back(rawValue(c));
    titles.emplace_back(title(c));
    files.emplace_back(fileName(c).value_or("-"));
  }
  EXPECT_EQ(raw, (std::vector<std::string>{"application", "geoip", "geosite", "mmdb"}));
  EXPECT_EQ(titles, (std::vector<std::string>{"Qorvane", "GeoIP", "GeoSite", "MMDB"}));
  EXPECT_EQ(files, (std::vector<std::string>{"-", "geoip.dat", "geosite.dat", "country.mmdb"}));
}

TEST(UpgradeProgressTest, Text) {
  struct Case {
    int64_t received, total;
    const char* phase;
    const char* text;
  };
  // The cases fix the rules. A non-positive total drops the percentage and shows only the
  // downloaded amount, or nothing when received is 0. Sizes are decimal megabytes with one decimal
  // place. The percentage is truncated, so 999999 of 1000000 gives 99% while both sizes round to
  // 1.0 MB. Received above total is capped at 100%.
  const Case cases[] = {
      {0, 0, "Downloading…", "Downloading…"},
      {0, 57000000, "Downloading…", "Downloading… 0% · 0.0 MB / 57.0 MB"},
      {5000000, 0, "Downloading…", "Downloading… downloaded 5.0 MB"},
      {5000000, -1, "Downloading…", "Downloading… downloaded 5.0 MB"},
      {20000000, 57000000, "Downloading…", "Downloading… 35% · 20.0 MB / 57.0 MB"},
      {5800000, 16500000, "Downloading…", "Downloading… 35% · 5.8 MB / 16.5 MB"},
      {999999, 1000000, "Downloading…", "Downloading… 99% · 1.0 MB / 1.0 MB"},
      {2000000, 1000000, "Downloading…", "Downloading… 100% · 2.0 MB / 1.0 MB"},
  };
  for (const Case& c : cases)
    EXPECT_EQ((UpgradeProgress{c.received, c.total, c.phase}.text()), c.text);

  // UseLanguage switches the text language for the rest of this scope. The "downloaded" word is
  // translated too, and preparing() is an empty progress with the localized preparing phase.
  UseLanguage zh(Lang::zh);
  EXPECT_EQ((UpgradeProgress{5000000, 0, "正在下载…"}.text()), "正在下载… 已下载 5.0 MB");
  EXPECT_EQ(UpgradeProgress::preparing(), (UpgradeProgress{0, 0, "准备下载…"}));
}

TEST(UpgradeProgressTest, MergeKeepsTheBarThroughPhasesWithoutCounts) {
  UpgradeProgress previous{20000000, 57000000, "Downloading…"};
  // merged keeps the previous byte counts only when the new sample has neither received nor total
  // and its phase is not the downloading phase. A fresh "Downloading…" resets the bar, and any
  // nonzero count replaces it. With no previous value, the new sample passes through.
  EXPECT_EQ(UpgradeProgress::merged(previous, {0, 0, "Validating rule format…"}),
            (UpgradeProgress{20000000, 57000000, "Validating rule format…"}));
  EXPECT_EQ(UpgradeProgress::merged(previous, {0, 0, "Downloading…"}),
            (UpgradeProgress{0, 0, "Downloading…"}));
  EXPECT_EQ(UpgradeProgress::merged(previous, {5, 0, "Saving…"}),
            (UpgradeProgress{5, 0, "Saving…"}));
  EXPECT_EQ(UpgradeProgress::merged(previous, {0, 9, "Saving…"}),
            (UpgradeProgress{0, 9, "Saving…"}));
  EXPECT_EQ(UpgradeProgress::merged(std::nullopt, {0, 0, "Saving…"}),
            (UpgradeProgress{0, 0, "Saving…"}));
  // "Downloading…" in the language of the moment of the merge.
  UseLanguage zh(Lang::zh);
  // Under Chinese the English "Downloading…" no longer matches the downloading phase, so the bar
  // is kept; the Chinese phase text resets it.
  EXPECT_EQ(UpgradeProgress::merged(previous, {0, 0, "Downloading…"}),
            (UpgradeProgress{20000000, 57000000, "Downloading…"}));
  EXPECT_EQ(UpgradeProgress::merged(previous, {0, 0, "正在下载…"}),
            (UpgradeProgress{0, 0, "正在下载…"}));
}

// A determinate bar needs a true argument, a working row, a progress value and a positive total.
// The fraction is received over total clamped to 0…1, so 3 of 1 gives 1 and -3 of 1 gives 0.
TEST(UpgradeRowStateTest, ProgressDisplay) {
  auto row = [](bool working, std::optional<UpgradeProgress> progress) {
    UpgradeRowState state = UpgradeRowState::initial();
    state.working = working;
    state.progress = progress;
    return state;
  };
  UpgradeProgress known{20000000, 57000000, "x"};
  EXPECT_EQ(row(true, known).progressDisplay(true),
            UpgradeProgressDisplay::determinate(20.0 / 57.0));
  EXPECT_EQ(row(true, known).progressDisplay(false), UpgradeProgressDisplay::hidden());
  EXPECT_EQ(row(false, known).progressDisplay(true), UpgradeProgressDisplay::hidden());
  EXPECT_EQ(row(true, std::nullopt).progressDisplay(true), UpgradeProgressDisplay::hidden());
  EXPECT_EQ(row(true, UpgradeProgress{5, 0, "x"}).progressDisplay(true),
            UpgradeProgressDisplay::hidden());
  EXPECT_EQ(row(true, UpgradeProgress{3, 1, "x"}).progressDisplay(true),
            UpgradeProgressDisplay::determinate(1));
  EXPECT_EQ(row(true, UpgradeProgress{-3, 1, "x"}).progressDisplay(true),
            UpgradeProgressDisplay::determinate(0));
  EXPECT_EQ(UpgradeRowState::initial().message, "Not checked yet");
}

// isDue is true with no previous check, when at least 86400 seconds have passed, or when the last
// check lies in the future because the clock moved back. 86399 seconds and zero elapsed are not
// due.
TEST(UpgradeScheduleTest, DueAfterADayOrWhenTheClockWentBack) {
  SystemTime now = std::chrono::system_clock::now();
  EXPECT_TRUE(UpgradeSchedule::isDue(std::nullopt, now));
  EXPECT_FALSE(UpgradeSchedule::isDue(now - 86399s, now));
  EXPECT_TRUE(UpgradeSchedule::isDue(now - 86400s, now));
  EXPECT_TRUE(UpgradeSchedule::isDue(now + 60s, now));
  EXPECT_FALSE(UpgradeSchedule::isDue(now, now));
}

TEST(UpgradeSettingsTest, DatesAndFlagsAsTextOtherFormsAbsent) {
  // The test program's private user defaults.
  std::string path = appqt::user_defaults()->fileName().toStdString();
  SystemTime when =
      SystemTime(std::chrono::milliseconds(1797235200123));  // 2026-12-14T08:00:00.123Z
  {
    // Dates are stored as ISO text with milliseconds and flags as true/false words, which is what
    // the file search below looks for.
    UserDefaultsUpgradeSettings settings;
    settings.setDate("QorvaneUpgrade.lastCheck", when);
    settings.setFlag("QorvaneUpgrade.available.geoip", true);
    settings.setFlag("QorvaneUpgrade.available.mmdb", false);
    settings.setText("QorvaneUpgrade.availableTag", "v1.2.3");
  }
  // Synced after each write: the file holds readable texts at once.
  std::string file = qorvane::testing::read_file(path).value_or("");
  EXPECT_NE(file.find("2026-12-14T08:00:00.123Z"), std::string::npos) << file;
  EXPECT_NE(file.find("available.geoip=true"), std::string::npos) << file;

  // A fresh instance reads back the same values, milliseconds included. remove makes text() return
  // nullopt even through another instance. The remaining keys are removed so the shared defaults
  // file starts empty for later tests.
  UserDefaultsUpgradeSettings again;
  EXPECT_EQ(again.date("QorvaneUpgrade.lastCheck"), when);
  EXPECT_EQ(again.flag("QorvaneUpgrade.available.geoip"), true);
  EXPECT_EQ(again.flag("QorvaneUpgrade.available.mmdb"), false);
  EXPECT_EQ(again.text("QorvaneUpgrade.availableTag"), "v1.2.3");
  again.remove("QorvaneUpgrade.availableTag");
  EXPECT_EQ(UserDefaultsUpgradeSettings().text("QorvaneUpgrade.availableTag"), std::nullopt);
  for (const char* key : {"QorvaneUpgrade.lastCheck", "QorvaneUpgrade.available.geoip",
                          "QorvaneUpgrade.available.mmdb"})
    again.remove(key);

  MemoryUpgradeSettings memory;
  // Only the exact form with three fractional digits and a Z suffix parses. A missing fraction, an
  // offset, a space separator, free words and empty text all give nullopt.
  const char* not_dates[] = {"2026-12-14T08:00:00Z", "2026-12-14T08:00:00.000+01:00",
                             "2026-12-14 08:00:00.000Z", "yesterday", ""};
  for (const char* text : not_dates) {
    memory.setText("d", text);
    EXPECT_EQ(memory.date("d"), std::nullopt) << text;
  }
  memory.setText("d", "2026-12-14T08:00:00.000Z");
  EXPECT_EQ(memory.date("d"), SystemTime(std::chrono::milliseconds(1797235200000)));
  // Flag text other than the words setFlag writes is no flag: digits, uppercase, yes and empty all
  // give nullopt.
  const char* not_flags[] = {"1", "TRUE", "yes", ""};
  for (const char* text : not_flags) {
    memory.setText("f", text);
    EXPECT_EQ(memory.flag("f"), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace qorvane::ui
