// The routing code's three dealings with the proxy core: a blocking request
// to its REST controller, the core's check of a configuration file, and the
// apply of a configuration with its rules and mode read back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "QorvaneUI/RoutingRules/RoutingDocument.h"
#include "QorvaneUI/RoutingRules/RoutingModel.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "base/json.h"

namespace qorvane::ui {

struct CoreOptions {
  // The runtime directory: the core executable, its -d folder and .api-secret.
  std::string home = coreHome();
  // A request that receives nothing for this long fails as unreachable.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
  // The longest wait for one answer; past it the core timed out.
  std::chrono::milliseconds requestWait{std::chrono::seconds(12)};
  // The time limit of the core's configuration check, in seconds.
  double checkLimitSeconds = 25;
};

// The body of a 2xx answer of the controller; `path` starts with "/" and may
// carry a query. The bearer secret is sent only when it is not empty; no
// proxy is ever used.
RoutingResult<std::string> coreRequest(std::string_view method, std::string_view path,
                                       const std::optional<JsonValue>& body,
                                       const CoreOptions& options = {});

// The core's test mode on a complete configuration file.
RoutingResult<void> checkConfigWithCore(const std::string& file, const CoreOptions& options = {});

// Makes the running core load `file` and proves, from its rules and mode,
// that it runs `state`, which was rendered into that file.
RoutingResult<void> applyConfigToCore(const std::string& file, const RoutingState& state,
                                      const CoreOptions& options = {});

// The checks of an apply on the controller's answers, as the core reads the
// rules: pieces and the fallback trimmed, payloads ASCII case-insensitive and
// non-ASCII domain labels in their IDNA form.
RoutingResult<void> verifyCoreRules(const RoutingDocument& applied, const RoutingState& state,
                                    std::string_view rulesAnswer);
RoutingResult<void> verifyCoreMode(const RoutingDocument& applied, std::string_view configsAnswer);

// The core check's output as the user may see it: the secret (or, when
// empty, the placeholder) and every web address masked, then the last 700
// characters.
std::string sanitizeCheckOutput(std::string_view output, std::string_view secret);

}  // namespace qorvane::ui
