// Pasted node text, parsed leniently and strictly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lenient = qorvane::parse_node_text(text, false);
  auto strict = qorvane::parse_node_text(text, true);
  // A node that passes the strict parse also passes the lenient one.
  if (strict.ok() && (!lenient.ok() || !(*lenient == *strict))) __builtin_trap();
  return 0;
}
