// The routing rules window: thin widgets over RoutingWindowModel. The save
// and the URL test run as jobs that keep the controller alive until their
// result is shown; the rule editor and the alerts are sheets on the window.
// GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QorvaneUI/RoutingRules/RouteTester.h"
#include "QorvaneUI/RoutingRules/RoutingStore.h"
#include "QorvaneUI/RoutingRules/RoutingWindowModel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTabWidget;
class QTableView;
class QWidget;

namespace qorvane::desktop {
class AlertPresenter;
}

namespace qorvane::ui {

class ResultRoom;
class RoutingRuleEditor;
class RoutingWindow;
class RuleTableModel;

class RoutingWindowController : public std::enable_shared_from_this<RoutingWindowController> {
 public:
  struct Services {
    // Alerts and sheets; none: the desktop's dialogs.
    std::shared_ptr<desktop::AlertPresenter> alerts;
    // Whether the core runs; none: coreIsRunning.
    std::function<bool()> coreRunning;
    // One URL test, off the GUI thread; none: RouteTester::run on the core's log.
    std::function<RouteTestResult(const TypedUrl&)> routeTest;
  };

  // Loads the rules and builds the hidden window; the load's error and no
  // window when the rules cannot be read.
  static RoutingResult<std::shared_ptr<RoutingWindowController>> create(
      std::shared_ptr<RoutingStore> store, Services services = {});
  ~RoutingWindowController();
  RoutingWindowController(const RoutingWindowController&) = delete;
  RoutingWindowController& operator=(const RoutingWindowController&) = delete;

  // true when a save starts, false when it has ended (either way).
  std::function<void(bool)> onSaving;

  // Shows the window, brings it to the front and activates it.
  void present();
  bool isVisible() const;

  const RoutingWindowModel& model() const { return model_; }

  // The actions of the window's controls.
  void settingsChanged();
  void addRule();
  void editRule();
  void deleteRule();
  void moveRule(int offset);
  void restoreRecommended();
  void restorePrevious();
  void closeSettings();
  void testURL();
  void saveSettings();

  // The window and its controls, for the shell and for tests.
  QWidget* window() const;
  QCheckBox* china() const { return china_; }
  QCheckBox* ads() const { return ads_; }
  QComboBox* fallback() const { return fallback_; }
  QTableView* table() const { return table_; }
  QLabel* empty() const { return empty_; }
  QLabel* status() const { return status_; }
  QLabel* count() const { return count_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* editButton() const { return edit_; }
  QPushButton* removeButton() const { return remove_; }
  QPushButton* upButton() const { return up_; }
  QPushButton* downButton() const { return down_; }
  QPushButton* defaultsButton() const { return defaults_; }
  QPushButton* previousButton() const { return previous_; }
  QPushButton* closeButton() const { return close_; }
  QPushButton* saveButton() const { return save_; }
  QLineEdit* testField() const { return testField_; }
  QPushButton* testButton() const { return testButton_; }
  QLabel* testResult() const { return testResult_; }
  QScrollArea* resultArea() const { return resultArea_; }
  QTabWidget* tabs() const { return tabs_; }
  QWidget* basicsTab() const { return basicsTab_; }
  QWidget* customTab() const { return customTab_; }
  // The open rule editor, if any.
  RoutingRuleEditor* editor() const { return editor_; }

 private:
  RoutingWindowController(RoutingWindowModel model, Services services);
  // The window's content, top to bottom, then the controls' actions.
  void buildContent();
  QLayout* buildHeader(const RoutingWindowTexts& texts);
  QWidget* buildBasicsTab(const RoutingWindowTexts& texts);
  QWidget* buildCustomTab(const RoutingWindowTexts& texts);
  QWidget* buildUrlTestBox(const RoutingWindowTexts& texts);
  QLayout* buildFooter(const RoutingWindowTexts& texts);
  void wireActions();
  void reloadControls();
  void updateStatus();
  void showSelection();
  void presentEditor(const EditorRequest& request);
  void finishSave(const SaveRequest& request, const RoutingResult<RoutingStore::Saved>& outcome);
  void showURLTestResult(const RouteTestResult& result);
  // The answer to a close request (the title bar's close button, "Close").
  bool confirmClose();

  RoutingWindowModel model_;
  Services services_;
  // The rows outlive the window, whose table shows them to the end.
  std::unique_ptr<RuleTableModel> rows_;
  std::unique_ptr<RoutingWindow> window_;
  RoutingRuleEditor* editor_ = nullptr;
  bool syncingSelection_ = false;
  bool askingToClose_ = false;  // the unsaved-changes sheet is open

  QCheckBox* china_ = nullptr;
  QCheckBox* ads_ = nullptr;
  QComboBox* fallback_ = nullptr;
  QTableView* table_ = nullptr;
  QLabel* empty_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* count_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* edit_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPushButton* up_ = nullptr;
  QPushButton* down_ = nullptr;
  QPushButton* defaults_ = nullptr;
  QPushButton* previous_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* save_ = nullptr;
  QLineEdit* testField_ = nullptr;
  QPushButton* testButton_ = nullptr;
  QLabel* testResult_ = nullptr;
  QScrollArea* resultArea_ = nullptr;  // holds testResult_
  ResultRoom* resultRoom_ = nullptr;   // holds resultArea_
  QTabWidget* tabs_ = nullptr;
  QWidget* basicsTab_ = nullptr;
  QWidget* customTab_ = nullptr;
};

}  // namespace qorvane::ui
