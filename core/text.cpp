/*
 * Picks the zh or en half of a TextPair by QORVANE_LANG, fills "{}" holes in order, and checks
 * that bytes are well-formed UTF-8.
 */
#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qorvane {

std::string pick_text(const TextPair& pair) {
  const char* lang = std::getenv("QORVANE_LANG");
  // Only the exact value "en" selects en; an unset variable or a value like "en_US" gives zh.
  if (lang != nullptr && std::strcmp(lang, "en") == 0) return pair.en;
  return pair.zh;
}

std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto next = args.begin();
  size_t pos = 0;
  while (pos < pattern.size()) {
    size_t hole = pattern.find("{}", pos);
    // Holes past the last argument stay verbatim and extra arguments are ignored: "{} of {}" with
    // {"3"} gives "3 of {}".
    if (hole == std::string_view::npos || next == args.end()) {
      out.append(pattern.substr(pos));
      break;
    }
    out.append(pattern.substr(pos, hole - pos));
    out.append(*next++);
    pos = hole + 2;
  }
  return out;
}

TextPair format_text(const TextPair& pair, std::initializer_list<std::string_view> args) {
  return TextPair{format_text(pair.zh, args), format_text(pair.en, args)};
}

// Rejects stray continuation bytes, lead bytes F8 to FF, truncated sequences, overlong forms,
// surrogates and code points past 0x10FFFF; C0 80 decodes to 0, below min 0x80, so it fails.
bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      // Skip plain ASCII eight bytes at a time.
      while (i + 8 <= n) {
        uint64_t block;
        std::memcpy(&block, s + i, 8);
        // memcpy avoids an unaligned load; the mask tests the high bit of all eight bytes at once.
        if (block & 0x8080808080808080ull) break;
        i += 8;
      }
      continue;
    }
    size_t len;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace qorvane
