/*
 * Splits a typed address into TypedUrl's fields in one pass. The whole text is first screened for
 * spaces and control bytes, then the scheme up to the first "://" is checked. The authority is cut
 * at the first "/", "?" or "#", with that character and everything after kept as rest. User
 * information is split off at the last "@", and the host and an optional port are read from what
 * remains.
 */
#include "QorvaneUI/RoutingRules/TypedUrl.h"

#include <arpa/inet.h>

namespace qorvane::ui {

namespace {

bool isSchemeChar(char c, bool first) {
  bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isIPv6(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

std::optional<TypedUrl> parseTypedUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  size_t mark = text.find("://");
  // An empty scheme, as in "://host", is refused just like a missing "://".
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  TypedUrl url;
  url.text = std::string(text);
  for (size_t i = 0; i < mark; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
  }
  url.scheme = std::string(text.substr(0, mark));

  std::string_view after = text.substr(mark + 3);
  size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  if (end != std::string_view::npos) url.rest = std::string(after.substr(end));

  // rfind keeps every earlier "@" in the user information, so "a@b@host" gives userInfo "a@b" and
  // host "host".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.userInfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }

  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The bracketed text must parse as IPv6 through inet_pton, and anything after "]" must start
    // with ":" and be a port.
    url.host = std::string(authority.substr(1, close - 1));
    if (!isIPv6(url.host)) return std::nullopt;
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      hasPort = true;
      portText = tail.substr(1);
    }
  } else {
    // Without brackets, the first colon ends the host, so an unbracketed "::1" gives host "" and
    // port text ":1", which the digit check refuses.
    size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
  }
  if (hasPort && !portText.empty()) {
    uint32_t port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // The limit is tested after each digit, so a long digit string cannot overflow; "65536" is
      // refused at its last digit.
      if (port > 65535) return std::nullopt;
    }
    url.port = static_cast<uint16_t>(port);
  }
  return url;
}

}  // namespace qorvane::ui
