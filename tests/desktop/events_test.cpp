// Wake and termination signals, delivered on the GUI thread's event loop.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>

#include "desktop/QuitSignals.h"
#include "desktop/WakeMonitor.h"
#include "desktop/testing/RecordingDesktop.h"

namespace qorvane::desktop {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until done() or the limit.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

TEST(WakeDetector, BootClockRunningAheadIsASleep) {
  using std::chrono::seconds;
  WakeDetector detector(3s);
  // boot, monotonic (seconds) and whether a wake is reported.
  const std::tuple<int, int, bool> samples[] = {
      {100, 50, false},                   // first reading
      {105, 55, false},                   // both advanced alike
      {107, 56, false},                   // one second apart: below the threshold
      {200, 60, true},                    // slept about 89 s
      {205, 65, false}, {210, 66, true},  // 4 s more than monotonic
      {213, 66, false},                   // exactly the threshold
  };
  for (const auto& [boot, monotonic, woke] : samples)
    EXPECT_EQ(detector.sample({seconds(boot), seconds(monotonic)}), woke) << boot;
  // The boot-time clock never falls behind the monotonic one (read a moment later).
  ClockReading now = readClocks();
  EXPECT_GE(now.boot + std::chrono::milliseconds(1), now.monotonic);
}

TEST(WakeMonitor, ClockMonitorCallsTheHandlerAfterAJump) {
  std::atomic<int> boot{100};
  ClockWakeMonitor monitor(
      {.interval = 10ms, .threshold = 3000ms, .clocks = [&] {
         return ClockReading{std::chrono::seconds(boot.load()), std::chrono::seconds(10)};
       }});
  int wakes = 0;
  monitor.setHandler([&] { ++wakes; });
  EXPECT_FALSE(spinUntil([&] { return wakes > 0; }, 100ms));
  boot = 200;
  EXPECT_TRUE(spinUntil([&] { return wakes == 1; }));
  EXPECT_FALSE(spinUntil([&] { return wakes > 1; }, 100ms));

  testing::ManualWakeMonitor manual;
  int manualWakes = 0;
  manual.setHandler([&] { ++manualWakes; });
  manual.wake();
  EXPECT_EQ(manualWakes, 1);
}

TEST(QuitSignals, TermIntAndHupReachTheQuitStepOnTheEventLoop) {
  std::vector<int> received;
  {
    QuitSignals quit([&](int signal) { received.push_back(signal); });
    ASSERT_TRUE(quit.installed());
    QuitSignals second([](int) {});
    EXPECT_FALSE(second.installed());
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      ::raise(signal);
      EXPECT_TRUE(spinUntil([&] { return !received.empty() && received.back() == signal; }))
          << signal;
    }
  }
  EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));

  // The handlers before are back once it is gone.
  static std::atomic<int> seen{0};
  struct sigaction mine {
  }, old{};
  mine.sa_handler = [](int) { seen = 1; };
  sigemptyset(&mine.sa_mask);
  ::sigaction(SIGHUP, &mine, &old);
  {
    QuitSignals quit([](int) {});
  }
  ::raise(SIGHUP);
  EXPECT_EQ(seen.load(), 1);
  ::sigaction(SIGHUP, &old, nullptr);
}

}  // namespace
}  // namespace qorvane::desktop
