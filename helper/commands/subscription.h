// The subscription command's operations, for the command table, the tests
// and the benchmark: the download with its checks, and the test, fetch and
// update actions (save is update).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "helper/core_control.h"

namespace qorvane {

enum class SubscriptionAction {
  test,    // download and check; nothing written, the service untouched
  fetch,   // also write the provider files and the chain files, without backup
  update,  // the same as one transaction with a service restart and recovery
};

// How fetch_subscription downloads and checks. The defaults are the
// product's; tests shorten the limits and the benchmark times the steps.
struct FetchOptions {
  unsigned connect_timeout_seconds = 8;  // curl --connect-timeout
  unsigned max_time_seconds = 30;        // curl --max-time
  unsigned deadline_seconds = 35;        // curl is killed after this
  // Runs curl: program, arguments, deadline, and a test that stops it early.
  std::function<RunOutcome(const std::string& program, const std::vector<std::string>& arguments,
                           unsigned deadline_seconds, const std::function<bool()>& cancelled)>
      run = run_with_deadline;
  // The core's check of the parsed nodes, given as their node list file text.
  std::function<Outcome(const std::string& home, std::string_view node_list_text)> check_nodes =
      [](const std::string& home, std::string_view node_list_text) {
        return qorvane::validate_node_list(home, node_list_text);
      };
};

// The address check: an absolute http or https URL with a host, no port 0
// and no white space anywhere.
bool is_valid_subscription_url(const std::string& url);

// curl's words for one download into response: redirects are followed, but
// an https address only ever to https.
std::vector<std::string> subscription_curl_arguments(const std::string& url,
                                                     const std::string& response,
                                                     const FetchOptions& options = {});

// Downloads url into a stage folder inside home, parses the body and has the
// core check the nodes, printing a line after each step. Failures carry the
// message in the current language.
Result<FetchedNodes, std::string> fetch_subscription(const std::string& home,
                                                     const std::string& url,
                                                     const FetchOptions& options = {});

// subscription_operations(home) with fetch_subscription bound to home and options.
SubscriptionOps subscription_command_operations(const std::string& home,
                                                const FetchOptions& options = {});

// One action on url, or on the URL saved in .sub-url when none is given.
Outcome subscription_command(const SubscriptionOps& ops, SubscriptionAction action,
                             const std::optional<std::string>& url);

}  // namespace qorvane
