// The core's REST controller: its address, the bearer header and one request
// function that the helper, the main program and the UI module all use. Each
// caller keeps its own rules: the helper honours MIHOMO_API and reaches the
// controller with the proxy variables of its environment, sending the header
// even for an empty secret; the application always goes straight to
// 127.0.0.1:9090 and sends it only for a secret it has. Limits are per call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"

namespace qorvane::runtime {

inline constexpr char kControllerAddress[] = "127.0.0.1:9090";

// MIHOMO_API when set and valid UTF-8 (also when empty), else kControllerAddress.
std::string helper_controller_address();

// When the bearer header goes with a request.
enum class Bearer {
  always,        // "Bearer " and the secret, even an empty one
  when_present,  // only for a secret that is not empty
};

// When "Content-Type: application/json" goes with a request.
enum class ContentType {
  with_body,  // only with a JSON body
  always,     // with every request, a GET too (the helper's reloads and their checks)
};

struct ControllerRequest {
  std::string method = "GET";
  std::string address = kControllerAddress;  // host:port
  std::string path;                          // begins with "/", escaped already
  std::optional<std::string> json_body;      // sent with Content-Type: application/json
  std::string secret;
  Bearer bearer = Bearer::when_present;
  ContentType content_type = ContentType::with_body;
};

// "http://" + address + path.
std::string controller_url(std::string_view address, std::string_view path);

// "Authorization: Bearer <secret>" as the rule says, or nothing.
net::HeaderList bearer_header(const std::string& secret, Bearer bearer);

// The request as the HTTP client sends it: Authorization first, then
// Content-Type, each as its rule says.
net::HttpRequest http_request_for(const ControllerRequest& request);

// The application's options: straight to the controller (proxy variables
// ignored), a limit over the whole exchange, no redirects, and a body that
// does not fit is a failure rather than a cut-off document.
net::HttpOptions direct_controller_options(std::chrono::milliseconds limit);

// One request; every status is an answer, only transport failures fail.
Result<net::HttpResponse, net::HttpError> controller_request(const ControllerRequest& request,
                                                             const net::HttpOptions& options);

}  // namespace qorvane::runtime
