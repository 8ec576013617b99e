#include "QorvaneUI/Shell/Jobs.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qorvane::ui::jobs_detail {

namespace {

// Never destroyed: detached jobs may still post while the process exits.
struct Gate {
  std::mutex mutex;
  QCoreApplication* application = nullptr;  // none: posts are dropped
  // Its own lock: a dropped step may abandon an owner while posting fails.
  std::mutex abandoned_mutex;
  std::vector<std::shared_ptr<void>> abandoned;
};

Gate& gate() {
  static Gate* const instance = new Gate;
  return *instance;
}

// Called first thing by the application object's destructor.
void closeGate() {
  std::lock_guard<std::mutex> lock(gate().mutex);
  gate().application = nullptr;
}

// On the GUI thread: opens the gate for the current application object.
bool openGate() {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return false;
  std::lock_guard<std::mutex> lock(gate().mutex);
  if (gate().application != application) {
    gate().application = application;
    qAddPostRoutine(closeGate);
  }
  return true;
}

}  // namespace

bool postToGui(std::function<void()> step) {
  std::lock_guard<std::mutex> lock(gate().mutex);
  if (gate().application == nullptr) return false;
  // Queued calls to one receiver run in the order they were posted.
  QMetaObject::invokeMethod(gate().application, std::move(step), Qt::QueuedConnection);
  return true;
}

bool startThread(std::function<void()> body) {
  if (!openGate()) return false;
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void abandon(std::shared_ptr<void> owner) {
  std::lock_guard<std::mutex> lock(gate().abandoned_mutex);
  gate().abandoned.push_back(std::move(owner));
}

}  // namespace qorvane::ui::jobs_detail
