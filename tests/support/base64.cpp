/*
 * Encodes bytes as base64 three at a time, each group of 24 bits giving four digits of 6 bits; a
 * tail of one or two bytes gives two or three digits, padded with "=" only in the standard
 * alphabet.
 */
#include "support/base64.h"

namespace qorvane::testing {

std::string encode_base64(std::string_view bytes, Base64Alphabet alphabet) {
  const bool url_safe = alphabet == Base64Alphabet::url_safe;
  const char* digits = url_safe
                           ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                           : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The padded length, exact for the standard alphabet and an upper bound for the url-safe one.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // For "Man" v is 0x4D616E, whose four 6-bit groups 19, 22, 5, 46 give "TWFu".
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    if (rest == 2) out += digits[(v >> 6) & 63];
    // A single trailing "M" gives digits 19 and 16, so "TQ==" in the standard alphabet and "TQ" in
    // the url-safe one.
    if (!url_safe) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

}  // namespace qorvane::testing
