/*
 * Tests the job helpers. startJob runs work on a worker thread, which posts steps through a
 * JobLink; each step runs for the owner on the GUI thread, followed by a finished callback. runJob
 * computes one value off the GUI thread and delivers it there. Each test builds its own
 * QCoreApplication and drives its event loop with runLoop or settle. Owner records where calls and
 * its destruction happen, and Latch lets a worker and the test wait on each other.
 */
#include "QorvaneUI/Shell/Jobs.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;

// An owner that notes what reaches it and on which thread it dies.
struct Owner {
  // seen and seenOnGui grow together: entry i tells whether note i ran on the application's
  // thread.
  std::vector<std::string> seen;
  std::vector<bool> seenOnGui;
  // These point into the test's counters; null leaves that fact unrecorded.
  std::atomic<bool>* diedOnGui = nullptr;
  std::atomic<int>* deaths = nullptr;
  ~Owner() {
    // Reads the application's thread, so an Owner with this set must die while the application
    // still exists.
    if (diedOnGui) *diedOnGui = QThread::currentThread() == QCoreApplication::instance()->thread();
    if (deaths) ++*deaths;
  }
  void note(std::string what) {
    seen.push_back(std::move(what));
    seenOnGui.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
  }
};

// A one-shot latch between a job and the test.
class Latch {
 public:
  // Setting the flag under the lock before notifying means a waiter that arrives later still sees
  // it.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers an open that happened before waiting and spurious wakeups. false means
    // the limit ran out.
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Jobs : public ::testing::Test {
 protected:
  // QCoreApplication keeps references to argc and argv. They are therefore members declared before
  // app_, built before it and destroyed after it.
  int argc_ = 1;
  char name_[8] = "jobs";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_ = std::make_unique<QCoreApplication>(argc_, argv_);

  // Runs the event loop until quit() or the limit (a failure then).
  void runLoop(std::chrono::milliseconds limit = 5s) {
    bool expired = false;
    // If the limit passes first, this quits the loop and the flag marks the failure.
    QTimer::singleShot(limit, [&] {
      expired = true;
      app_->quit();
    });
    app_->exec();
    EXPECT_FALSE(expired) << "the event loop ran into its limit";
  }

  // Handles events until done() holds; false after the limit.
  bool settle(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // Handles pending events for up to 10 ms per pass, then checks done again.
      app_->processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
  }
};

TEST_F(Jobs, StepsInOrderOnTheGuiThreadThenTheEnd) {
  std::atomic<bool> diedOnGui{false};
  std::atomic<int> deaths{0};
  auto owner = std::make_shared<Owner>();
  owner->diedOnGui = &diedOnGui;
  owner->deaths = &deaths;
  std::weak_ptr<Owner> watch = owner;
  std::atomic<bool> workerOffGui{false};
  std::vector<std::string> seen;
  std::vector<bool> onGui;
  ASSERT_TRUE(startJob(
      owner,
      [&workerOffGui](const JobLink<Owner>& link) {
        workerOffGui = QThread::currentThread() != QCoreApplication::instance()->thread();
        for (int i = 0; i < 50; ++i)
          link.post([i](Owner& o) { o.note("step " + std::to_string(i)); });
      },
      [&, this](Owner& o) {
        o.note("finished");
        seen = o.seen;
        onGui = o.seenOnGui;
        app_->quit();
      }));
  owner.reset();  // the job alone keeps it now
  // The job's own reference keeps the owner alive.
  EXPECT_FALSE(watch.expired());
  runLoop();
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) expected.push_back("step " + std::to_string(i));
  expected.push_back("finished");
  EXPECT_EQ(seen, expected);
  // There are 51 entries, 50 steps and the finished call, all on the GUI thread.
  EXPECT_EQ(onGui, std::vector<bool>(51, true));
  EXPECT_TRUE(workerOffGui.load());
  // There is exactly one destruction, on the GUI thread, after the job let go.
  EXPECT_EQ(deaths.load(), 1);
  EXPECT_TRUE(diedOnGui.load()) << "the owner was released off the GUI thread";
}

