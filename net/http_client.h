// The one HTTP client of the project (libcurl): the helper's controller
// requests, the application's controller client, the route test through the
// core's proxy port and the release check all go through http_request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qorvane::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Where a request may go through a proxy.
enum class ProxyMode {
  direct,       // never a proxy; proxy variables of the environment are ignored
  environment,  // ALL_PROXY, HTTPS_PROXY, HTTP_PROXY (either case) and NO_PROXY; loopback hosts always direct
  explicit_url  // always HttpOptions::proxy_url, which no variable (no_proxy included) can bypass
};

enum class Redirects {
  none,        // a 3xx answer is the answer
  follow,      // followed over http and https
  https_only,  // followed only to https addresses; the request itself must be https too
};

// What happens to a body longer than HttpOptions::max_body.
enum class Overflow {
  empty_body,  // the status is still the answer, with an empty body
  fail,        // the request fails with HttpErrorKind::too_large
};

// What is read of the response.
enum class ReadUntil {
  body,             // the whole body
  final_headers,    // stop at the end of the final response's headers (after 1xx, redirects and CONNECT)
};

struct HttpRequest {
  std::string method = "GET";  // GET, PUT, POST, DELETE, HEAD
  std::string url;
  HeaderList headers;               // sent in this order
  std::optional<std::string> body;  // none: no body and no Content-Length
};

struct HttpOptions {
  // Bounds the whole exchange: connecting, sending, waiting and reading.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(10)};
  // Fails with HttpErrorKind::stalled when no byte arrives for this long; none: only the total bound.
  std::optional<std::chrono::milliseconds> stall_timeout;
  ProxyMode proxy = ProxyMode::direct;
  std::string proxy_url;  // with ProxyMode::explicit_url, e.g. "http://127.0.0.1:7890"
  Redirects redirects = Redirects::none;
  ReadUntil read_until = ReadUntil::body;
  size_t max_body = 10 * 1024 * 1024;  // bytes kept of the body
  Overflow overflow = Overflow::empty_body;
  // Trust file for https; empty: CURL_CA_BUNDLE when set, else the system's store.
  std::string ca_file;
  // Polled while the request runs; true aborts it with HttpErrorKind::cancelled.
  std::function<bool()> cancelled;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool body_truncated = false;  // the body passed max_body and was dropped (Overflow::empty_body)
  std::string effective_url;    // after redirects
};

enum class HttpErrorKind {
  connect,     // no connection (refused, no route, a proxy that refused the tunnel)
  resolve,     // the host's or the proxy's name not resolved
  timeout,     // total_timeout passed
  stalled,     // stall_timeout passed without data
  tls,         // handshake or certificate failure
  dropped,     // the connection closed or reset before any status line came
  refused_scheme,  // a URL or redirect whose scheme the options do not allow
  too_large,   // body over max_body with Overflow::fail
  cancelled,   // HttpOptions::cancelled said so
  transport,   // any other failure after the connection (cut short, malformed answer)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport;
  std::string message;  // libcurl's description, for people
  // Status of the last status line received, also an informational (1xx)
  // one; 0 when none came before the failure.
  long last_status = 0;
};

// One request; every status is an answer, only transport failures fail.
// Safe to call from several threads at once.
Result<HttpResponse, HttpError> http_request(const HttpRequest& request, const HttpOptions& options);

// True for 127.0.0.0/8, ::1 and "localhost" (any case), with or without brackets.
bool is_loopback_host(const std::string& host);

// Percent-escapes every byte except ASCII letters, digits, "-", ".", "_" and
// "~", with upper-case hexadecimal: a node name as one segment of a
// controller path. A name that is exactly "." or ".." has its dots escaped
// too, or it would be read as a step up or a step nowhere in the path.
std::string escape_path_segment(std::string_view text);

}  // namespace qorvane::net
