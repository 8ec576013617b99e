// Settings built into the helper whose values are the implementer's to
// choose. Each has an environment override, so a user or a test can point it
// elsewhere; an empty or non-UTF-8 value keeps the default.
#pragma once

#include <string>

#include "base/environment.h"

namespace qorvane {

// QORVANE_LATENCY_TEST_URL: what the core's delay test fetches through each
// node, a public HTTPS endpoint answering 204 at once.
std::string latency_test_url();

// QORVANE_DOWNLOAD_SAMPLE_URL: a public HTTPS speed-test endpoint that
// serves exactly the asked number of bytes, asked for 1,000,000.
std::string download_sample_url();

}  // namespace qorvane
