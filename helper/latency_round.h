// node-speed --latency: every node measured at once. A private core session
// runs the core's own delay test for each node (three at a time) while a
// certificate thread checks every node's TLS certificate (three at a time);
// the node list report opens the answer, the measurements follow.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "helper/certificate_check.h"
#include "helper/core_control.h"

namespace qorvane {

// Time limits of a round; the defaults are the product's, tests shorten them.
struct LatencyOptions {
  std::chrono::milliseconds delay_request{8000};  // one delay request (the core's budget is 6 s)
  CertificateCheckLimits certificates;            // each certificate check
};

// One delay request to the session's controller as a LatencyResult:
// {name, delay, error[, service_error]}.
JsonValue measure_latency(const std::string& name, const std::string& controller,
                          const std::string& query, const std::string& secret,
                          std::chrono::milliseconds timeout);

// measure_latency for every name, at most three at a time, in name order.
// controller: "127.0.0.1:PORT" of the session.
JsonArray measure_latencies(const std::vector<std::string>& names, const std::string& controller,
                            const std::string& secret, const LatencyOptions& options = {});

// Node name to CertificateRecord in node-file order, the chain's record last
// when chain proxy is on; or the message of an unreadable node or chain file.
Result<JsonValue, std::string> check_certificates(const std::string& home,
                                                  const CertificateCheckLimits& limits = {});

// The LatencyReport: the node list report, paused, results, certificates.
Result<JsonValue, std::string> run_latency_test(const std::string& home,
                                                const LatencyOptions& options = {});

}  // namespace qorvane
