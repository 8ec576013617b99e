// YAML reader (into JsonValue) and block-style YAML writer.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace qorvane {

// What alias copies have cost so far: the values copied and the bytes those
// copies take once written out (escapes, indentation and punctuation
// counted). One budget may be shared by several documents, such as the
// vmess bodies of one subscription; past either limit a read fails with
// "too many alias expansions".
struct AliasBudget {
#ifdef QORVANE_FUZZ_BUILD
  // The fuzz targets read, write and compare every value several times,
  // each allocation under instrumentation: a full budget's copies took
  // seconds there. The same limits, smaller, keep an input that fits them
  // far from the targets' time limit.
  static constexpr size_t kValueLimit = 5'000;
  static constexpr size_t kWrittenByteLimit = size_t{256} << 10;
#else
  static constexpr size_t kValueLimit = 1'000'000;
  static constexpr size_t kWrittenByteLimit = size_t{64} << 20;
#endif
  size_t values = 0;
  size_t written_bytes = 0;
};

// One YAML document (or JSON text) to a value; failures carry one English text.
// A text without a document gives null. Without a budget the document has
// one of its own.
Result<JsonValue, std::string> parse_yaml(std::string_view text);
Result<JsonValue, std::string> parse_yaml(std::string_view text, AliasBudget& budget);

// to_json_text of parse_yaml's value, or its failure; written straight from
// the parser's events where the document allows (yaml-json).
Result<std::string, std::string> yaml_to_json_text(std::string_view text);

// Block-style YAML for an object; lines joined by "\n", no final line feed.
std::string emit_yaml(const JsonValue& object, size_t indent);
// emit_yaml's text appended to out, so a large text is built in one string.
void append_yaml(std::string& out, const JsonValue& object, size_t indent);

}  // namespace qorvane
