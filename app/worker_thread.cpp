#include "app/worker_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <system_error>

namespace qorvane::app {

void post_to_gui_thread(std::function<void()> task) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return;
  QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
}

void start_worker_thread(std::function<void()> thread_body) {
  try {
    std::thread(thread_body).detach();
  } catch (const std::system_error&) {
    // Out of threads: the work blocks the caller, but its handler still
    // clears the busy flag.
    thread_body();
  }
}

}  // namespace qorvane::app
