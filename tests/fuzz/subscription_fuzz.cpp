// Subscription bodies as a server might send them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/subscription_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = qorvane::parse_subscription(body);
  if (parsed.ok() && parsed->nodes.empty()) __builtin_trap();  // an empty success is never returned
  return 0;
}
