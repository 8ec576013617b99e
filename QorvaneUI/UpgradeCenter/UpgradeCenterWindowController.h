// The Upgrade Center window: one card per component with its state, a bar for
// the running upgrade and a button, the check button and the time of the last
// check. It holds no state beyond its views: every change of the coordinator
// leads to render(), which recomputes them from it. GUI thread only.
#pragma once

#include <QObject>
#include <QWidget>
#include <map>
#include <memory>
#include <string>

#include "QorvaneUI/UpgradeCenter/UpgradeCenterModel.h"
#include "QorvaneUI/UpgradeCenter/UpgradeCoordinator.h"
#include "desktop/AlertPresenter.h"

class QLabel;
class QPushButton;

namespace qorvane::ui {

// A thin bar: a rounded track, filled from the left by the fraction.
class UpgradeDownloadBar : public QWidget {
 public:
  explicit UpgradeDownloadBar(QWidget* parent = nullptr);

  double fraction() const { return fraction_; }
  // Redraws only when the fraction changes.
  void setFraction(double fraction);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double fraction_ = 0;
};

// One component's card.
class UpgradeRowView : public QWidget {
 public:
  UpgradeRowView(UpgradeComponent component, const std::string& dotName, QWidget* parent = nullptr);

  // The row's texts, flags and bar; the bar only when its display changed.
  void apply(const UpgradeRowDisplay& display);

  UpgradeComponent component() const { return component_; }
  QLabel* dot() const { return dot_; }
  QLabel* title() const { return title_; }
  QLabel* detail() const { return detail_; }
  QLabel* state() const { return state_; }
  UpgradeDownloadBar* bar() const { return bar_; }
  QPushButton* button() const { return button_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  UpgradeComponent component_;
  QLabel* dot_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* state_ = nullptr;
  UpgradeDownloadBar* bar_ = nullptr;
  UpgradeProgressDisplay progressDisplay_ = UpgradeProgressDisplay::hidden();
  QPushButton* button_ = nullptr;
};

class UpgradeCenterWindowController : public QObject {
 public:
  // Builds the hidden window over the coordinator, renders and centres it.
  // alerts asks before the application is upgraded (dialogs when none).
  explicit UpgradeCenterWindowController(std::shared_ptr<UpgradeCoordinator> coordinator,
                                         std::shared_ptr<desktop::AlertPresenter> alerts = {});
  ~UpgradeCenterWindowController() override;

  // Every view from the coordinator; safe while the window is hidden.
  void render();
  // Renders, shows the window, brings it to the front and activates it.
  void show();
  // Hides the window; it can be shown again.
  void close();

  // The check button's action.
  void checkNow();
  // A row button's action: for the application with a known release, asks
  // first; then the coordinator's upgrade.
  void confirmUpgrade(UpgradeComponent component);

  QWidget* window() const { return window_.get(); }
  QLabel* lastChecked() const { return last_; }
  QPushButton* checkButton() const { return check_; }
  UpgradeRowView* rowView(UpgradeComponent component) const { return rowViews_.at(component); }

 private:
  void buildContent();

  std::shared_ptr<UpgradeCoordinator> coordinator_;
  std::shared_ptr<desktop::AlertPresenter> alerts_;
  std::unique_ptr<QWidget> window_;
  QLabel* last_ = nullptr;
  QPushButton* check_ = nullptr;
  std::map<UpgradeComponent, UpgradeRowView*> rowViews_;
};

// The question as an alert of the window ("Cancel" pressed by Escape).
desktop::Alert upgradeAlert(const UpgradeConfirmation& question, QWidget* window);

// A throw-away coordinator of the runtime folder with in-memory settings and
// the demonstration rows of the preview.
std::shared_ptr<UpgradeCoordinator> previewCoordinator(bool previewProgress,
                                                       bool previewApplication,
                                                       bool knownTotal = true);

// Draws the window over a previewCoordinator, never shown, into a PNG file of
// 620 × 650 pixels. 0 on success; 1 when the image or the file cannot be
// made (a partial file stays).
int renderUpgradeCenterPreview(const std::string& path, bool previewProgress,
                               bool previewApplication);

}  // namespace qorvane::ui
