// Jobs: the blocking work of a window or coordinator, each on a thread of its
// own so a long job holds back no other, with its results handed back on the
// GUI thread in the order they were posted. The job keeps its owner alive and
// lets go of it on the GUI thread (widgets must not die on a worker).
// Quitting never waits for a job: once the application object is gone,
// posts are dropped and an owner the job still holds is kept until the
// process ends rather than destroyed on the worker.
//
//   runJob(self, [home] { return runCommand(...); },
//          [](Window& w, RunResult r) { w.show(r); });
//
// Work runs off the GUI thread and must not touch the owner; nothing it
// captures may hold the owner either. Start jobs on the GUI thread, with a
// QCoreApplication (or QApplication) in place.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace qorvane::ui {

namespace jobs_detail {

// Queues step on the GUI thread, after every step this thread queued before.
// False, with the step dropped here, once the application object is gone.
bool postToGui(std::function<void()> step);
// Runs body on a new detached thread; false when there is no application
// object or no thread can be made (body is then dropped on this thread).
bool startThread(std::function<void()> body);
// Keeps an owner that can no longer be released on the GUI thread until the
// process ends.
void abandon(std::shared_ptr<void> owner);

// The job's hold on its owner, ended on the GUI thread by finish().
template <class Owner>
class JobEnd {
 public:
  JobEnd(std::shared_ptr<Owner> owner, std::function<void(Owner&)> finished)
      : owner_(std::move(owner)), finished_(std::move(finished)) {}
  JobEnd(const JobEnd&) = delete;
  JobEnd& operator=(const JobEnd&) = delete;
  ~JobEnd() {
    if (owner_) abandon(std::move(owner_));
  }

  Owner& owner() { return *owner_; }
  // On the GUI thread: the finished step, then the owner is let go here.
  void finish() {
    if (finished_) finished_(*owner_);
    release();
  }
  void release() {
    finished_ = nullptr;
    owner_.reset();
  }

 private:
  std::shared_ptr<Owner> owner_;
  std::function<void(Owner&)> finished_;
};

}  // namespace jobs_detail

// What a job's work posts through; valid only while the work runs.
template <class Owner>
class JobLink {
 public:
  explicit JobLink(jobs_detail::JobEnd<Owner>* end) : end_(end) {}

  // Queues step(owner) on the GUI thread after the job's earlier steps.
  // False once the application object is gone (the step never runs).
  bool post(std::function<void(Owner&)> step) const {
    return jobs_detail::postToGui([end = end_, step = std::move(step)] { step(end->owner()); });
  }

 private:
  jobs_detail::JobEnd<Owner>* end_;
};

// Runs work(link) on a new thread. Its posted steps run on the GUI thread in
// order, then finished(owner) (also when work threw), and then the job lets
// go of owner there. False when the job could not start: nothing runs and
// the owner is let go at once.
// Owner is taken from the first argument alone, so lambdas convert.
template <class Owner>
bool startJob(std::shared_ptr<Owner> owner,
              std::type_identity_t<std::function<void(const JobLink<Owner>&)>> work,
              std::type_identity_t<std::function<void(Owner&)>> finished = nullptr) {
  auto end = std::make_shared<jobs_detail::JobEnd<Owner>>(std::move(owner), std::move(finished));
  bool started = jobs_detail::startThread([end, work = std::move(work)]() mutable {
    try {
      work(JobLink<Owner>(end.get()));
    } catch (...) {
      // A failed job still ends: its owner learns through finished.
    }
    work = nullptr;
    jobs_detail::postToGui([end = std::move(end)] { end->finish(); });
  });
  if (!started) end->release();
  return started;
}

// The common job of one result: compute() on the job's thread, then
// apply(owner, result) on the GUI thread.
template <class Owner, class Compute, class Apply>
bool runJob(std::shared_ptr<Owner> owner, Compute compute, Apply apply) {
  using Value = std::invoke_result_t<Compute&>;
  return startJob<Owner>(std::move(owner), [compute = std::move(compute), apply = std::move(apply)](
                                               const JobLink<Owner>& link) mutable {
    auto value = std::make_shared<Value>(compute());
    link.post([value, apply](Owner& target) mutable { apply(target, std::move(*value)); });
  });
}

}  // namespace qorvane::ui
