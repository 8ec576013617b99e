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

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string pick(const TextPair& message) {
  return L(message.zh, message.en);
}

RoutingError routingError(const TextPair& message) {
  return RoutingError{pick(message)};
}

}  // namespace qorvane::ui
