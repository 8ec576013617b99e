// The rule editor sheet: one custom rule added or changed. Thin over the
// editor's decisions in RoutingWindowModel.h; the routing window shows it as
// a sheet and learns the result through two callbacks. GUI thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>

#include "QorvaneUI/RoutingRules/RoutingModel.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qorvane::ui {

class RoutingRuleEditor : public QDialog {
 public:
  // Adds or replaces the rule in the window; an error keeps the sheet open.
  using Submit = std::function<RoutingResult<void>(const UserRule& rule)>;

  // rule: the rule to edit, none for a new one. finished runs once the
  // sheet has ended, on confirm and on cancel.
  RoutingRuleEditor(const std::optional<UserRule>& rule, Submit submit,
                    std::function<void()> finished, QWidget* parent = nullptr);

  // The confirm button and Return.
  void confirm();
  // The cancel button and Escape: nothing is submitted.
  void dismiss();
  void reject() override { dismiss(); }

  QComboBox* kind() const { return kind_; }
  QLineEdit* field() const { return field_; }
  QComboBox* policy() const { return policy_; }
  QLabel* hint() const { return hint_; }
  QLabel* errorLabel() const { return errorLabel_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* confirmButton() const { return confirm_; }

 private:
  void updateHint();

  QComboBox* kind_ = nullptr;
  QLineEdit* field_ = nullptr;
  QComboBox* policy_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* confirm_ = nullptr;
  Submit submit_;
  std::function<void()> finished_;
  bool originalNoResolve_ = false;
  bool ended_ = false;
};

}  // namespace qorvane::ui
