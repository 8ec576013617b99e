/*
 * Each getter returns its environment variable through environment_setting, falling back to the
 * built-in address.
 */
#include "helper/settings.h"

#include "base/environment.h"

namespace qorvane {

std::string latency_test_url() {
  return environment_setting("QORVANE_LATENCY_TEST_URL", "https://www.gstatic.com/generate_204");
}

std::string download_sample_url() {
  return environment_setting("QORVANE_DOWNLOAD_SAMPLE_URL",
                             "https://speed.cloudflare.com/__down?bytes=1000000");
}

}  // namespace qorvane
