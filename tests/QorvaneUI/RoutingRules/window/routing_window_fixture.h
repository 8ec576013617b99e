// The routing window's tests: a runtime folder with config.yaml, a store over
// it whose core check can be held or fail, a scripted alert presenter, a
// scripted URL test, and the window made over them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "QorvaneUI/RoutingRules/RoutingWindowController.h"
#include "QorvaneUI/RoutingRules/routing_window_config.h"
#include "QorvaneUI/gui_test_util.h"
#include "desktop/testing/RecordingDesktop.h"
#include "support/temp_dir.h"

namespace qorvane::ui {

using testing::kWindowConfig;

class RoutingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { dir.write("config.yaml", kWindowConfig); }

  std::shared_ptr<RoutingStore> store() {
    return std::make_shared<RoutingStore>(
        dir.path(),
        [this](const std::string&) -> RoutingResult<void> {
          std::unique_lock lock(mutex_);
          checking_ = true;
          changed_.notify_all();
          changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !holdCheck; });
          if (!checkError.empty()) return fail(RoutingError{checkError});
          return {};
        },
        [](const std::string&, const RoutingState&) -> RoutingResult<void> { return {}; },
        [this] { return running.load(); });
  }

  RoutingWindowController::Services services() {
    RoutingWindowController::Services s;
    s.alerts = alerts;
    s.coreRunning = [this] { return running.load(); };
    s.routeTest = [this](const TypedUrl& url) {
      std::lock_guard lock(mutex_);
      tests.push_back(url);
      RouteTestResult result = answer;
      result.url = url;
      return result;
    };
    return s;
  }

  // The window over the folder; its saves are recorded in `saving`.
  std::shared_ptr<RoutingWindowController> open() {
    auto made = RoutingWindowController::create(store(), services());
    EXPECT_TRUE(made.ok()) << made.error().message;
    if (!made) return nullptr;
    (*made)->onSaving = [this](bool on) { saving.push_back(on); };
    return *made;
  }

  bool checkStarted() {
    std::lock_guard lock(mutex_);
    return checking_;
  }
  void releaseCheck() {
    std::lock_guard lock(mutex_);
    holdCheck = false;
    changed_.notify_all();
  }

  qorvane::testing::TempDir dir;
  std::shared_ptr<desktop::testing::ScriptedAlertPresenter> alerts =
      std::make_shared<desktop::testing::ScriptedAlertPresenter>();
  std::atomic<bool> running{true};
  bool holdCheck = false;  // under mutex_ once a save runs
  std::string checkError;  // set before a save starts
  RouteTestResult answer;  // set before a test starts
  std::vector<TypedUrl> tests;
  std::vector<bool> saving;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool checking_ = false;
};

}  // namespace qorvane::ui
