/*
 * Implements the test fakes. Each guards its recorded calls and scripted answers with its own
 * mutex and appends every call it gets. Queued answers are taken front first, with a fixed default
 * once a queue is empty. Accessors return copies taken under the lock, so tests can read them
 * while workers keep calling.
 */
#include "desktop/testing/RecordingDesktop.h"

#include <QCoreApplication>
#include <QTimer>

namespace qorvane::desktop::testing {

void RecordingStatusSurface::setIcon(const QIcon& icon) {
  this->icon = icon;
  // Counts every call, even one that sets the same icon again, so tests can check how often the
  // icon was set.
  ++iconsSet;
}

AlertResponse ScriptedAlertPresenter::run(const Alert& alert) {
  std::unique_lock lock(mutex_);
  shown_.push_back(alert);
  if (reply) {
    // The reply is copied and the lock released before it is called, so the reply may call back
    // into the presenter without deadlocking on the non-recursive mutex.
    auto answer = reply;
    lock.unlock();
    return answer(alert);
  }
  // With no reply and nothing queued, button 0 answers and the field, if any, comes back with its
  // initial text.
  if (responses_.empty()) return {0, alert.field ? alert.field->text : std::string()};
  AlertResponse response = responses_.front();
  responses_.pop_front();
  return response;
}

void ScriptedAlertPresenter::runSheet(const Alert& alert, QWidget* window, Answered answered) {
  AlertResponse response = run(alert);
  QObject* context =
      window != nullptr ? static_cast<QObject*>(window) : QCoreApplication::instance();
  // The zero-delay single shot is tied to the window, so the answer arrives after runSheet returns
  // and is dropped if the window is destroyed first; with no window, the application object is the
  // context.
  QTimer::singleShot(0, context, [response, answered = std::move(answered)] {
    if (answered) answered(response);
  });
}

void ScriptedAlertPresenter::showSheet(QDialog* sheet, QWidget* window) {
  // Passing the current flags to setParent stops the dialog from being turned into a plain child
  // widget.
  if (sheet->parentWidget() != window) sheet->setParent(window, sheet->windowFlags());
  sheets_.emplace_back(sheet);
  sheet->show();
}

void ScriptedAlertPresenter::answer(size_t button, std::string fieldText) {
  std::lock_guard lock(mutex_);
  responses_.push_back({button, std::move(fieldText)});
}

std::vector<Alert> ScriptedAlertPresenter::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::optional<std::string> ScriptedAlertPresenter::chooseImage(const std::string& message) {
  std::lock_guard lock(mutex_);
  imageMessages_.push_back(message);
  if (images_.empty()) return std::nullopt;
  std::optional<std::string> path = std::move(images_.front());
  images_.pop_front();
  return path;
}

std::optional<std::string> ScriptedAlertPresenter::clipboardText() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

void ScriptedAlertPresenter::chooseNext(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  images_.push_back(std::move(path));
}

std::vector<std::string> ScriptedAlertPresenter::imageMessages() const {
  std::lock_guard lock(mutex_);
  return imageMessages_;
}

void ScriptedAlertPresenter::setClipboard(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
}

bool RecordingOpener::open(const std::string& target) {
  std::lock_guard lock(mutex_);
  opened_.push_back(target);
  // The target is recorded even when the scripted result is a failure.
  return succeeds.load();
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool RecordingTerminalLauncher::launch(const std::string& commandLine) {
  std::lock_guard lock(mutex_);
  commandLines_.push_back(commandLine);
  return succeeds.load();
}

std::vector<std::string> RecordingTerminalLauncher::commandLines() const {
  std::lock_guard lock(mutex_);
  return commandLines_;
}

appcore::CommandOutput ScriptedElevation::runAsAdministrator(
    const std::string& program, const std::vector<std::string>& arguments,
    std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  calls_.push_back({program, arguments, limit});
  if (results_.empty()) return {};
  appcore::CommandOutput result = results_.front();
  results_.pop_front();
  return result;
}

void ScriptedElevation::answer(appcore::CommandOutput result) {
  std::lock_guard lock(mutex_);
  results_.push_back(std::move(result));
}

std::vector<ScriptedElevation::Call> ScriptedElevation::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace qorvane::desktop::testing
