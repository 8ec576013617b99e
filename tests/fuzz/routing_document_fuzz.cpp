// parseRoutingDocument on any UTF-8 text. Property: an accepted text renders
// with its own state into a text that parses to an equal state and renders
// identically; the rendered text always runs the core in rule mode.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "QorvaneUI/RoutingRules/RoutingDocument.h"
#include "QorvaneUI/Shell/AppLanguage.h"
#include "base/unicode.h"
#include "tests/fuzz/fuzz_check.h"

// The fuzz tree builds no UI shell (no Qt, no settings): messages in English.
std::string qorvane::ui::L(std::string_view, std::string_view en) {
  return std::string(en);
}

using qorvane::fuzz::broken;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // config.yaml is read as UTF-8; anything else never reaches the parser.
  if (!qorvane::is_valid_utf8(text)) return 0;
  auto document = qorvane::ui::parseRoutingDocument(text);
  if (!document) return 0;
  std::string rendered = document->render(document->state);
  auto again = qorvane::ui::parseRoutingDocument(rendered);
  if (!again) broken("rendered text does not parse", rendered);
  if (!(again->state == document->state)) broken("state changed through rendering", rendered);
  if (again->mode != "rule") broken("rendered mode is not rule", rendered);
  if (again->render(again->state) != rendered) broken("second render differs", rendered);
  return 0;
}
