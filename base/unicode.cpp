/*
 * UTF-8 helpers built as free functions with no shared state. next_code_point is the one lenient
 * decoder: to_valid_utf8 repairs text with it, and unicode_space_at and blank_at use it to measure
 * white space. trim_code_points drives both trims with one of those width functions. is_valid_utf8
 * decodes on its own and only answers yes or no.
 */
#include "base/unicode.h"

#include <cstdint>
#include <cstring>

namespace qorvane {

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
        // Any byte with its high bit set stops the skip, and the outer loop handles that byte at
        // i.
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
    // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80, so it fails. ED A0 80
    // decodes to 0xD800, a surrogate, and fails too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool is_unicode_space(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  if (cp == 0x85 || cp == 0xA0 || cp == 0x1680) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

size_t code_point_count(std::string_view text) {
  size_t count = 0;
  // Counts every byte that is not a continuation byte: "é" (C3 A9) counts 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::string_view last_code_points(std::string_view text, size_t count) {
  size_t pos = text.size();
  // Walks back until count lead bytes are passed, leaving pos on the first byte of the earliest
  // one kept.
  while (pos > 0 && count > 0) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) --count;
  }
  return text.substr(pos);
}

char32_t next_code_point(std::string_view text, size_t& pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // pos must be below text.size(); nothing here checks it.
  unsigned char c = s[pos++];
  if (c < 0x80) return c;
  size_t need;
  char32_t cp;
  // lo and hi narrow only the first continuation byte. E0 needs A0..BF (no overlong form), ED
  // needs 80..9F (no surrogate), F0 needs 90..BF and F4 needs 80..8F (nothing above U+10FFFF). C0,
  // C1, F5 and up, or a stray continuation byte, give U+FFFD after one byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0xFFFD;
  }
  for (size_t k = 0; k < need; ++k) {
    // On a bad byte pos stays on it, so the next call starts there: E2 82 41 gives U+FFFD past E2
    // 82, then 'A'.
    if (pos >= n || s[pos] < lo || s[pos] > hi) return 0xFFFD;
    cp = (cp << 6) | (s[pos] & 0x3F);
    ++pos;
    lo = 0x80, hi = 0xBF;
  }
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    // Copy ASCII runs directly; they dominate subscription bodies.
    size_t run = pos;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.data() + pos, run - pos);
    pos = run;
    if (pos >= bytes.size()) break;
    size_t start = pos;
    char32_t cp = next_code_point(bytes, pos);
    // A U+FFFD that really was the three bytes EF BF BD is copied from the source. Any other
    // U+FFFD stands for a broken subpart, which becomes one EF BF BD however many bytes it
    // covered.
    if (cp == 0xFFFD && !(pos - start == 3 && bytes.compare(start, 3, "\xEF\xBF\xBD") == 0))
      out.append("\xEF\xBF\xBD");
    else
      out.append(bytes.data() + start, pos - start);
  }
  return out;
}

size_t unicode_space_at(std::string_view text, size_t pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return (c == 0x20 || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  // Only these lead bytes begin a listed non-ASCII space: C2 for U+0085 and U+00A0, E1 for U+1680,
  // E2 for U+2000..U+205F, E3 for U+3000. Other lead bytes skip decoding.
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  size_t next = pos;
  char32_t cp = next_code_point(text, next);
  return is_unicode_space(cp) ? next - pos : 0;
}

namespace {

// Trims from both ends the code points for which width_at(text, pos) gives
// their byte length (0: not trimmed).
std::string_view trim_code_points(std::string_view text,
                                  size_t (*width_at)(std::string_view, size_t)) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = width_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most 3 bytes).
    size_t start = end - 1;
    // A code point has at most four bytes, so at most three continuation bytes are stepped over,
    // and never into the part already trimmed in front.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    size_t len = width_at(text, start);
    // The space found must end exactly at end. If stray continuation bytes make it end elsewhere,
    // trimming stops there.
    if (len == 0 || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

size_t blank_at(std::string_view text, size_t pos) {
  size_t next = pos;
  char32_t cp = next_code_point(text, next);
  // Line breaks, including U+000B and U+000C, are not blanks, so trim_blanks keeps them at either
  // end.
  return is_unicode_space(cp) && !is_line_break(cp) ? next - pos : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  return trim_code_points(text, unicode_space_at);
}

bool is_line_break(char32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

std::string_view trim_blanks(std::string_view text) {
  return trim_code_points(text, blank_at);
}

std::string remove_unicode_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = unicode_space_at(text, pos);
    if (len != 0) {
      pos += len;
      continue;
    }
    // Continuation bytes never start with C2, E1, E2 or E3, so the bytes of any other code point
    // are copied one by one, whole.
    out.push_back(text[pos++]);
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of 0x80 and above are left as they are, so UTF-8 sequences pass through unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_equal_caseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace qorvane
