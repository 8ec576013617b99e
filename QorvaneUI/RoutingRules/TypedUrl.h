// What a user types as a web address (a rule target, a URL to test), read
// with a small parser of our own: scheme, user information, host, port and
// the rest. Host characters are not judged here; callers test the labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorvane::ui {

struct TypedUrl {
  std::string text;    // the whole address as parsed
  std::string scheme;  // as written, without "://"
  std::optional<std::string>
      userInfo{};                  // what stood before an "@" in the authority (user, password)
  std::string host;                // as written; an IPv6 address without its brackets
  std::optional<uint16_t> port{};  // none when absent or empty
  std::string rest;                // path, query and fragment as written

  bool operator==(const TypedUrl&) const = default;
};

// Reads "scheme://[user[:password]@]host[:port][/path][?query][#fragment]".
// None when the text has no "://", the scheme is not a letter followed by
// letters, digits, "+", "-" or ".", the text holds an ASCII space or control
// character, a bracketed host is not an IPv6 address, or the port is not a
// number up to 65535.
std::optional<TypedUrl> parseTypedUrl(std::string_view text);

}  // namespace qorvane::ui
