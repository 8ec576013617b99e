// The main program's reading of the UI module's two state documents: what it
// relies on when a document is short, malformed or of other types.
#include "app/bridge.h"

#include <gtest/gtest.h>

namespace qorvane::app {
namespace {

JsonValue document(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? *parsed : JsonValue();
}

TEST(BridgeReading, ProbesStateRules) {
  struct Case {
    std::string text;
    ProbesState expected;
  };
  ProbeRow full{"HK", "HK 01", "good", "Available", "1.00 MB/s", 42};
  ProbeRow empty{};
  ProbeRow negative = empty;
  negative.delay = -5;
  ProbeRow huge = empty;
  huge.delay = INT64_MAX;
  const Case cases[] = {
      {"[]", {}},
      {"null", {}},
      {R"({"rows":{},"interval_minutes":7})", {{}, 7}},
      {R"({"rows":[{"name":"HK","title":"HK 01","indicator":"good",)"
       R"("indicator_title":"Available","speed":"1.00 MB/s","delay":42}],)"
       R"("interval_minutes":3,"checking":true,"downloading":true,"chain_enabled":true})",
       {{full}, 3, true, true, true}},
      // Not an object, texts of another type, a fractional or a too large delay.
      {R"({"rows":[1,{"name":5,"title":null,"delay":12.0},{"delay":1e30}]})",
       {{empty, empty, empty}}},
      {R"({"rows":[{"delay":-5},{"delay":9223372036854775807}]})", {{negative, huge}}},
      // Flags only when exactly true; the interval only as an integer.
      {R"({"checking":1,"downloading":"true","chain_enabled":null,"interval_minutes":2.5})", {}},
      {R"({"interval_minutes":-1})", {{}, -1}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_probes_state(document(c.text)), c.expected) << c.text;
}

TEST(BridgeReading, UpgradesStateRules) {
  struct Case {
    std::string text;
    UpgradesState expected;
  };
  const Case cases[] = {
      {R"({"has_updates":true,"app_version":"1.4.0"})", {true, "1.4.0"}},
      {R"({"has_updates":false})", {}},
      {R"({"has_updates":1,"app_version":140})", {}},
      {R"(["has_updates"])", {}},
      {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_upgrades_state(document(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace qorvane::app
