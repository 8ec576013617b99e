// Decimal numbers in text, parsed strictly (no white space, no other forms).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qorvane {

// An optional "+" or "-" and decimal digits within the signed 64-bit range.
std::optional<int64_t> parse_int64(std::string_view text);

// The same within the signed 32-bit range.
std::optional<int32_t> parse_int32(std::string_view text);

}  // namespace qorvane
