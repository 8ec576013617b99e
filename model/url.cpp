/*
 * Parses share-link URLs and http(s) subscription addresses by the URL standard's rules.
 * split_scheme cleans the raw text and cuts off the lower-cased scheme. parse_url then peels
 * fragment, query, userinfo and port off a non-special URL and hands the host to parse_host.
 * parse_http_url instead skips leading slashes and sends the host through parse_special_host,
 * which decodes, lower-cases, checks forbidden bytes and turns hosts ending in a number into
 * dotted IPv4. IPv6 hosts are parsed into eight 16-bit pieces and written back in compressed form.
 */
#include "model/url.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/lines.h"
#include "base/unicode.h"

namespace qorvane {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Percent-encode sets of the URL standard, for ASCII bytes; every byte of a
// non-ASCII code point is always encoded.
enum class EncodeSet { C0Control, Fragment, Query, Userinfo };

// Bytes below 0x20 or above 0x7E fall in every set, and each set adds its own ASCII characters; a
// space in a query, for example, becomes "%20".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|';
  }
  // Reached only for a value outside the enumerators.
  return true;
}

// Each byte in the set becomes "%" and its two nibbles in upper-case hex, so 0xE4 gives "%E4";
// other bytes are copied unchanged.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static const char* hex = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  append_encoded(out, text, set);
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// IPv6 parser of the URL standard (including an embedded IPv4 tail).
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  // Piece index where "::" stands, -1 until one is seen; a second "::" fails the parse.
  int compress = -1;
  size_t p = 0;
  const size_t n = input.size();
  // Returns -1 past the end, so every read stays in range and -1 doubles as the end-of-input
  // marker.
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  // A leading ":" must be "::". For "::1" the piece index and compress both become 1, and 1 is
  // stored at piece 1 before the shift below moves it.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    // A ninth piece fails the parse.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    uint32_t value = 0;
    int length = 0;
    // At most four hex digits are read. For "12345::" the value is 0x1234, and the fifth digit
    // then fails at the last branch below.
    while (length < 4 && at(p) != -1 && hex_digit_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<uint32_t>(hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // A "." means the digits just read begin an IPv4 tail, so p steps back to reread them as
    // decimal. The tail fills two pieces, so it may start no later than piece 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        // Each dotted number needs at least one digit, so "1..2" fails.
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers fill one piece: "1.2" gives 0x0102, and a number's value only reaches the
        // address here.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The tail has already stored its pieces, so the store below is skipped.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing ":" fails the parse.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // The pieces written after "::" move to the end, swapped in from piece 7 downward. For "::1",
  // piece is 2 and compress is 1, so one swap moves address[1] into address[7].
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs, and the starting best_len of 1 ignores
    // lone zeros. For {1,0,0,2,0,0,0,3}, the run at 4 beats the run at 1, giving "1:0:0:2::3".
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // At piece 0 there is no earlier ":", so "::" is written; otherwise the previous piece has
      // already written one. A run reaching the end gives "1::".
      out.append(i == 0 ? "::" : ":");
      ignore0 = true;
      continue;
    }
    uint16_t v = address[i];
    char buf[4];
    int len = 0;
    // Lower-case hex without leading zeros, written into buf backwards and then reversed.
    do {
      buf[len++] = hex[v & 0x0F];
      v = static_cast<uint16_t>(v >> 4);
    } while (v != 0);
    while (len > 0) out.push_back(buf[--len]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

// Host parser for a non-special URL: IPv6 in brackets or an opaque host.
std::optional<std::string> parse_host(std::string_view input) {
  // Only a bracketed host goes to the IPv6 parser; "[]" fails there because none of the eight
  // pieces is present.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    std::string host = "[";
    host += serialize_ipv6(*address);
    host += ']';
    return host;
  }
  // An opaque host may be empty, and its non-ASCII bytes are percent-encoded, so "é" becomes
  // "%C3%A9".
  for (char c : input)
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  return encoded(input, EncodeSet::C0Control);
}

// What every URL starts with: the input cleaned as the URL standard does it,
// and its scheme (lower case) with the text after the ":".
struct SchemeAndRest {
  std::string scheme;
  std::string rest;
};

std::optional<SchemeAndRest> split_scheme(std::string_view raw) {
  // Invalid UTF-8 is replaced before any other step, so the later byte checks see valid text.
  std::string valid = to_valid_utf8(raw);
  std::string_view view = valid;
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!view.empty() && static_cast<unsigned char>(view.front()) <= 0x20) view.remove_prefix(1);
  while (!view.empty() && static_cast<unsigned char>(view.back()) <= 0x20) view.remove_suffix(1);
  std::string input;
  input.reserve(view.size());
  for (char c : view)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  std::string_view s = input;

  // The scheme is a letter followed by letters, digits, "+", "-" or "."; "1abc:x" and text with no
  // ":" both fail.
  if (s.empty() || !is_ascii_alpha(s[0])) return std::nullopt;
  size_t colon = 1;
  while (colon < s.size() && (is_ascii_alpha(s[colon]) || is_ascii_digit(s[colon]) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.'))
    ++colon;
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  return SchemeAndRest{ascii_lower(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

// The host and the port text of an authority: the host ends at the first ":"
// outside square brackets. The port text is none when there is no ":".
std::pair<std::string_view, std::optional<std::string_view>> split_host_port(
    std::string_view host_port) {
  bool in_brackets = false;
  for (size_t i = 0; i < host_port.size(); ++i) {
    char c = host_port[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    // For "[::1]:8080" this gives host "[::1]" and port text "8080"; a ":" inside the brackets is
    // skipped.
    if (c == ':' && !in_brackets) return {host_port.substr(0, i), host_port.substr(i + 1)};
  }
  return {host_port, std::nullopt};
}

// A port of digits up to 65535 into port (empty: no port); false otherwise.
bool parse_port(std::string_view digits, std::optional<uint16_t>& port) {
  // The cap is checked after each digit, so the value never overflows and "65536" fails on its
  // last digit. Empty digits succeed with no port, as in "host:".
  uint32_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  // The port is changed only on success; on failure the caller's value is kept.
  port.reset();
  if (!digits.empty()) port = static_cast<uint16_t>(value);
  return true;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
// Values past 2^32 are capped there; only the comparisons below read them.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  // "0x1F" is read as hexadecimal and "017" as octal, while "0" alone stays decimal. "0x" leaves
  // no digits and reads as 0.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : input) {
    int digit = hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min<uint64_t>(value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit),
                               uint64_t{1} << 32);
  }
  return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view input) {
  std::vector<std::string_view> parts = split_pieces(input, '.');
  // A single trailing dot is ignored, so "1.2.3.4." has four parts.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// The URL standard reads such a host as an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  // Only the last label decides. "example.123" counts, and parse_ipv4 then fails on "example",
  // which fails the whole host.
  std::string_view last = ipv4_parts(host).back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = ipv4_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  // Every part but the last must fit in a byte, and the last fills the remaining bytes. With n
  // parts it must stay below 2^(8·(5−n)): "1.2.3" needs the last part below 65536, and a single
  // part below 2^32. The 2^32 cap therefore always fails this test.
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) text.push_back('.');
    text += std::to_string((address >> shift) & 0xFF);
  }
  return text;
}

// Forbidden in a domain: the forbidden host code points, C0 controls, "%" and DEL.
bool is_forbidden_domain_byte(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '%' || is_forbidden_host_code_point(static_cast<char>(c));
}

// Host parser for an http or https URL.
std::optional<std::string> parse_special_host(std::string_view input) {
  // A bracketed IPv6 host goes through the same bracket branch as non-special URLs.
  if (!input.empty() && input.front() == '[') return parse_host(input);
  // Decoding comes before the checks, so "%2F" becomes "/" and fails. Only ASCII letters are
  // lower-cased.
  std::string domain = ascii_lower(percent_decode_text(input));
  if (domain.empty()) return std::nullopt;
  for (char c : domain)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  auto split = split_scheme(raw);
  if (!split) return std::nullopt;
  ParsedUrl url;
  url.scheme = std::move(split->scheme);
  // Special schemes are refused here; http and https have parse_http_url.
  if (is_special_scheme(url.scheme)) return std::nullopt;
  std::string_view rest = split->rest;

  // The fragment starts at the first "#", the query at the first "?" before it.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    // The fragment is cut first, so a "?" inside it stays there: "a?b#c?d" gives query "b" and
    // fragment "c?d".
    url.fragment = encoded(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = encoded(rest.substr(question + 1), EncodeSet::Query);
    rest = rest.substr(0, question);
  }
  // A URL such as "mailto:x", or "vless:id@h" without "//", keeps its query and fragment but has
  // no host.
  if (rest.substr(0, 2) != "//") return url;  // a path without authority: no host

  std::string_view authority = rest.substr(2);
  // For a non-special URL only "/" ends the authority; a backslash stays part of it.
  authority = authority.substr(0, authority.find('/'));
  // The last "@" separates userinfo, so "a@b@h" gives username "a%40b" and host "h".
  size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    // "user@" with nothing after it fails the parse.
    if (host_port.empty()) return std::nullopt;
    // The first ":" splits the username from the password; any later ":" is encoded as "%3A" in
    // the password.
    size_t split_at = userinfo.find(':');
    url.username = encoded(userinfo.substr(0, split_at), EncodeSet::Userinfo);
    if (split_at != std::string_view::npos)
      url.password = encoded(userinfo.substr(split_at + 1), EncodeSet::Userinfo);
  }

  auto [host_text, port_text] = split_host_port(host_port);
  if (port_text && host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  // A port that is not all digits, or above 65535, fails the whole URL.
  if (port_text && !parse_port(*port_text, url.port)) return std::nullopt;
  return url;
}

std::optional<HttpUrl> parse_http_url(std::string_view raw) {
  auto split = split_scheme(raw);
  if (!split || (split->scheme != "http" && split->scheme != "https")) return std::nullopt;
  std::string_view rest = split->rest;
  // Special URLs skip any run of slashes and backslashes before the authority,
  // which ends at "/", "\", "?" or "#".
  size_t begin = rest.find_first_not_of("/\\");
  if (begin == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(begin);
  // A backslash ends the authority like "/", as it does for special schemes.
  authority = authority.substr(0, authority.find_first_of("/\\?#"));
  size_t at = authority.rfind('@');
  // Userinfo is dropped, because HttpUrl keeps no credentials.
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);

  auto [host_text, port_text] = split_host_port(host_port);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_special_host(host_text);
  if (!host) return std::nullopt;
  // The port is kept even when it equals the scheme's default, such as 80 for http.
  HttpUrl url{std::move(split->scheme), std::move(*host), std::nullopt};
  if (port_text && !parse_port(*port_text, url.port)) return std::nullopt;
  return url;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it, such as "%4" or "%zz", is copied as it is. Decoded
    // bytes are not re-checked, so "%00" yields a NUL byte.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string percent_decode_text(std::string_view text) { return to_valid_utf8(percent_decode(text)); }

std::vector<std::pair<std::string, std::string>> parse_form_data(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view part) {
    std::string plus(part);
    // "+" is replaced before percent-decoding, so "a+b%2B" decodes to "a b+".
    for (char& c : plus)
      if (c == '+') c = ' ';
    return percent_decode_text(plus);
  };
  size_t pos = 0;
  // The "<=" lets the piece after the last "&" be read. "a=1&&b" gives two pairs, and "=x" gives
  // an empty name with value "x".
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // A piece with no "=" such as "flag" gives the pair ("flag", "").
    if (eq == std::string_view::npos)
      pairs.emplace_back(decode(piece), std::string());
    else
      pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace qorvane
