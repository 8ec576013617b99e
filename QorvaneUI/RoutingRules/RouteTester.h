// Which rule the running core applies to a URL: one real request through the
// core's mixed port, then the core's own log line for that connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QorvaneUI/RoutingRules/TypedUrl.h"
#include "net/http_client.h"

namespace qorvane::ui {

// One routing decision as the core logged it.
struct RouteMatch {
  std::string rule;                   // the core's rule type name, e.g. "DomainSuffix", "Match"
  std::string payload;                // the rule's target; empty when the line names none
  std::string policy;                 // the group or built-in target the rule chose
  std::optional<std::string> node{};  // the node the policy chose, when logged
  std::optional<std::string> dialError{};  // set when connecting through the policy failed

  bool operator==(const RouteMatch&) const = default;
};

struct RouteTestResult {
  TypedUrl url{};
  std::optional<RouteMatch> match{};   // none when no line for the request turned up in time
  std::optional<int> status{};         // none when no HTTP response arrived
  double elapsed = 0;                  // seconds from the request's start to its end
  std::optional<std::string> error{};  // why the request failed
};

struct RouteTestOptions {
  // No byte for this long ends the request as timed out.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(15)};
  // The longest wait for the response headers.
  std::chrono::milliseconds requestWait{std::chrono::seconds(20)};
  // How long after the request the log is searched, and how often.
  std::chrono::milliseconds logWait{1500};
  std::chrono::milliseconds logPoll{150};
};

enum class LogPattern { accepted, dialError };

namespace RouteTester {

// The typed text as a URL to test: trimmed, "https://" put in front when it
// has no "://", scheme http or https, a host. None when it cannot be tested.
std::optional<TypedUrl> normalizedURL(std::string_view text);

// coreHome + "/mihomo.log".
std::string logURL();

// The whole test; blocks for up to the request wait plus the log wait.
RouteTestResult run(const TypedUrl& url, const std::string& logPath,
                    const RouteTestOptions& options = {});

// The destination as the core logs it: host (IPv6 in brackets), ":", port.
std::string target(const TypedUrl& url);

// The host as the request sends it: non-ASCII names in their IDNA form.
std::string requestHost(const TypedUrl& url);

struct RequestOutcome {
  std::optional<int> status;
  std::optional<std::string> error;
};

// One GET through the proxy at 127.0.0.1:7890, read up to the final
// response's headers.
RequestOutcome request(const TypedUrl& url, const RouteTestOptions& options = {});

// Why a request failed, in the user's language: a text per common kind of
// failure (timed out, no connection through the proxy port, name not
// resolved, TLS, closed or reset), the client's own message for the rest.
std::string errorText(const net::HttpError& error);

// The log from `offset` (from the start when it shrank below it): the first
// match without a dial error, else the first match.
std::optional<RouteMatch> readNewLines(const std::string& logPath, uint64_t offset,
                                       const std::string& target);

// One log line against the accepted pattern, then the dial-error pattern.
std::optional<RouteMatch> match(std::string_view line, const std::string& target);

// The groups of the pattern's first match in the line, in group order (none
// for a group that took no part); none when it does not match.
std::optional<std::vector<std::optional<std::string>>> captures(LogPattern pattern,
                                                                std::string_view line);

// The logged source starts with "127.0.0.1:" or "[::1]:".
bool isLocalSource(const std::optional<std::string>& address);

// The configuration keyword of the match's rule type, for the four kinds a
// custom rule can have; none for the others.
std::optional<std::string> ruleTypeName(const RouteMatch& match);

}  // namespace RouteTester

}  // namespace qorvane::ui
