// The widget tests' application object (the program's, when its main made
// one; else made here once, offscreen, and kept to the end of the process)
// and a wait that keeps the event loop running.
#pragma once

#include <QApplication>
#include <chrono>
#include <functional>
#include <thread>

namespace qorvane::ui::testing {

inline QApplication& guiApplication() {
  // Programs with the GUI test main have theirs already.
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char name[] = "qorvane_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* application =
      qApp != nullptr ? qApp : new QApplication(argc, argv);
  return *application;
}

// Handles events until done() holds; false after the limit.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qorvane::ui::testing
