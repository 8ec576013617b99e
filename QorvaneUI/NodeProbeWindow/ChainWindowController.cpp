/*
 * Builds the widgets in the constructor and leaves the window hidden. create then starts the load
 * job, whose reply reaches showLoad on the GUI thread and fills both pop-ups, the check box, the
 * Save button and the status. Save calls apply, which asks chainApplyPlan whether to run anything.
 * While the apply job runs, the inputs are disabled. showApply then enables them again, reports
 * the outcome and may call onSaved. The model's functions choose every text, argument list and
 * result; this class only moves values between them and the widgets.
 */
#include "QorvaneUI/NodeProbeWindow/ChainWindowController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/NodeProbeWindow/ChainWindowModel.h"
#include "QorvaneUI/Shell/Jobs.h"

namespace qorvane::ui {

using common::qs;

namespace {

// An index of -1 means no selection, as in an empty pop-up. It gives none, so chainApplyPlan runs
// nothing.
std::optional<std::string> selectedTitle(const QComboBox* box) {
  if (box->currentIndex() < 0) return std::nullopt;
  return box->currentText().toStdString();
}

}  // namespace

std::shared_ptr<ChainWindowController> ChainWindowController::create(std::string home,
                                                                     Runner runner) {
  // An empty home falls back to the shell's runtime folder before the default runner is built, so
  // the helper path and every argument use the same folder.
  if (home.empty()) home = coreHome();
  if (!runner) {
    runner = [helper = helperPath(home)](const std::vector<std::string>& arguments, double limit) {
      return runCommand(helper, arguments, std::nullopt, limit);
    };
  }
  // Built with new because the constructor is private. load must wait until the shared_ptr owns
  // the object, because shared_from_this throws bad_weak_ptr before then.
  std::shared_ptr<ChainWindowController> controller(
      new ChainWindowController(std::move(home), std::move(runner)));
  controller->load();
  return controller;
}

ChainWindowController::ChainWindowController(std::string home, Runner runner)
    : home_(std::move(home)), runner_(std::move(runner)) {
  setUp();
}

ChainWindowController::~ChainWindowController() = default;

void ChainWindowController::setUp() {
  ChainWindowTexts texts = chainWindowTexts();
  entry_ = new QComboBox;
  exit_ = new QComboBox;
  enabled_ = new QCheckBox(common::buttonTitle(texts.enabled));
  const TextStyle secondary12{12, FontWeight::regular, ColourRole::secondaryLabel};
  // A longer helper's message is cut to whole lines, whole in the tool tip.
  status_ = common::makeLabel(texts.firstStatus, secondary12, kStatusLines);
  save_ = new QPushButton(common::buttonTitle(texts.save));

  window_ = std::make_unique<QWidget>();
  window_->setWindowTitle(qs(texts.windowTitle));
  window_->setFixedSize(610, 390);
  // The button is the connection's context, so the connection dies with the button, which the
  // window owns. The window is in turn owned by this controller.
  QObject::connect(save_, &QPushButton::clicked, save_, [this] { apply(); });
  common::setReturnButton(window_.get(), save_);
  // Saving stays off until showLoad receives an answer with at least two names.
  save_->setEnabled(false);

  // Each pop-up goes in a small column under its own label, with 5 points between them.
  auto group = [&secondary12](const std::string& title, QComboBox* box) {
    auto* layout = new QVBoxLayout;
    layout->setSpacing(5);
    QLabel* label = common::makeLabel(title, secondary12);
    // Assistive tools read a pop-up by the label tied to it.
    label->setBuddy(box);
    layout->addWidget(label);
    layout->addWidget(box);
    return layout;
  };
  auto* stack = new QVBoxLayout(window_.get());
  stack->setContentsMargins(24, 24, 24, 0);
  // Half the design's 10: Qt's controls are taller, and a status of two
  // lines and the note under it must fit the fixed height.
  stack->setSpacing(5);
  stack->addWidget(common::makeLabel(texts.heading, {25, FontWeight::semibold, ColourRole::label}));
  stack->addWidget(
      common::makeLabel(texts.description, {13, FontWeight::regular, ColourRole::secondaryLabel}));
  stack->addWidget(enabled_);
  stack->addLayout(group(texts.entryLabel, entry_));
  stack->addWidget(common::makeLabel(texts.arrow, {18, FontWeight::regular, ColourRole::systemBlue}));
  stack->addLayout(group(texts.exitLabel, exit_));
  stack->addWidget(status_);
  // The button keeps its own width at the leading edge.
  stack->addWidget(save_, 0, Qt::AlignLeft);
  stack->addWidget(common::makeLabel(texts.note, secondary12));
  // Nothing ties the bottom.
  stack->addStretch(1);
  // Laid out now, hidden or not: a status is measured at its width.
  stack->activate();
  common::centreOnPrimaryScreen(window_.get());
}

void ChainWindowController::show() {
  common::showWindow(window_.get());
}

void ChainWindowController::load() {
  // The worker gets copies of the runner and the arguments, so the background thread never touches
  // the controller. The reply goes to the controller that runJob keeps alive.
  runJob(
      shared_from_this(),
      [runner = runner_, arguments = chainStatusArguments(home_)] {
        return runner(arguments, kChainStatusLimit);
      },
      // Texts in the language of the moment they are shown.
      [](ChainWindowController& self, RunResult result) { self.showLoad(chainLoadState(result)); });
}

void ChainWindowController::showLoad(const ChainLoadState& state) {
  // Items are appended without clearing, relying on the pop-ups being empty from setUp.
  for (const std::string& name : state.names) {
    entry_->addItem(qs(name));
    exit_->addItem(qs(name));
  }
  // Without names, no index is set and the pop-ups keep no selection.
  if (!state.names.empty()) {
    entry_->setCurrentIndex(static_cast<int>(state.entry));
    exit_->setCurrentIndex(static_cast<int>(state.exit));
  }
  enabled_->setChecked(state.enabled);
  save_->setEnabled(state.saveEnabled);
  // The colour stays as it was.
  common::setLimitedText(status_, state.status);
}

// Used while an apply runs, so the selection cannot change under it and a second Save cannot
// start.
void ChainWindowController::setInputsEnabled(bool enabled) {
  for (QWidget* input : {static_cast<QWidget*>(save_), static_cast<QWidget*>(entry_),
                         static_cast<QWidget*>(exit_), static_cast<QWidget*>(enabled_)})
    input->setEnabled(enabled);
}

// chainApplyPlan gives none when either pop-up has no selection. The click then does nothing at
// all, with no status.
void ChainWindowController::apply() {
  auto plan = chainApplyPlan(home_, selectedTitle(entry_), selectedTitle(exit_),
                             enabled_->isChecked());
  if (!plan) return;
  if (auto* refused = std::get_if<ChainApplyRefused>(&*plan)) {
    showStatus(refused->status, StatusTone::failure);
    return;
  }
  setInputsEnabled(false);
  showStatus(chainApplyingText(), StatusTone::progress);
  runJob(
      shared_from_this(),
      [runner = runner_, arguments = std::get<ChainApplyRun>(*plan).arguments] {
        return runner(arguments, kChainApplyLimit);
      },
      [](ChainWindowController& self, RunResult result) { self.showApply(result); });
}

void ChainWindowController::showApply(const RunResult& result) {
  // The inputs come back whatever the outcome, before the status is shown.
  setInputsEnabled(true);
  ChainApplyOutcome outcome = chainApplyOutcome(result);
  showStatus(outcome.status, outcome.tone);
  // chainApplyOutcome sets saved only when the helper exits with status 0.
  if (outcome.saved && onSaved) onSaved();
}

// Unlike showLoad, this also sets the colour from the tone.
void ChainWindowController::showStatus(const std::string& text, StatusTone tone) {
  common::setLimitedText(status_, text);
  common::setTextColour(status_, statusColour(tone));
}

}  // namespace qorvane::ui
