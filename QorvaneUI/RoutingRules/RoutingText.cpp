#include "QorvaneUI/RoutingRules/RoutingText.h"

#include "QorvaneUI/Shell/AppLanguage.h"
#include "base/unicode.h"

namespace qorvane::ui {

bool isLineBreak(char32_t cp) {
  return is_line_break(cp);
}

std::string_view trimBlanks(std::string_view text) {
  return trim_blanks(text);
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