TEST_F(Jobs, OneResultJob) {
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> watch = owner;
  std::vector<std::string> seen;
  std::vector<bool> onGui;
  ASSERT_TRUE(runJob(
      owner, [] { return std::string("computed off the GUI thread"); },
      [&, this](Owner& o, std::string value) {
        o.note(std::move(value));
        seen = o.seen;
        onGui = o.seenOnGui;
        app_->quit();
      }));
  owner.reset();
  runLoop();
  EXPECT_EQ(seen, std::vector<std::string>{"computed off the GUI thread"});
  EXPECT_EQ(onGui, std::vector<bool>{true});
  // The job may drop its owner reference after delivering, so events are handled until the owner
  // is gone.
  EXPECT_TRUE(settle([&] { return watch.expired(); })) << "the job kept its owner";
}

TEST_F(Jobs, ALongJobHoldsBackNoOther) {
  Latch release;
  auto owner = std::make_shared<Owner>();
  std::vector<std::string> order;
  // The long job waits until the short one has delivered on the GUI thread.
  ASSERT_TRUE(runJob(
      owner, [&release] { return release.wait(); },
      [&, this](Owner&, bool released) {
        order.push_back(released ? "long" : "long, never released");
        app_->quit();
      }));
  // Both jobs share one owner. If the second waited for the first, the long job would time out
  // after five seconds and the order would show it unreleased.
  ASSERT_TRUE(runJob(
      owner, [] { return 1; },
      [&](Owner&, int) {
        order.push_back("short");
        release.open();
      }));
  runLoop();
  EXPECT_EQ(order, (std::vector<std::string>{"short", "long"}));
}

// A throwing work function still reaches the finished callback.
TEST_F(Jobs, FinishedRunsWhenWorkThrows) {
  auto owner = std::make_shared<Owner>();
  bool finished = false;
  ASSERT_TRUE(startJob(
      owner, [](const JobLink<Owner>&) { throw std::runtime_error("failed"); },
      [&, this](Owner&) {
        finished = true;
        app_->quit();
      }));
  runLoop();
  EXPECT_TRUE(finished);
}

TEST_F(Jobs, QuittingNeverWaitsForAJob) {
  std::atomic<int> deaths{0};
  std::atomic<int> stepsRun{0};
  Latch started, release, posted;
  std::atomic<bool> postAccepted{true};
  auto owner = std::make_shared<Owner>();
  owner->deaths = &deaths;
  ASSERT_TRUE(startJob(
      owner,
      [&](const JobLink<Owner>& link) {
        // Tells the test that the worker is running before the application is torn down.
        started.open();
        release.wait(10s);
        postAccepted = link.post([&stepsRun](Owner&) { ++stepsRun; });
        posted.open();
      },
      [&stepsRun](Owner&) { ++stepsRun; }));
  owner.reset();
  ASSERT_TRUE(started.wait());
  // The application goes away while the job still runs.
  auto quitAt = std::chrono::steady_clock::now();
  // The quit is queued, so exec returns as soon as the loop starts.
  QTimer::singleShot(0, app_.get(), &QCoreApplication::quit);
  app_->exec();
  app_.reset();
  // Quitting and destroying the application must not wait for the blocked worker.
  EXPECT_LT(std::chrono::steady_clock::now() - quitAt, 1s);
  release.open();
  ASSERT_TRUE(posted.wait());
  std::this_thread::sleep_for(50ms);  // let the job's end go by
  // Once the application is gone, post refuses, and neither the step nor the finished callback
  // runs.
  EXPECT_FALSE(postAccepted.load());
  EXPECT_EQ(stepsRun.load(), 0);
  // Kept rather than destroyed on the worker after the application is gone.
  EXPECT_EQ(deaths.load(), 0);
}

// Without a QCoreApplication, runJob refuses, never runs the work and keeps no reference to the
// owner.
TEST(JobsWithoutApplication, DoesNotStart) {
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> watch = owner;
  bool ran = false;
  EXPECT_FALSE(runJob(
      owner, [&ran] { return ran = true; }, [](Owner&, bool) {}));
  owner.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qorvane::ui
