/*
 * Detects a system wake from two clocks. WakeDetector compares each reading with the one before
 * it. ClockWakeMonitor feeds it from a QTimer and calls the handler whenever the detector reports
 * a wake.
 */
#include "desktop/WakeMonitor.h"

#include <time.h>

namespace qorvane::desktop {

namespace {

std::chrono::nanoseconds readClock(clockid_t clock) {
  struct timespec now {};
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

ClockReading readClocks() {
  return {readClock(CLOCK_BOOTTIME), readClock(CLOCK_MONOTONIC)};
}

bool WakeDetector::sample(ClockReading reading) {
  std::optional<ClockReading> last = last_;
  last_ = reading;
  if (!last) return false;
  // Only the boot clock advances during suspend; e.g. boot +65 s against monotonic +5 s gives 60 s
  // slept, which is above a 3 s threshold.
  auto slept = (reading.boot - last->boot) - (reading.monotonic - last->monotonic);
  return slept > threshold_;
}

ClockWakeMonitor::ClockWakeMonitor(ClockWakeOptions options, QObject* parent)
    : QObject(parent),
      clocks_(options.clocks ? std::move(options.clocks) : readClocks),
      detector_(options.threshold) {
  // The baseline reading lets the first timer tick already compare.
  detector_.sample(clocks_());
  timer_.setInterval(options.interval);
  connect(&timer_, &QTimer::timeout, this, [this] { check(); });
  timer_.start();
}

void ClockWakeMonitor::setHandler(std::function<void()> onWake) {
  onWake_ = std::move(onWake);
}

void ClockWakeMonitor::check() {
  if (detector_.sample(clocks_()) && onWake_) onWake_();
}

}  // namespace qorvane::desktop
