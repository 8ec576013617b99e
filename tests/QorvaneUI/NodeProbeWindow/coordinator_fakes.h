// A scripted backend, a manual job queue and a manual timer for the node
// probe coordinator: every step of a test happens when the test says.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QorvaneUI/NodeProbeWindow/NodeProbeCoordinator.h"
#include "probe_test_util.h"

namespace qorvane::ui::testing {

// Answers each run with the next scripted answer ("{}" when none is left);
// the fingerprint is whatever the test sets, and a run may change it.
class ScriptedBackend : public NodeProbeBackend {
 public:
  struct Answer {
    ProbeRunResult result = JsonValue::object();
    std::string fingerprintAfter;  // set as the fingerprint once the run is done, when not empty
  };
  std::deque<Answer> answers;
  std::vector<std::vector<std::string>> calls;
  std::string stamp = "A";
  bool stopped = false;

  void answer(const std::string& text, std::string fingerprintAfter = {}) {
    answers.push_back({json(text), std::move(fingerprintAfter)});
  }
  void fail(const std::string& message) { answers.push_back({fail_(message), {}}); }

  ProbeRunResult run(const std::vector<std::string>& arguments) override {
    calls.push_back(arguments);
    if (answers.empty()) return JsonValue::object();
    Answer next = std::move(answers.front());
    answers.pop_front();
    if (!next.fingerprintAfter.empty()) stamp = next.fingerprintAfter;
    return std::move(next.result);
  }
  std::string fingerprint() override { return stamp; }
  void stop() override { stopped = true; }

 private:
  static ProbeRunResult fail_(const std::string& message) {
    return qorvane::fail(RoutingError{message});
  }
};

// Jobs wait until the test runs them; their posts wait until it delivers them.
class ManualJobs {
 public:
  ProbeJobStarter starter() {
    return [this](std::shared_ptr<NodeProbeCoordinator> owner, ProbeWork work) {
      pending_.push_back({std::move(owner), std::move(work)});
    };
  }
  size_t pending() const { return pending_.size(); }
  size_t posted() const { return posted_.size(); }
  // Runs the oldest job's work (as on its thread); its posts are kept.
  void runNext() {
    Job job = std::move(pending_.front());
    pending_.pop_front();
    job.work([&](ProbeStep step) { posted_.push_back({job.owner, std::move(step)}); });
  }
  // Runs the kept posts (as on the GUI thread), in order.
  void deliver() {
    while (!posted_.empty()) {
      auto [owner, step] = std::move(posted_.front());
      posted_.pop_front();
      step(*owner);
    }
  }
  // Runs the first n kept posts.
  void deliver(size_t n) {
    for (; n > 0 && !posted_.empty(); --n) {
      auto [owner, step] = std::move(posted_.front());
      posted_.pop_front();
      step(*owner);
    }
  }
  // Runs every job, also those the delivered steps start, to the end.
  void settle() {
    // A round that keeps restarting itself would never settle.
    for (int rounds = 0; !pending_.empty() || !posted_.empty(); ++rounds) {
      if (rounds == 1000) {
        ADD_FAILURE() << "the jobs did not settle";
        return;
      }
      while (!pending_.empty()) runNext();
      deliver();
    }
  }
  void clear() {
    pending_.clear();
    posted_.clear();
  }

 private:
  struct Job {
    std::shared_ptr<NodeProbeCoordinator> owner;
    ProbeWork work;
  };
  std::deque<Job> pending_;
  std::deque<std::pair<std::shared_ptr<NodeProbeCoordinator>, ProbeStep>> posted_;
};

// A timer that ticks when the test says.
class ManualTimer {
 public:
  struct State {
    std::chrono::milliseconds interval{0};
    std::function<void()> tick;
    bool alive = false;
  };
  RepeatingTimerFactory factory() {
    return [state = state_](std::chrono::milliseconds interval, std::function<void()> tick) {
      state->interval = interval;
      state->tick = std::move(tick);
      state->alive = true;
      return std::make_unique<Handle>(state);
    };
  }
  bool alive() const { return state_->alive; }
  std::chrono::milliseconds interval() const { return state_->interval; }
  void fire() {
    if (state_->alive) state_->tick();
  }
  // The tick as the timer holds it, also after the timer is gone.
  std::function<void()> tick() const { return state_->tick; }

 private:
  struct Handle : RepeatingTimer {
    explicit Handle(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Handle() override { state->alive = false; }
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qorvane::ui::testing
