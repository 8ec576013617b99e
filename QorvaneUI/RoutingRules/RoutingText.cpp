#include "QorvaneUI/RoutingRules/RoutingText.h"

#include "QorvaneUI/Shell/AppLanguage.h"
#include "base/unicode.h"

namespace qorvane::ui {

bool isLineBreak(char32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

namespace {

bool isBlank(char32_t cp) {
  return is_unicode_space(cp) && !isLineBreak(cp);
}

}  // namespace

std::string_view trimBlanks(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!isBlank(next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    size_t next = start;
    if (!isBlank(next_code_point(text, next)) || next != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string pick(const TextPair& message) {
  return L(message.zh, message.en);
}

RoutingError routingError(const TextPair& message) {
  return RoutingError{pick(message)};
}

}  // namespace qorvane::ui
