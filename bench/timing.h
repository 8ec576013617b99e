// What the benchmarks measure with: this process's processor time and medians.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace qorvane::bench {

// User and system time of one accounting.
inline double cpu_seconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of this process so far; children do not count.
inline double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace qorvane::bench
