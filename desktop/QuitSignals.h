// SIGTERM, SIGINT and SIGHUP end the application through its normal quit
// path: the handler only writes the signal's number to a socket, and the GUI
// thread reads it and calls the quit step (on macOS the system asks the
// application to terminate instead).
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace qorvane::desktop {

class QuitSignals : public QObject {
 public:
  // Installs the three handlers (one instance at a time); onSignal runs on
  // the GUI thread with the signal's number, once per signal received.
  explicit QuitSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
  // Puts the previous handlers back.
  ~QuitSignals() override;

  // False when another instance holds the handlers or the socket could not be made.
  bool installed() const { return installed_; }

 private:
  void drain();

  std::function<void(int)> onSignal_;
  int readFd_ = -1;
  bool installed_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace qorvane::desktop
