/*
 * Builds the add-or-edit dialog from ruleEditorSetup's texts and choices, and leaves the decisions
 * to the model's helpers. ruleEditorHint supplies the kind's placeholder and hint; confirmedRule
 * turns the fields into a rule. Confirm hands that rule to the submit callback. An invalid rule or
 * a refused submit shows its message and keeps the sheet open. Both confirm and cancel end in
 * dismiss, which acts at most once and then calls finished.
 */
#include "QorvaneUI/RoutingRules/RoutingRuleEditor.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/RoutingRules/RoutingWindowModel.h"

namespace qorvane::ui {

using common::qs;

namespace {

// Each item shows the title and carries the raw value as its data, which selectedRaw reads back.
// selected must be a valid index.
void fill(QComboBox* box, const std::vector<EditorChoice>& choices, size_t selected) {
  for (const auto& choice : choices) box->addItem(qs(choice.title), qs(choice.raw));
  box->setCurrentIndex(static_cast<int>(selected));
}

// With no current item, the empty raw value matches no case, so callers fall back to a default.
std::string selectedRaw(const QComboBox* box) {
  return box->currentIndex() < 0 ? std::string() : box->currentData().toString().toStdString();
}

QVBoxLayout* labelled(QLabel* label, QWidget* control) {
  // Assistive tools read a pop-up by the label tied to it.
  label->setBuddy(control);
  auto* stack = new QVBoxLayout;
  stack->setSpacing(4);
  stack->addWidget(label);
  stack->addWidget(control);
  return stack;
}

}  // namespace

RoutingRuleEditor::RoutingRuleEditor(const std::optional<UserRule>& rule, Submit submit,
                                     std::function<void()> finished, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      submit_(std::move(submit)),
      finished_(std::move(finished)) {
  RuleEditorSetup setup = ruleEditorSetup(rule);
  // Kept so that an edited rule's no-resolve flag, which no control shows, reaches confirmedRule.
  originalNoResolve_ = setup.originalNoResolve;
  const TextStyle secondary12{12, FontWeight::regular, ColourRole::secondaryLabel};

  kind_ = new QComboBox;
  field_ = new QLineEdit(qs(setup.target));
  policy_ = new QComboBox;
  hint_ = common::makeLabel("", secondary12);
  errorLabel_ = common::makeLabel("", {12, FontWeight::regular, ColourRole::systemRed});
  fill(kind_, setup.kinds, setup.kind);
  fill(policy_, setup.policies, setup.policy);

  setWindowTitle(qs(setup.texts.windowTitle));
  setFixedSize(520, 345);
  // Every change of kind refreshes the placeholder, the accessible name and the hint, and clears
  // an old error.
  common::onChoice(kind_, this, [this] { updateHint(); });

  cancel_ = new QPushButton(common::buttonTitle(setup.texts.cancel));
  confirm_ = new QPushButton(common::buttonTitle(setup.texts.confirm));
  // Return always confirms, Escape always cancels, whatever has the focus.
  cancel_->setAutoDefault(false);
  confirm_->setAutoDefault(false);
  confirm_->setDefault(true);
  connect(cancel_, &QPushButton::clicked, this, [this] { dismiss(); });
  connect(confirm_, &QPushButton::clicked, this, [this] { confirm(); });

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(confirm_);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(24, 22, 24, 0);
  stack->setSpacing(10);
  stack->addWidget(
      common::makeLabel(setup.texts.heading, {20, FontWeight::semibold, ColourRole::label}));
  stack->addLayout(labelled(common::makeLabel(setup.texts.kindLabel, secondary12), kind_));
  stack->addWidget(field_);
  stack->addWidget(hint_);
  stack->addLayout(labelled(common::makeLabel(setup.texts.policyLabel, secondary12), policy_));
  stack->addWidget(errorLabel_);
  stack->addLayout(buttons);
  // Nothing ties the bottom.
  stack->addStretch(1);

  field_->setFocus();
  // Fills the placeholder and hint for the kind first selected.
  updateHint();
}

void RoutingRuleEditor::updateHint() {
  RuleEditorHint shown = ruleEditorHint(ruleKindFromRaw(selectedRaw(kind_)));
  field_->setPlaceholderText(qs(shown.placeholder));
  // No label of its own: the target is named by the kind chosen for it.
  field_->setAccessibleName(kind_->currentText());
  hint_->setText(qs(shown.hint));
  errorLabel_->clear();
}

void RoutingRuleEditor::confirm() {
  if (ended_) return;
  // Both pop-ups always have a selection.
  RuleKind kind = ruleKindFromRaw(selectedRaw(kind_)).value_or(RuleKind::suffix);
  RulePolicy policy = rulePolicyFromRaw(selectedRaw(policy_)).value_or(RulePolicy::proxy);
  auto rule = confirmedRule(kind, field_->text().toStdString(), policy, originalNoResolve_);
  RoutingResult<void> submitted;
  if (rule) submitted = submit_(*rule);
  // The validation error comes first; submit's error can only appear for a valid rule.
  const RoutingError* error = !rule ? &rule.error() : !submitted ? &submitted.error() : nullptr;
  if (error != nullptr) {
    errorLabel_->setText(qs(error->message));
    field_->setFocus();
    return;
  }
  dismiss();
}

void RoutingRuleEditor::dismiss() {
  if (ended_) return;
  // Set before done, so any later confirm, cancel or reject returns at once and finished runs only
  // once.
  ended_ = true;
  // The result code is Rejected on both paths: the caller learns of a stored rule through submit,
  // not through the dialog's result.
  QDialog::done(QDialog::Rejected);
  if (finished_) finished_();
}

}  // namespace qorvane::ui
