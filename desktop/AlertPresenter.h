// Alerts: a message, an informative text, buttons and, for the subscription
// address, a one-line text field, run modally (the stand-in for NSAlert), or
// as a sheet on one window, modal to that window only; dialogs of a window's
// own shown as sheets the same way. Tests script the answer with the
// recording presenter in desktop/testing. The interface alone needs no Qt
// library (its windows are pointers), so the UI module's logic can prompt
// without linking Qt Widgets; the dialogs are in desktop/AlertDialog.h.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace qorvane::desktop {

struct AlertField {
  std::string text;         // shown at first
  std::string placeholder;  // shown while the field is empty
  int width = 440;          // in pixels (one point is one pixel)
};

// The icon an alert shows.
enum class AlertStyle {
  informational,  // the application's icon (the style's information icon without one)
  warning,        // the style's warning icon: a question before a step with risks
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
  AlertStyle style = AlertStyle::informational;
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
  using Answered = std::function<void(const AlertResponse&)>;

  virtual ~AlertPresenter() = default;
  // Runs the alert modally on the GUI thread and returns the answer.
  virtual AlertResponse run(const Alert& alert) = 0;
  // An image file the user picks in a modal open panel showing the files
  // Qt can read as images, the message as its title; none on cancel.
  virtual std::optional<std::string> chooseImage(const std::string& message) = 0;
  // The clipboard's plain text; none when it holds none.
  virtual std::optional<std::string> clipboardText() = 0;
  // Shows the alert as a sheet on window and returns at once; answered
  // (when set) gets the answer on the GUI thread once a button ends it.
  virtual void runSheet(const Alert& alert, QWidget* window, Answered answered) = 0;
  // Shows a dialog of the caller's own as a sheet on window (it becomes the
  // dialog's parent) and returns at once; the dialog ends itself.
  virtual void showSheet(QDialog* sheet, QWidget* window) = 0;
};

}  // namespace qorvane::desktop
