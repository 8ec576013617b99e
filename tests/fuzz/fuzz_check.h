// What a fuzz target does when its property fails: says which and on what
// (cut to 4000 bytes), then aborts so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qorvane::fuzz {

[[noreturn]] inline void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.substr(0, 4000).c_str());
  std::abort();
}

}  // namespace qorvane::fuzz
