/*
 * Builds the magnitude in unsigned 64 bits and checks for overflow before each digit; the 32-bit
 * parser narrows the 64-bit result.
 */
#include "base/number.h"

namespace qorvane {

std::optional<int64_t> parse_int64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // For example, 922337203685477580 followed by 8 is rejected when positive, because (limit - 8)
    // / 10 = 922337203685477579.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // 2^63 has no positive int64, so it maps straight to INT64_MIN.
  if (negative) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

std::optional<int32_t> parse_int32(std::string_view text) {
  std::optional<int64_t> value = parse_int64(text);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*value);
}

}  // namespace qorvane
