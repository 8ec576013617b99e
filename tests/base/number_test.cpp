/*
 * Checks parse_int64 and parse_int32 against tables of text and expected optional results,
 * covering sign, leading zeros, range edges and refused syntax.
 */
#include "base/number.h"

#include <gtest/gtest.h>

namespace qorvane {
namespace {

TEST(Number, ParseInt64) {
  // An optional sign, leading zeros and decimal digits only are accepted; whitespace, fractions
  // and hex give nullopt, as does any value outside the 64-bit range.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"+12", 12},
      {"-12", -12},
      {"0009", 9},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_int64(text), expected) << text;
}

TEST(Number, ParseInt32) {
  // The syntax is parse_int64's; this is the 32-bit range.
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"+7", 7},
      {"-5", -5},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"12a", std::nullopt},
  };
  // "99999999999999999999" overflows even 64 bits and still gives nullopt.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_int32(text), expected) << text;
}

}  // namespace
}  // namespace qorvane
