/*
 * Thin wrappers: line breaks and blank trimming from the base Unicode helpers, and message pairs
 * turned into the current language's text and errors.
 */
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

std::string pick(const TextPair& message) {
  return L(message.zh, message.en);
}

RoutingError routingError(const TextPair& message) {
  return RoutingError{pick(message)};
}

}  // namespace qorvane::ui
