// What the upgrade center window shows, without widgets: its fixed texts,
// the last-checked line, the check button, each row's marker, installed
// state, state line, bar, button and accessible name, the question before an
// application upgrade, how a bar fills and where a card's views sit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QorvaneUI/Shell/Appearance.h"
#include "QorvaneUI/UpgradeCenter/UpgradeCoordinator.h"
#include "QorvaneUI/UpgradeCenter/UpgradeRows.h"

namespace qorvane::ui {

// The texts fixed when the window is built, in the language of that moment.
struct UpgradeCenterTexts {
  std::string windowTitle;  // "Qorvane · Upgrade Center"
  std::string headline;
  std::string note;
  std::string footer;
  std::string dot;  // the update marker's accessible name
};
UpgradeCenterTexts upgradeCenterTexts();

// Sizes of the window and its cards, in points.
inline constexpr int kUpgradeCenterWidth = 620;
inline constexpr int kUpgradeCenterHeight = 650;
inline constexpr int kUpgradeCardHeight = 106;
inline constexpr int kUpgradeCardRadius = 12;
inline constexpr int kUpgradeButtonWidth = 118;
inline constexpr int kSmallestButtonText = 9;  // pixels, for a title that would not fit
inline constexpr int kUpgradeBarHeight = 5;
inline constexpr double kUpgradeBarRadius = 2.5;

// Text styles of the window's labels.
inline constexpr TextStyle kUpgradeHeadlineStyle{26, FontWeight::semibold, ColourRole::label};
inline constexpr TextStyle kUpgradeNoteStyle{13, FontWeight::regular, ColourRole::secondaryLabel};
inline constexpr TextStyle kUpgradeSmallStyle{11, FontWeight::regular, ColourRole::secondaryLabel};
inline constexpr TextStyle kUpgradeDotStyle{9, FontWeight::regular, ColourRole::systemRed};
inline constexpr TextStyle kUpgradeTitleStyle{15, FontWeight::semibold, ColourRole::label};
inline constexpr TextStyle kUpgradeDetailStyle{12, FontWeight::regular, ColourRole::secondaryLabel};

struct UpgradeRowDisplay {
  UpgradeComponent component = UpgradeComponent::application;
  bool dot = false;            // the red marker: an update is available
  std::string title;           // the component's title
  std::string detail;          // the installed state
  std::string state;           // the progress line, else the row's message
  UpgradeProgressDisplay bar;  // the bar, or none
  std::string button;
  bool buttonEnabled = false;
  std::string accessibleName;  // the button's: title · button title

  bool operator==(const UpgradeRowDisplay&) const = default;
};

struct UpgradeCenterDisplay {
  std::string lastChecked;
  std::string check;  // the check button's title
  bool checkEnabled = false;
  std::vector<UpgradeRowDisplay> rows;  // in component order

  bool operator==(const UpgradeCenterDisplay&) const = default;
};

// A date as the user's locale writes it, short date and short time.
using DateText = std::function<std::string(SystemTime)>;
std::string shortDateTime(SystemTime when);

// Everything render() shows, from the coordinator and the rule-data files'
// modification dates in its folder.
UpgradeCenterDisplay upgradeCenterDisplay(const UpgradeCoordinator& coordinator,
                                          const DateText& date = shortDateTime);

// The question asked before the application is upgraded.
struct UpgradeConfirmation {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // the first one upgrades

  bool operator==(const UpgradeConfirmation&) const = default;
};
// Only for the application with a known release; rule data never asks.
std::optional<UpgradeConfirmation> upgradeConfirmation(const UpgradeCoordinator& coordinator,
                                                       UpgradeComponent component);

// The width of a bar's filled part; none when only the track shows (a
// fraction that is 0, negative or not a number). Past 1 the bar is full.
std::optional<double> barFillWidth(double fraction, double width);

// Where a card's views sit, from the card's size and the views' own sizes.
struct CardRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool operator==(const CardRect&) const = default;
};
struct CardSizes {
  int width = 0;
  int height = kUpgradeCardHeight;
  int titleWidth = 0, titleHeight = 0;
  int dotWidth = 0, dotHeight = 0;
  int detailWidth = 0, detailHeight = 0;
  // The state line's height at a width (it wraps at two lines).
  std::function<int(int width)> stateHeight;
  int buttonHeight = 0;
};
struct CardLayout {
  CardRect dot, title, detail, state, bar, button;

  bool operator==(const CardLayout&) const = default;
};
CardLayout upgradeCardLayout(const CardSizes& sizes);

}  // namespace qorvane::ui
