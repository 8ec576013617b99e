// Recording fakes of the desktop layers for tests: each keeps what it was
// asked and answers as the test scripted it. Safe to call from worker threads.
#pragma once

#include <QDialog>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/AlertPresenter.h"
#include "desktop/Elevation.h"
#include "desktop/Opener.h"
#include "desktop/StatusSurface.h"
#include "desktop/SystemProxyProbe.h"
#include "desktop/TerminalLauncher.h"
#include "desktop/WakeMonitor.h"

namespace qorvane::desktop::testing {

// Keeps the last value of everything set; GUI thread only, like the real one.
class RecordingStatusSurface : public StatusSurface {
 public:
  void setIcon(const QIcon& icon) override;
  void setTitle(const std::string& title) override { this->title = title; }
  void setToolTip(const std::string& toolTip) override { this->toolTip = toolTip; }
  void setBadge(bool shown) override { badge = shown; }
  void setMenu(QMenu* menu) override { this->menu = menu; }
  bool hasButton() const override { return button; }

  QIcon icon;
  int iconsSet = 0;
  std::string title;
  std::string toolTip;
  bool badge = false;
  QMenu* menu = nullptr;
  bool button = true;  // whether a tray host is pretended
};

// Answers alerts from a queue of responses (button 0 and the field's first
// text when the queue is empty) and keeps every alert shown. A reply
// function, when set, answers instead of the queue. A sheet's answer comes
// from the same queue, from the event loop once runSheet has returned, and
// not at all once its window is gone. Sheets of the caller's own are shown
// on their window and kept. The sheet calls are for the GUI thread only.
// The image chooser answers from its own queue (cancel when empty) and keeps
// every message; the clipboard holds what the test put there.
class ScriptedAlertPresenter : public AlertPresenter {
 public:
  AlertResponse run(const Alert& alert) override;
  std::optional<std::string> chooseImage(const std::string& message) override;
  std::optional<std::string> clipboardText() override;
  void runSheet(const Alert& alert, QWidget* window, Answered answered) override;
  void showSheet(QDialog* sheet, QWidget* window) override;

  void answer(size_t button, std::string fieldText = {});
  std::vector<Alert> shown() const;
  // The next image chooser picks path; none cancels.
  void chooseNext(std::optional<std::string> path);
  std::vector<std::string> imageMessages() const;
  void setClipboard(std::optional<std::string> text);
  // Every dialog shown as a sheet, in order; null once deleted.
  std::vector<QPointer<QDialog>> sheets() const { return sheets_; }

  std::function<AlertResponse(const Alert&)> reply;

 private:
  mutable std::mutex mutex_;
  std::deque<AlertResponse> responses_;
  std::vector<Alert> shown_;
  std::deque<std::optional<std::string>> images_;
  std::vector<std::string> imageMessages_;
  std::optional<std::string> clipboard_;
  std::vector<QPointer<QDialog>> sheets_;
};

class RecordingOpener : public Opener {
 public:
  bool open(const std::string& target) override;
  std::vector<std::string> opened() const;

  std::atomic<bool> succeeds{true};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class RecordingTerminalLauncher : public TerminalLauncher {
 public:
  bool launch(const std::string& commandLine) override;
  std::vector<std::string> commandLines() const;

  std::atomic<bool> succeeds{true};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> commandLines_;
};

// Answers with queued results (status 0 and no output when empty).
class ScriptedElevation : public Elevation {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> arguments;
    std::chrono::milliseconds limit{0};
  };

  appcore::CommandOutput runAsAdministrator(const std::string& program,
                                            const std::vector<std::string>& arguments,
                                            std::chrono::milliseconds limit) override;
  void answer(appcore::CommandOutput result);
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  std::deque<appcore::CommandOutput> results_;
  std::vector<Call> calls_;
};

class FakeSystemProxyProbe : public SystemProxyProbe {
 public:
  bool webProxyEnabled() override {
    ++calls;
    return enabled.load();
  }

  std::atomic<bool> enabled{false};
  std::atomic<int> calls{0};
};

// Wakes when the test says so.
class ManualWakeMonitor : public WakeMonitor {
 public:
  void setHandler(std::function<void()> onWake) override { onWake_ = std::move(onWake); }
  void wake() {
    if (onWake_) onWake_();
  }

 private:
  std::function<void()> onWake_;
};

}  // namespace qorvane::desktop::testing
