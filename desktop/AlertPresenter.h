// Alerts: a message, an informative text, buttons and, for the subscription
// address, a one-line text field, run modally (the stand-in for NSAlert).
// Tests script the answer with the recording presenter in desktop/testing.
#pragma once

#include <QDialog>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class QLineEdit;
class QPushButton;

namespace qorvane::desktop {

struct AlertField {
  std::string text;         // shown at first
  std::string placeholder;  // shown while the field is empty
  int width = 440;          // in pixels (one point is one pixel)
};

struct Alert {
  std::string message;      // the bold first line
  std::string informative;  // the text under it
  // In the order the caller names them; the first is the default button
  // (Return presses it) and stands rightmost.
  std::vector<std::string> buttons;
  // Pressed by Escape or by closing the window; none: the alert stays open.
  std::optional<size_t> cancelButton;
  std::optional<AlertField> field;  // under the text; focused first
  bool activate = true;             // bring the application to the front first
  // The window the alert belongs to: shown over it and modal to it alone (a
  // sheet); none: modal to the application.
  QWidget* window = nullptr;
};

struct AlertResponse {
  size_t button = 0;      // index into Alert::buttons
  std::string fieldText;  // the field's text as left (empty without a field)

  bool operator==(const AlertResponse&) const = default;
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Runs the alert modally on the GUI thread and returns the answer.
  virtual AlertResponse run(const Alert& alert) = 0;
};

// The alert as a dialog built in code.
class AlertDialog : public QDialog {
 public:
  explicit AlertDialog(const Alert& alert, QWidget* parent = nullptr);

  QPushButton* button(size_t index) const;
  QLineEdit* field() const { return field_; }
  // The button pressed last (or the cancel button) and the field's text.
  AlertResponse response() const;
  // Escape and closing the window: the cancel button, or nothing without one.
  void reject() override;

 private:
  std::vector<QPushButton*> buttons_;
  std::optional<size_t> cancel_;
  QLineEdit* field_ = nullptr;
  size_t pressed_ = 0;
};

class DialogAlertPresenter : public AlertPresenter {
 public:
  AlertResponse run(const Alert& alert) override;
};

}  // namespace qorvane::desktop
