// A second launch of the application hands a reopen request to the one that
// runs and ends (the stand-in for the system's reopen event). The channel is
// a local socket in the abstract namespace: it goes when its process goes,
// and both ends check that the other runs as the same user.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qorvane::desktop {

class ReopenChannel : public QObject {
 public:
  enum class Claim {
    first,        // this process holds the name now: it is the running instance
    handed_over,  // a running instance of this user took the request
    unanswered,   // the name is held by something that did not take it
  };

  // name: unique per user and settings (the socket's abstract name).
  explicit ReopenChannel(std::string name, QObject* parent = nullptr);
  ~ReopenChannel() override;

  // Binds the name, or hands the request to the process that holds it.
  // Needs no application object; blocks for at most the answer limit.
  Claim claim(std::chrono::milliseconds answerLimit = std::chrono::seconds(3));

  // After Claim::first, with an application object: onReopen runs on the GUI
  // thread for each request of this user.
  void listen(std::function<void()> onReopen);
  // Takes no more requests (the name stays held until destruction).
  void stopListening() { notifier_.reset(); }

  bool holding() const { return fd_ >= 0; }

 private:
  void accept();

  std::string name_;
  int fd_ = -1;
  std::function<void()> onReopen_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// "qorvane-reopen-" + the user id + a hash of the settings file's path: one
// instance per user and settings.
std::string reopenChannelName(const std::string& settingsPath);

}  // namespace qorvane::desktop
