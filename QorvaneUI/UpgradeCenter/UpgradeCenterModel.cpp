/*
 * Turns the coordinator's state into what the upgrade center shows, without touching widgets: the
 * fixed texts, each row's display, the question before an application upgrade, a bar's fill width
 * and a card's rectangles. Every text goes through L when it is built, so each recomputation uses
 * the language in force at that moment. upgradeCenterDisplay reads the coordinator and the files'
 * modification times on every call. upgradeCardLayout is pure arithmetic over sizes the caller
 * measures.
 */
#include "QorvaneUI/UpgradeCenter/UpgradeCenterModel.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QLocale>
#include <algorithm>
#include <cmath>

#include "QorvaneUI/Shell/AppLanguage.h"

namespace qorvane::ui {

namespace {

// The modification date of a file; none when its attributes cannot be read.
std::optional<SystemTime> modified(const std::string& path) {
  // The nanosecond part is added before converting, so sub-second precision survives as far as
  // SystemTime's duration allows.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(since_epoch));
}

std::string buttonTitle(UpgradeComponent component, const UpgradeRowState& row) {
  // A working row shows only "Upgrading…". Otherwise a component without a file name gets the
  // application titles and one with a file gets the rule-data titles, each chosen by whether an
  // update is available.
  if (row.working) return L("正在升级…", "Upgrading…");
  if (!fileName(component))
    return row.available ? L("升级并重启", "Upgrade & Restart")
                         : L("检查更新", "Check for Updates");
  return row.available ? L("升级规则库", "Upgrade Rule Data") : L("重新下载", "Download Again");
}

std::string detail(const UpgradeCoordinator& coordinator, UpgradeComponent component,
                   const DateText& date) {
  auto file = fileName(component);
  if (!file) return L("当前版本 ", "Current version ") + coordinator.updater().currentVersion();
  // The date comes from the component's file in the coordinator's folder; a missing or unreadable
  // file reads as not installed.
  auto when = modified(coordinator.directory() + "/" + std::string(*file));
  if (!when) return L("尚未安装", "Not installed");
  return L("本地更新：", "Local update: ") + date(*when);
}

}  // namespace

UpgradeCenterTexts upgradeCenterTexts() {
  return {
      L("Qorvane · 升级中心", "Qorvane · Upgrade Center"),
      L("升级中心", "Upgrade Center"),
      L("应用与规则库分别升级，订阅和设置始终保留。",
        "The app and rule data upgrade separately; subscriptions and settings are always kept."),
      L("每 24 小时自动检查 · 红点表示有可用更新",
        "Checks automatically every 24 hours · a red dot means an update is available"),
      L("有可用更新", "Update available"),
  };
}

std::string shortDateTime(SystemTime when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return QLocale::system()
      .toString(QDateTime::fromMSecsSinceEpoch(ms), QLocale::ShortFormat)
      .toStdString();
}

UpgradeCenterDisplay upgradeCenterDisplay(const UpgradeCoordinator& coordinator,
                                          const DateText& date) {
  UpgradeCenterDisplay display;
  auto last = coordinator.lastCheck();
  display.lastChecked = last ? L("上次检查：", "Last checked: ") + date(*last)
                             : L("尚未完成检查", "No check completed yet");
  // A check or an upgrade in progress disables the check button and every row button together.
  bool idle = !coordinator.checking() && !coordinator.active();
  display.check =
      coordinator.checking() ? L("正在检查…", "Checking…") : L("检查更新", "Check for Updates");
  display.checkEnabled = idle;
  for (UpgradeComponent component : kUpgradeComponents) {
    const UpgradeRowState& row = coordinator.row(component);
    UpgradeRowDisplay shown;
    shown.component = component;
    shown.dot = row.available;
    shown.title = std::string(title(component));
    shown.detail = detail(coordinator, component, date);
    // While there is a progress line, it takes the place of the row's message.
    shown.state = row.progress ? row.progress->text() : row.message;
    // Only the row of the running upgrade is told that it is active.
    shown.bar = row.progressDisplay(coordinator.active() == component);
    shown.button = buttonTitle(component, row);
    shown.buttonEnabled = idle;
    shown.accessibleName = shown.title + " · " + shown.button;
    display.rows.push_back(std::move(shown));
  }
  return display;
}

std::optional<UpgradeConfirmation> upgradeConfirmation(const UpgradeCoordinator& coordinator,
                                                       UpgradeComponent component) {
  const auto& release = coordinator.release();
  if (component != UpgradeComponent::application || !release) return std::nullopt;
  std::string v = release->version();
  return UpgradeConfirmation{
      L("升级至 Qorvane " + v + "？", "Upgrade to Qorvane " + v + "?"),
      L("下载并校验后会重新打开应用，订阅和设置将保留。",
        "Qorvane will reopen after downloading and verifying; subscriptions and settings are "
        "kept."),
      {L("升级并重启", "Upgrade & Restart"), L("取消", "Cancel")},
  };
}

std::optional<double> barFillWidth(double fraction, double width) {
  // -0.0 passes the negative test but then equals 0, so it also shows only the track. For 0.25 of
  // 200 the fill is 50; 1.7 is held to 1 and fills all 200.
  if (std::isnan(fraction) || fraction < 0) return std::nullopt;
  fraction = std::min(fraction, 1.0);
  if (fraction == 0) return std::nullopt;
  return fraction * width;
}

CardLayout upgradeCardLayout(const CardSizes& sizes) {
  constexpr int kInset = 18;        // title, texts and bar from the card's edges
  constexpr int kButtonInset = 16;  // the button from the trailing edge
  constexpr int kButtonCentre = 31;
  CardLayout layout;
  // For a card 572 wide with a 32-high button, the button sits at x 438, y 15, centred on y 31.
  layout.button = {sizes.width - kButtonInset - kUpgradeButtonWidth,
                   kButtonCentre - sizes.buttonHeight / 2, kUpgradeButtonWidth, sizes.buttonHeight};
  // Title and detail end at least 18 before the button.
  int beside_button = std::max(0, layout.button.x - kInset - kInset);
  layout.title = {kInset, 14, std::min(sizes.titleWidth, beside_button), sizes.titleHeight};
  layout.dot = {layout.title.right() + 6,
                layout.title.y + (sizes.titleHeight - sizes.dotHeight) / 2, sizes.dotWidth,
                sizes.dotHeight};
  layout.detail = {kInset, layout.title.bottom() + 3, std::min(sizes.detailWidth, beside_button),
                   sizes.detailHeight};
  int state_width = std::max(0, sizes.width - 2 * kInset);
  layout.state = {kInset, layout.detail.bottom() + 9, state_width,
                  sizes.stateHeight ? sizes.stateHeight(state_width) : 0};
  // The bar sits 12 above the card's bottom edge: in a 106-high card it is at y 89.
  layout.bar = {kInset, sizes.height - 12 - kUpgradeBarHeight, state_width, kUpgradeBarHeight};
  return layout;
}

}  // namespace qorvane::ui
