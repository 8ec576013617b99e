/*
 * Decodes base64 in two passes: decode_base64_text drops white space, maps the URL-safe letters
 * onto the standard ones and pads to a multiple of four, then decode_strict turns each group of
 * four through a 256-entry table and rejects anything not canonical.
 */
#include "model/base64.h"

#include <array>
#include <cstdint>

#include "base/unicode.h"

namespace qorvane {
namespace {

constexpr uint8_t kInvalid = 0xFF;
// Both markers are 64 or above, so an OR of four table values below 64 means all four are ordinary
// digits.
constexpr uint8_t kPad = 0xFE;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
  t['='] = kPad;
  return t;
}
constexpr auto kTable = make_table();

// Strict decode of a text whose length is a multiple of 4.
std::optional<std::string> decode_strict(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 4 * 3);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n; i += 4) {
    uint8_t a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]], d = kTable[p[i + 3]];
    if ((a | b | c | d) < 64) {
      // Four 6-bit values fill 24 bits, split into three bytes from the top.
      uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
      out.push_back(static_cast<char>(v >> 16));
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
      out.push_back(static_cast<char>(v & 0xFF));
      continue;
    }
    // Only the last quantum may hold padding: "xx==" or "xxx=".
    if (i + 4 != n || a >= 64 || b >= 64) return std::nullopt;
    if (c == kPad && d == kPad) {
      // With one data byte the low 4 bits of b are unused and must be zero; for "TQ==", a is 19
      // and b is 16, giving 19*4 + 1 = 77.
      if ((b & 0x0F) != 0) return std::nullopt;
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    } else if (c < 64 && d == kPad) {
      // With two data bytes the low 2 bits of c are unused and must be zero.
      if ((c & 0x03) != 0) return std::nullopt;
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      out.push_back(static_cast<char>(((b & 0x0F) << 4) | (c >> 2)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_base64_text(std::string_view text) {
  std::string clean;
  clean.reserve(text.size() + 3);
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      // ASCII space and the controls tab through carriage return are skipped.
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) continue;
      clean.push_back(c == '-' ? '+' : c == '_' ? '/' : static_cast<char>(c));
      continue;
    }
    size_t len = unicode_space_at(text, pos);
    // Any other non-ASCII character is outside the alphabet.
    if (len == 0) return std::nullopt;
    pos += len;
  }
  while (clean.size() % 4 != 0) clean.push_back('=');
  // A cleaned length of 1 modulo 4 gets three pad signs and then fails, because its last group's
  // second character is padding.
  return decode_strict(clean);
}

}  // namespace qorvane
