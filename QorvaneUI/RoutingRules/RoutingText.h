// Text helpers shared by the routing code: the two kinds of trimming the
// rules use, and errors made from message pairs.
#pragma once

#include <string>
#include <string_view>

#include "QorvaneUI/RoutingRules/RoutingModel.h"
#include "base/text.h"

namespace qorvane::ui {

// U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isLineBreak(char32_t cp);

// Trims spaces and tabs (Unicode space separators and U+0009) but no line
// breaks from both ends.
std::string_view trimBlanks(std::string_view text);

// The pair's text in the current language.
std::string pick(const TextPair& message);

// The error carrying the pair's text in the current language.
RoutingError routingError(const TextPair& message);

}  // namespace qorvane::ui
