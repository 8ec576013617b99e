/*
 * Reading YAML returns a failure message; emitting returns an empty string.
 */
#include "yaml.h"

namespace qorvane {

Result<JsonValue, std::string> parse_yaml(std::string_view) { return fail("YAML reader not built yet"); }
std::string emit_yaml(const JsonValue&, size_t) { return std::string(); }

}  // namespace qorvane
