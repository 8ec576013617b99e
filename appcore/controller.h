// The core's REST controller as the application reaches it: always
// 127.0.0.1:9090, never through a proxy, with the bearer secret only when
// there is one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"

namespace qorvane::appcore {

inline constexpr char kControllerAddress[] = "127.0.0.1:9090";

// "http://127.0.0.1:9090" + path (path begins with "/").
std::string controller_url(std::string_view path);

// "Authorization: Bearer <secret>" when the secret is not empty; else nothing.
net::HeaderList controller_headers(const std::string& secret);

// Options for a controller request: direct (proxy variables ignored), limit
// over the whole exchange, no redirects.
net::HttpOptions controller_options(std::chrono::milliseconds limit);

// One GET of url with controller_headers(secret); every status is an answer.
Result<net::HttpResponse, net::HttpError> controller_get(const std::string& url,
                                                         const std::string& secret,
                                                         std::chrono::milliseconds limit);

}  // namespace qorvane::appcore
