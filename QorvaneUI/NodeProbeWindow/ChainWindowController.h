// The Chain Proxy window: chain proxy on or off with an entry and an exit
// node, read from and saved through the helper's chain command. It keeps no
// settings of its own. GUI thread only; the load and each apply run as jobs
// that keep the controller alive until their result is shown.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QorvaneUI/Shell/Appearance.h"
#include "QorvaneUI/Shell/CoreShell.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

namespace qorvane::ui {

struct ChainLoadState;

class ChainWindowController : public std::enable_shared_from_this<ChainWindowController> {
 public:
  // Runs the helper with these arguments and a limit in seconds; blocks, off
  // the GUI thread.
  using Runner =
      std::function<RunResult(const std::vector<std::string>& arguments, double limit)>;

  // Builds the hidden window and starts loading. home: the runtime folder
  // (empty: coreHome()); runner: empty runs the shell's helper with runCommand.
  static std::shared_ptr<ChainWindowController> create(std::string home = {}, Runner runner = {});
  ~ChainWindowController();

  // Lines of the status before a longer message is cut.
  static constexpr int kStatusLines = 2;

  // Called after a successful apply.
  std::function<void()> onSaved;

  // Shows the window, brings it to the front and activates it.
  void show();
  // The action of "Save & Apply".
  void apply();

  QWidget* window() const { return window_.get(); }
  QComboBox* entry() const { return entry_; }
  QComboBox* exit() const { return exit_; }
  QCheckBox* enabled() const { return enabled_; }
  QLabel* status() const { return status_; }
  QPushButton* save() const { return save_; }

 private:
  ChainWindowController(std::string home, Runner runner);
  void setUp();
  void load();
  void showLoad(const ChainLoadState& state);
  void showApply(const RunResult& result);
  void setInputsEnabled(bool enabled);
  void showStatus(const std::string& text, StatusTone tone);

  std::string home_;
  Runner runner_;
  std::unique_ptr<QWidget> window_;
  QComboBox* entry_ = nullptr;
  QComboBox* exit_ = nullptr;
  QCheckBox* enabled_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace qorvane::ui
