// System wake: on Linux a jump of the boot-time clock, which counts the time
// spent suspended, against the monotonic clock, which does not (the stand-in
// for the workspace's did-wake notification).
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

namespace qorvane::desktop {

struct ClockReading {
  std::chrono::nanoseconds boot{0};       // CLOCK_BOOTTIME
  std::chrono::nanoseconds monotonic{0};  // CLOCK_MONOTONIC
};

ClockReading readClocks();

// Tells a wake from successive readings: between two of them the boot-time
// clock ran ahead of the monotonic clock by more than the threshold.
class WakeDetector {
 public:
  explicit WakeDetector(std::chrono::nanoseconds threshold) : threshold_(threshold) {}
  // True when the system slept since the previous reading (never for the first).
  bool sample(ClockReading reading);

 private:
  std::chrono::nanoseconds threshold_;
  std::optional<ClockReading> last_;
};

class WakeMonitor {
 public:
  virtual ~WakeMonitor() = default;
  // Called on the GUI thread after each wake; replaces the handler before.
  virtual void setHandler(std::function<void()> onWake) = 0;
};

struct ClockWakeOptions {
  std::chrono::milliseconds interval{5000};   // how often the clocks are read
  std::chrono::milliseconds threshold{3000};  // sleep shorter than this goes unnoticed
  std::function<ClockReading()> clocks;       // none: readClocks
};

// Reads the clocks on a GUI-thread timer from construction on.
class ClockWakeMonitor : public QObject, public WakeMonitor {
 public:
  explicit ClockWakeMonitor(ClockWakeOptions options = {}, QObject* parent = nullptr);
  void setHandler(std::function<void()> onWake) override;

 private:
  void check();

  std::function<ClockReading()> clocks_;
  WakeDetector detector_;
  QTimer timer_;
  std::function<void()> onWake_;
};

}  // namespace qorvane::desktop
