// The values of the routing rules: rule kinds and policies, the custom rule
// the editor can open, entries of the rules list, the state the window edits,
// and the checks that turn a typed target into a rule.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QorvaneUI/Shell/UserError.h"
#include "base/result.h"

namespace qorvane::ui {

template <class T>
using RoutingResult = Result<T, RoutingError>;

enum class RuleKind { suffix, domain, network };
inline constexpr std::array<RuleKind, 3> kAllRuleKinds{RuleKind::suffix, RuleKind::domain,
                                                       RuleKind::network};
// The rule keyword: "DOMAIN-SUFFIX", "DOMAIN", "IP-CIDR".
std::string_view rawValue(RuleKind kind);
// Exact, case-sensitive match of the whole keyword.
std::optional<RuleKind> ruleKindFromRaw(std::string_view raw);
std::string title(RuleKind kind);

// "PROXY" and "手动选择" are the configuration's two main proxy groups.
enum class RulePolicy { proxy, direct, reject, manual };
inline constexpr std::array<RulePolicy, 4> kAllRulePolicies{RulePolicy::proxy, RulePolicy::direct,
                                                            RulePolicy::reject, RulePolicy::manual};
std::string_view rawValue(RulePolicy policy);
std::optional<RulePolicy> rulePolicyFromRaw(std::string_view raw);
std::string title(RulePolicy policy);

// One custom rule in the form the editor can show and change.
struct UserRule {
  RuleKind kind = RuleKind::suffix;
  std::string value;  // a domain, or an address with a prefix length
  RulePolicy policy = RulePolicy::proxy;
  bool noResolve = false;  // the rule carries the option "no-resolve"

  // Keyword, value, policy and ",no-resolve" joined by commas, unquoted.
  std::string line() const;
  // None for an advanced rule the editor cannot open.
  static std::optional<UserRule> fromRuleText(std::string_view text);

  bool operator==(const UserRule&) const = default;
};

// One custom rule of the rules list.
struct RoutingEntry {
  std::string text;  // the rule as the core reads it: no list marker, no quoting
  // The configuration line it was read from, written back unchanged; none
  // for a rule added or changed in the window.
  std::optional<std::string> originalLine;

  static RoutingEntry fromRule(const UserRule& rule);

  bool operator==(const RoutingEntry&) const = default;
};

// What the routing rules window edits.
struct RoutingState {
  bool chinaDirect = false;           // China sites and addresses go direct
  bool blockAds = false;              // common ad domains are rejected
  std::string fallback;               // the policy after "MATCH,", as written
  std::vector<RoutingEntry> entries;  // custom rules in file order

  bool operator==(const RoutingState&) const = default;
};

// Checks and normalises a typed target for the kind; the rule has the given
// policy and no "no-resolve".
RoutingResult<UserRule> validateRuleTarget(RuleKind kind, std::string_view target,
                                           RulePolicy policy);

// Every character an ASCII letter, digit or "-" (true for an empty label).
bool isValidDomainName(std::string_view label);

}  // namespace qorvane::ui
