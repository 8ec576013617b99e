// YAML reader (into JsonValue) and block-style YAML writer.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace qorvane {

// One YAML document (or JSON text) to a value; failures carry one English text.
// A text without a document gives null.
Result<JsonValue, std::string> parse_yaml(std::string_view text);

// to_json_text of parse_yaml's value, or its failure; written straight from
// the parser's events where the document allows (yaml-json).
Result<std::string, std::string> yaml_to_json_text(std::string_view text);

// Block-style YAML for an object; lines joined by "\n", no final line feed.
std::string emit_yaml(const JsonValue& object, size_t indent);

}  // namespace qorvane
