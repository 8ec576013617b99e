// Worker threads of the main program: each action or timer that blocks
// starts one detached thread, which hands its one result to a completion
// handler on the GUI thread (through the Qt event loop) and ends. Nothing
// waits for a worker; a result that arrives after the application object is
// gone is dropped.
#pragma once

#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace qorvane::app {

// Runs task on the GUI thread soon; dropped when there is no application object.
void post_to_gui_thread(std::function<void()> task);

// Starts thread_body on a new detached thread; runs it here when no thread
// can be started, so its handler still comes.
void start_worker_thread(std::function<void()> thread_body);

// work on a worker thread; nothing is posted.
template <typename Work>
void start_worker(Work work) {
  start_worker_thread(std::move(work));
}

// work on a worker thread, then done with its result on the GUI thread.
template <typename Work, typename Done>
void start_worker(Work work, Done done) {
  start_worker_thread([work = std::move(work), done = std::move(done)]() mutable {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
      work();
      post_to_gui_thread(std::move(done));
    } else {
      post_to_gui_thread(
          [done = std::move(done), result = work()]() mutable { done(std::move(result)); });
    }
  });
}

// work gives an optional record; done runs on the GUI thread only when it has one.
template <typename Work, typename Done>
void start_optional_worker(Work work, Done done) {
  start_worker_thread([work = std::move(work), done = std::move(done)]() mutable {
    if (auto result = work())
      post_to_gui_thread([done = std::move(done), value = std::move(*result)]() mutable {
        done(std::move(value));
      });
  });
}

}  // namespace qorvane::app
