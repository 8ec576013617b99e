// The part of the WHATWG URL standard that share links need: URLs of
// non-special schemes (vless://, trojan://), with userinfo, opaque or IPv6
// host, port, query and fragment; plus percent and form-data decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorvane {

// Components in their serialized (percent-encoded) form, as a WHATWG URL
// object reports them. The path is not kept.
struct ParsedUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // empty when absent
  std::string password;
  std::optional<std::string> host;  // opaque host as written, or "[" IPv6 "]"; nullopt without authority
  std::optional<uint16_t> port;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// Nothing when the URL standard reports failure. Special schemes (http,
// https, ws, wss, ftp, file) are outside this parser and fail too. Invalid
// UTF-8 in the input is read as U+FFFD.
std::optional<ParsedUrl> parse_url(std::string_view input);

// An http or https URL as the URL standard reads it: the pieces a
// subscription address is checked by. The host is lower-cased ASCII, an
// IPv4 address in dotted decimal, "[" IPv6 "]", or a name with other
// characters (international names are not mapped to ASCII).
struct HttpUrl {
  std::string scheme;            // "http" or "https"
  std::string host;              // never empty
  std::optional<uint16_t> port;  // as written, also the scheme's default; none when absent
};

// Nothing when the URL standard reports failure or the scheme is another.
// Invalid UTF-8 in the input is read as U+FFFD.
std::optional<HttpUrl> parse_http_url(std::string_view input);

// "%XY" with two hex digits becomes that byte; anything else stays as is.
std::string percent_decode(std::string_view text);

// Percent-decoding followed by UTF-8 decoding with U+FFFD for invalid bytes.
std::string percent_decode_text(std::string_view text);

// application/x-www-form-urlencoded: pieces split at "&", empty pieces
// skipped, name and value split at the first "=", "+" read as a space,
// then percent-decoded text. All pairs in order, repeats included.
std::vector<std::pair<std::string, std::string>> parse_form_data(std::string_view query);

}  // namespace qorvane
