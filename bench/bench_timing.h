// The benchmarks' timing helpers: milliseconds of a steady-clock span and the
// median of a set of timings.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace qorvane::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The middle value (the upper one of an even count); v must not be empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace qorvane::bench
