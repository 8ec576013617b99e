/*
 * Builds controller requests and hands them to the shared HTTP client. http_request_for joins
 * address and path into a URL and adds the bearer and content-type headers. controller_request
 * then sends the result with whatever options the caller chose.
 */
#include "runtime/controller.h"

#include "base/environment.h"

namespace qorvane::runtime {

std::string helper_controller_address() {
  return environment_value("MIHOMO_API").value_or(kControllerAddress);
}

std::string controller_url(std::string_view address, std::string_view path) {
  std::string url = "http://";
  url += address;
  url += path;
  return url;
}

net::HeaderList bearer_header(const std::string& secret, Bearer bearer) {
  // With Bearer::always, an empty secret still sends "Bearer ".
  if (bearer == Bearer::when_present && secret.empty()) return {};
  return {{"Authorization", "Bearer " + secret}};
}

net::HttpRequest http_request_for(const ControllerRequest& request) {
  net::HttpRequest http;
  http.method = request.method;
  http.url = controller_url(request.address, request.path);
  http.headers = bearer_header(request.secret, request.bearer);
  // A present body counts even when empty, so it still gets the JSON type.
  if (request.json_body || request.content_type == ContentType::always)
    http.headers.emplace_back("Content-Type", "application/json");
  // A missing json_body leaves no body, so none is sent.
  http.body = request.json_body;
  return http;
}

net::HttpOptions direct_controller_options(std::chrono::milliseconds limit) {
  net::HttpOptions options;
  options.total_timeout = limit;
  options.proxy = net::ProxyMode::direct;
  options.redirects = net::Redirects::none;
  options.overflow = net::Overflow::fail;
  return options;
}

Result<net::HttpResponse, net::HttpError> controller_request(const ControllerRequest& request,
                                                             const net::HttpOptions& options) {
  return net::http_request(http_request_for(request), options);
}

}  // namespace qorvane::runtime
