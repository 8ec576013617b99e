// parse_http_url on arbitrary text. Property: it never fails badly, and an
// address it accepts has the scheme http or https and a host that reads back
// as itself when written as "scheme://host:port/" (the host form is settled).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "model/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto url = qorvane::parse_http_url(text);
  if (!url) return 0;
  if (url->scheme != "http" && url->scheme != "https") std::abort();
  if (url->host.empty()) std::abort();
  std::string again = url->scheme + "://" + url->host +
                      (url->port ? ":" + std::to_string(*url->port) : std::string()) + "/";
  auto reread = qorvane::parse_http_url(again);
  if (!reread || reread->host != url->host || reread->port != url->port) std::abort();
  return 0;
}
