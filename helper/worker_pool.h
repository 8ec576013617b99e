// The small worker pool of the node tests: at most three threads take items
// in turn and the results come back in input order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace qorvane {

// More would crowd the user's network and the core's delay tests.
inline constexpr size_t kMaxPoolWorkers = 3;

// job(item) for every item, on min(max(n, 1), 3) threads scoped to this call.
// No lock is held while a job runs. An exception from a job stops its worker
// and is rethrown here once every worker has ended.
template <class Item, class Job>
auto map_in_pool(const std::vector<Item>& items, const Job& job)
    -> std::vector<std::invoke_result_t<const Job&, const Item&>> {
  using Output = std::invoke_result_t<const Job&, const Item&>;
  const size_t n = items.size();
  std::atomic<size_t> next{0};
  // Each slot is written by the one worker that took its index.
  std::vector<std::optional<Output>> slots(n);
  std::mutex fault_mutex;
  std::exception_ptr fault;

  auto worker = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        slots[i].emplace(job(items[i]));
      } catch (...) {
        std::lock_guard<std::mutex> lock(fault_mutex);
        if (!fault) fault = std::current_exception();
        return;
      }
    }
  };

  std::vector<std::thread> threads;
  const size_t count = std::min(std::max<size_t>(n, 1), kMaxPoolWorkers);
  for (size_t t = 0; t < count; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // the workers that did start take every item
    }
  }
  if (threads.empty()) worker();
  for (std::thread& thread : threads) thread.join();
  if (fault) std::rethrow_exception(fault);

  std::vector<Output> results;
  results.reserve(n);
  for (std::optional<Output>& slot : slots) results.push_back(std::move(*slot));
  return results;
}

}  // namespace qorvane
