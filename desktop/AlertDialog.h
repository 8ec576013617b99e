// The alerts as dialogs built in code (Qt Widgets): AlertDialog and the
// real presenter over it.
#pragma once

#include <QDialog>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "desktop/AlertPresenter.h"

class QLineEdit;
class QPushButton;

namespace qorvane::desktop {

// The alert as a dialog built in code.
class AlertDialog : public QDialog {
 public:
  explicit AlertDialog(const Alert& alert, QWidget* parent = nullptr);

  QPushButton* button(size_t index) const;
  QLineEdit* field() const { return field_; }
  // The button pressed last and the field's text. Ended without a button
  // (Escape, or the application ending its loops under it): the cancel
  // button, else the first.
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
  std::optional<std::string> chooseImage(const std::string& message) override;
  std::optional<std::string> clipboardText() override;
  void runSheet(const Alert& alert, QWidget* window, Answered answered) override;
  void showSheet(QDialog* sheet, QWidget* window) override;
};

// The open panel's filter: every file name pattern of the image formats Qt
// can read ("Images (*.png *.jpg ...)").
std::string imageFileFilter();

}  // namespace qorvane::desktop
