#include "helper/settings.h"

#include <cstdlib>

#include "base/unicode.h"

namespace qorvane {

std::string environment_setting(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return fallback;
  return value;
}

std::string latency_test_url() {
  return environment_setting("QORVANE_LATENCY_TEST_URL", "https://www.gstatic.com/generate_204");
}

std::string download_sample_url() {
  return environment_setting("QORVANE_DOWNLOAD_SAMPLE_URL",
                             "https://speed.cloudflare.com/__down?bytes=1000000");
}

}  // namespace qorvane
