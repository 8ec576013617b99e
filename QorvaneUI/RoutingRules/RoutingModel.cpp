/*
 * Maps rule kinds and policies to their keywords and titles through two small tables, and turns
 * typed targets into normalised rules. validateRuleTarget trims the text and refuses line breaks,
 * commas, '#' and control characters. It then hands the rest to networkTarget for IP-CIDR, or to
 * domainTarget for the two domain kinds. UserRule::line and fromRuleText convert between a rule
 * and its comma-joined text. Every failure carries its message in the current language, built from
 * a text pair.
 */
#include "QorvaneUI/RoutingRules/RoutingModel.h"

#include <arpa/inet.h>

#include <cstdint>

#include "QorvaneUI/RoutingRules/RoutingText.h"
#include "QorvaneUI/RoutingRules/TypedUrl.h"
#include "QorvaneUI/Shell/AppLanguage.h"
#include "base/lines.h"
#include "base/number.h"
#include "base/unicode.h"

namespace qorvane::ui {

namespace {

const TextPair kEmptyTarget{"请填写网站地址或 IP 网段。", "Enter a website or IP range."};
const TextPair kForbiddenCharacter{"地址不能包含换行、逗号或 #。",
                                   "The address can't contain line breaks, commas or #."};
const TextPair kTooManySlashes{"请输入有效 IP 网段，例如 192.168.1.0/24。",
                               "Enter a valid IP range, e.g. 192.168.1.0/24."};
const TextPair kBadAddress{"IP 地址不正确，例如 192.168.1.0/24 或 2001:db8::/32。",
                           "Invalid IP address, e.g. 192.168.1.0/24 or 2001:db8::/32."};
const TextPair kBadPrefix{"网段长度不正确，IPv4 为 0–32，IPv6 为 0–128。",
                          "Invalid prefix length: 0–32 for IPv4, 0–128 for IPv6."};
const TextPair kNotAUrl{"请输入网站域名或网址，例如 example.com。",
                        "Enter a domain or URL, e.g. example.com."};
const TextPair kBadDomain{"请输入正确域名；IP 地址请选择「IP 地址 / 网段」。",
                          "Enter a valid domain; for IP addresses choose \"IP address / range\"."};

// One case of an enumeration: its raw value and its title.
template <class Enum>
struct Row {
  Enum value;
  std::string_view raw;
  std::string_view zh;
  std::string_view en;
};

// rowOf indexes this table by the enum's value, so each row must sit at its case's position. A
// case added to RuleKind needs a row at the same place.
constexpr Row<RuleKind> kKinds[] = {
    {RuleKind::suffix, "DOMAIN-SUFFIX", "网站及其子域名", "Site and subdomains"},
    {RuleKind::domain, "DOMAIN", "仅此域名", "This domain only"},
    {RuleKind::network, "IP-CIDR", "IP 地址 / 网段", "IP address / range"},
};

// These rows follow RulePolicy's declaration order, as kKinds does. The last raw value is matched
// by fromRaw in the same exact way as the keywords.
constexpr Row<RulePolicy> kPolicies[] = {
    {RulePolicy::proxy, "PROXY", "代理 · 自动选择", "Proxy · Auto"},
    {RulePolicy::direct, "DIRECT", "直连", "Direct"},
    {RulePolicy::reject, "REJECT", "拦截", "Block"},
    {RulePolicy::manual, "手动选择", "代理 · 手动选择", "Proxy · Manual"},
};

// The tables list the cases in declaration order.
template <class Enum, size_t N>
const Row<Enum>& rowOf(const Row<Enum> (&rows)[N], Enum value) {
  // Precondition: value is a declared case. The cast gives its position, so RulePolicy::reject
  // reads row 2.
  return rows[static_cast<size_t>(value)];
}

// Exact, case-sensitive match of the whole raw value.
template <class Enum, size_t N>
std::optional<Enum> fromRaw(const Row<Enum> (&rows)[N], std::string_view raw) {
  // A linear scan over the few rows. With no match, for example "direct" in lower case, the result
  // is empty.
  for (const auto& row : rows)
    if (row.raw == raw) return row.value;
  return std::nullopt;
}

bool forbiddenCharacter(char32_t cp) {
  // Control characters below U+0020, tab among them, are refused along with the line breaks. A
  // comma would split the rule's comma-joined text.
  return isLineBreak(cp) || cp == ',' || cp == '#' || cp < 0x20;
}

bool isIPv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIPv6(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

RoutingResult<std::string> networkTarget(std::string_view text) {
  auto pieces = split_pieces(text, '/');
  if (pieces.size() > 2) return fail(routingError(kTooManySlashes));
  std::string address(pieces[0]);
  int64_t largest = 0;
  if (isIPv4(address)) {
    largest = 32;
  } else if (isIPv6(address)) {
    largest = 128;
  } else {
    return fail(routingError(kBadAddress));
  }
  int64_t length = largest;
  if (pieces.size() == 2) {
    auto parsed = parse_int64(pieces[1]);
    if (!parsed || *parsed < 0 || *parsed > largest) return fail(routingError(kBadPrefix));
    length = *parsed;
  }
  return ascii_lower(address) + "/" + std::to_string(length);
}

RoutingResult<std::string> domainTarget(std::string_view text) {
  std::string address(text);
  if (address.find("://") == std::string::npos) address = "https://" + address;
  auto url = parseTypedUrl(address);
  if (!url) return fail(routingError(kNotAUrl));
  std::string scheme = ascii_lower(url->scheme);
  if ((scheme != "http" && scheme != "https") || url->userInfo || url->host.empty())
    return fail(routingError(kNotAUrl));

  std::string host = ascii_lower(url->host);
  // One trailing dot, as in "example.com.", is dropped before the length and label checks.
  if (!host.empty() && host.back() == '.') host.pop_back();
  bool valid = host.size() <= 253;
  if (valid) {
    // Each dot-separated label must be 1 to 63 characters of ASCII letters, digits and '-', and
    // must not start or end with '-'. The whole name must be at most 253 characters.
    for (std::string_view label : split_pieces(host, '.')) {
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
          !isValidDomainName(label)) {
        valid = false;
        break;
      }
    }
  }
  // A dotted IPv4 address belongs to the "IP address / range" kind.
  if (!valid || isIPv4(host)) return fail(routingError(kBadDomain));
  return host;
}

}  // namespace

std::string_view rawValue(RuleKind kind) {
  return rowOf(kKinds, kind).raw;
}
std::optional<RuleKind> ruleKindFromRaw(std::string_view raw) {
  return fromRaw(kKinds, raw);
}
std::string title(RuleKind kind) {
  return L(rowOf(kKinds, kind).zh, rowOf(kKinds, kind).en);
}

std::string_view rawValue(RulePolicy policy) {
  return rowOf(kPolicies, policy).raw;
}
std::optional<RulePolicy> rulePolicyFromRaw(std::string_view raw) {
  return fromRaw(kPolicies, raw);
}
std::string title(RulePolicy policy) {
  return L(rowOf(kPolicies, policy).zh, rowOf(kPolicies, policy).en);
}

std::string UserRule::line() const {
  std::string text(rawValue(kind));
  text += ",";
  text += value;
  text += ",";
  text += rawValue(policy);
  if (noResolve) text += ",no-resolve";
  return text;
}

std::optional<UserRule> UserRule::fromRuleText(std::string_view text) {
  // Splits on every comma, so a value holding a comma gives too many pieces. The value piece is
  // kept as written, without validateRuleTarget's checks.
  auto pieces = split_pieces(text, ',');
  if (pieces.size() != 3 && pieces.size() != 4) return std::nullopt;
  auto kind = ruleKindFromRaw(pieces[0]);
  auto policy = rulePolicyFromRaw(pieces[2]);
  if (!kind || !policy) return std::nullopt;
  // A fourth piece is allowed only as "no-resolve" on an IP-CIDR rule, so
  // "DOMAIN,example.com,PROXY,no-resolve" gives none.
  if (pieces.size() == 4 && (*kind != RuleKind::network || pieces[3] != "no-resolve"))
    return std::nullopt;
  return UserRule{*kind, std::string(pieces[1]), *policy, pieces.size() == 4};
}

RoutingEntry RoutingEntry::fromRule(const UserRule& rule) {
  return RoutingEntry{rule.line(), {}};
}

RoutingResult<UserRule> validateRuleTarget(RuleKind kind, std::string_view target,
                                           RulePolicy policy) {
  // Unicode spaces are trimmed from both ends, so a target of only spaces counts as empty.
  std::string_view text = trim_unicode_space(target);
  if (text.empty()) return fail(routingError(kEmptyTarget));
  // next_code_point moves pos past one code point each time, which is how this loop advances.
  for (size_t pos = 0; pos < text.size();) {
    if (forbiddenCharacter(next_code_point(text, pos)))
      return fail(routingError(kForbiddenCharacter));
  }

  // Starts as an empty success only so that both branches can assign to it.
  RoutingResult<std::string> value = std::string();
  if (kind == RuleKind::network) {
    value = networkTarget(text);
  } else {
    // For the suffix kind, "*.example.com" and ".example.com" both reduce to "example.com".
    // Because the dot is stripped after "*.", "*..x" becomes "x".
    if (kind == RuleKind::suffix) {
      // Only the start of the typed text is looked at, once each.
      if (text.substr(0, 2) == "*.") text.remove_prefix(2);
      if (text.substr(0, 1) == ".") text.remove_prefix(1);
    }
    value = domainTarget(text);
  }
  if (!value) return fail(std::move(value).error());
  // A checked rule never carries no-resolve, and its value is the normalised text, e.g.
  // "Example.COM." becomes "example.com".
  return UserRule{kind, std::move(value).value(), policy, false};
}

// Only ASCII passes, so a label in another script must already be in its ASCII form.
bool isValidDomainName(std::string_view label) {
  for (char c : label) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qorvane::ui
