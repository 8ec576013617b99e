/*
 * Builds the URL, the bearer header and the request options for the core's local controller;
 * controller_get sends one GET of a given URL with that header and those options.
 */
#include "appcore/controller.h"

namespace qorvane::appcore {

std::string controller_url(std::string_view path) {
  return std::string("http://") + kControllerAddress + std::string(path);
}

net::HeaderList controller_headers(const std::string& secret) {
  // An empty secret sends no Authorization header rather than an empty bearer.
  if (secret.empty()) return {};
  return {{"Authorization", "Bearer " + secret}};
}

net::HttpOptions controller_options(std::chrono::milliseconds limit) {
  net::HttpOptions options;
  options.total_timeout = limit;
  options.proxy = net::ProxyMode::direct;
  // Redirects are not followed, so a redirect status comes back as the answer.
  options.redirects = net::Redirects::none;
  // A cut-off body is no answer: the callers would read a wrong document.
  options.overflow = net::Overflow::fail;
  return options;
}

Result<net::HttpResponse, net::HttpError> controller_get(const std::string& url,
                                                         const std::string& secret,
                                                         std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.url = url;
  request.headers = controller_headers(secret);
  return net::http_request(request, controller_options(limit));
}

}  // namespace qorvane::appcore
