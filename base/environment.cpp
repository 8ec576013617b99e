/*
 * Reads environment variables as UTF-8 strings. environment_setting builds on environment_value
 * and uses the fallback when the value is empty.
 */
#include "base/environment.h"

#include <cstdlib>

#include "base/unicode.h"

namespace qorvane {

std::optional<std::string> environment_value(const char* variable) {
  const char* value = std::getenv(variable);
  // A value that is not valid UTF-8 counts as unset, so callers never see those bytes.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string environment_setting(const char* variable, const char* fallback) {
  std::optional<std::string> value = environment_value(variable);
  if (!value || value->empty()) return fallback;
  return std::move(*value);
}

}  // namespace qorvane
