/*
 * Checks the routing model's pure functions against fixed tables. validateRuleTarget either turns
 * typed text into a rule or returns a message in the active language. fromRuleText reads rule
 * lines back or refuses them, and line() and RoutingEntry::fromRule write them. The kinds' and
 * policies' titles and raw values are also checked. In the target table, each input is paired with
 * either the expected value or a key into kMessages, so one loop covers both successes and
 * failures. UseLanguage switches the language for its scope, so the same rows run once in Chinese
 * and once in English.
 */
#include <gtest/gtest.h>

#include <map>

#include "QorvaneUI/RoutingRules/RoutingModel.h"
#include "QorvaneUI/ui_language.h"

namespace qorvane::ui {
namespace {

using testing::Lang;
using testing::UseLanguage;

// The checks' messages by id, in both languages.
const std::map<std::string, std::pair<std::string, std::string>> kMessages = {
    {"M1", {"请填写网站地址或 IP 网段。", "Enter a website or IP range."}},
    {"M2", {"地址不能包含换行、逗号或 #。", "The address can't contain line breaks, commas or #."}},
    {"M3",
     {"请输入有效 IP 网段，例如 192.168.1.0/24。", "Enter a valid IP range, e.g. 192.168.1.0/24."}},
    {"M4",
     {"IP 地址不正确，例如 192.168.1.0/24 或 2001:db8::/32。",
      "Invalid IP address, e.g. 192.168.1.0/24 or 2001:db8::/32."}},
    {"M5",
     {"网段长度不正确，IPv4 为 0–32，IPv6 为 0–128。",
      "Invalid prefix length: 0–32 for IPv4, 0–128 for IPv6."}},
    {"M6",
     {"请输入网站域名或网址，例如 example.com。", "Enter a domain or URL, e.g. example.com."}},
    {"M7",
     {"请输入正确域名；IP 地址请选择「IP 地址 / 网段」。",
      "Enter a valid domain; for IP addresses choose \"IP address / range\"."}},
};

// expected is looked up in kMessages first, so an expected value that equalled a message id would
// be treated as an expected failure.
struct TargetCase {
  RuleKind kind;
  std::string typed;
  std::string expected;  // the value, or a message id
};

// Builds n copies of c for the length rows; label(63) is 63 letters, the longest label the table
// expects to pass, and label(64) the shortest it expects to fail.
std::string label(size_t n, char c = 'a') {
  return std::string(n, c);
}

// Rows are independent of one another. A failure row names the exact message, so if a different
// check catches an input first, that row's expected id must change.
const TargetCase kTargets[] = {
    // Suffix prefixes and clean-up.
    {RuleKind::suffix, "  *.Example.COM.  ", "example.com"},
    {RuleKind::suffix, "*..example.com", "example.com"},
    {RuleKind::suffix, ".example.com", "example.com"},
    {RuleKind::suffix, "..example.com", "M7"},
    {RuleKind::suffix, "*.*.example.com", "M7"},
    {RuleKind::suffix, "https://*.example.com/", "M7"},
    {RuleKind::domain, "*.example.com", "M7"},
    {RuleKind::domain, ".example.com", "M7"},
    // URLs: host only; schemes, users.
    {RuleKind::domain, "https://www.example.com:8443/a/b?q=1", "www.example.com"},
    {RuleKind::domain, "HTTP://Example.com", "example.com"},
    {RuleKind::domain, "www.example.com:8080", "www.example.com"},
    {RuleKind::domain, "ftp://example.com", "M6"},
    {RuleKind::domain, "user@example.com", "M6"},
    {RuleKind::suffix, "https://user:pw@example.com", "M6"},
    {RuleKind::domain, "https://", "M6"},
    {RuleKind::domain, "https:///path", "M6"},
    {RuleKind::domain, "exa mple.com", "M6"},
    {RuleKind::domain, "example.com:port", "M6"},
    {RuleKind::domain, "example.com:70000", "M6"},
    // Labels.
    {RuleKind::domain, "192.168.1.1", "M7"},
    {RuleKind::suffix, "10.0.0.1", "M7"},
    {RuleKind::domain, "[2001:db8::1]", "M7"},
    {RuleKind::domain, "a-b.example.com", "a-b.example.com"},
    {RuleKind::domain, "-a.example.com", "M7"},
    {RuleKind::domain, "a-.example.com", "M7"},
    {RuleKind::domain, "a..example.com", "M7"},
    {RuleKind::domain, "bücher.example", "M7"},
    {RuleKind::domain, "under_score.example.com", "M7"},
    {RuleKind::domain, label(63) + ".com", label(63) + ".com"},
    {RuleKind::domain, label(64) + ".com", "M7"},
    // 253 bytes: four labels of 63 and a dot between each, then one more letter.
    {RuleKind::domain, label(63) + "." + label(63) + "." + label(63) + "." + label(61),
     label(63) + "." + label(63) + "." + label(63) + "." + label(61)},
    {RuleKind::domain, label(63) + "." + label(63) + "." + label(63) + "." + label(62), "M7"},
    {RuleKind::domain, label(63) + "." + label(63) + "." + label(63) + "." + label(61) + ".",
     label(63) + "." + label(63) + "." + label(63) + "." + label(61)},
    // Trimming and forbidden characters.
    {RuleKind::domain, "", "M1"},
    {RuleKind::network, " \t\u3000\n ", "M1"},
    {RuleKind::domain, "\texample.com\t", "example.com"},
    {RuleKind::domain, "exa\tmple.com", "M2"},
    {RuleKind::domain, "example.com,DIRECT", "M2"},
    {RuleKind::domain, "example.com#x", "M2"},
    {RuleKind::domain, "exa\u2028mple.com", "M2"},
    {RuleKind::network, "10.0.0.0/8\r10.0.0.0/8", "M2"},
    // Networks.
    {RuleKind::network, "10.0.0.1", "10.0.0.1/32"},
    {RuleKind::network, "2001:DB8::1", "2001:db8::1/128"},
    {RuleKind::network, "10.1.2.3/8", "10.1.2.3/8"},
    {RuleKind::network, "192.168.1.0/+24", "192.168.1.0/24"},
    {RuleKind::network, "192.168.1.0/024", "192.168.1.0/24"},
    {RuleKind::network, "0.0.0.0/-0", "0.0.0.0/0"},
    {RuleKind::network, "::/0", "::/0"},
    {RuleKind::network, "10.0.0.0/33", "M5"},
    {RuleKind::network, "2001:db8::/129", "M5"},
    {RuleKind::network, "2001:db8::/128", "2001:db8::/128"},
    {RuleKind::network, "10.0.0.0/", "M5"},
    {RuleKind::network, "10.0.0.0/-1", "M5"},
    {RuleKind::network, "10.0.0.0/24x", "M5"},
    {RuleKind::network, "10.0.0.0/+-1", "M5"},
    {RuleKind::network, "10.0.0.0/99999999999999999999", "M5"},
    {RuleKind::network, "10.0.0.0/8/8", "M3"},
    {RuleKind::network, "nonsense//", "M3"},
    {RuleKind::network, "010.0.0.1/8", "M4"},
    {RuleKind::network, "10.0.1/24", "M4"},
    {RuleKind::network, "example.com", "M4"},
    {RuleKind::network, "[::1]/128", "M4"},
};

// Every row is validated with the direct policy. A message id must fail with that language's
// wording, and any other expected text must succeed as a rule of the row's kind with that value,
// direct policy and a false last field.
TEST(RuleTargets, CasesInBothLanguages) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    for (const auto& c : kTargets) {
      // The typed text sits in brackets, so leading and trailing whitespace stays visible in the
      // failure trace.
      SCOPED_TRACE(std::string(rawValue(c.kind)) + " [" + c.typed + "]");
      auto rule = validateRuleTarget(c.kind, c.typed, RulePolicy::direct);
      auto message = kMessages.find(c.expected);
      if (message == kMessages.end()) {
        // ASSERT_TRUE returns from the whole test at the first bad row, not just this row; the
        // streamed message shows which check refused the input.
        ASSERT_TRUE(rule.ok()) << rule.error().message;
        EXPECT_EQ(*rule, (UserRule{c.kind, c.expected, RulePolicy::direct, false}));
      } else {
        // When a failure was expected, the accepted value is printed.
        ASSERT_FALSE(rule.ok()) << rule->value;
        const auto& [zh, en] = message->second;
        EXPECT_EQ(rule.error().message, lang == Lang::en ? en : zh) << c.expected;
        // For these validation errors, description() must equal message, so it adds no extra text.
        EXPECT_EQ(rule.error().description(), rule.error().message);
      }
    }
  }
}

// A nullopt rule means the text must not read back as a simple rule.
struct RuleTextCase {
  std::string text;
  std::optional<UserRule> rule;
};

// Reading is strict: kind and policy must match their raw values exactly, there must be no space
// before the policy, and no-resolve is accepted only as IP-CIDR's fourth field in lower case. A
// space after the first comma, or an empty target, still reads as a rule with the untrimmed value,
// so fromRuleText does not validate targets. IP-CIDR6, GEOIP, MATCH and the empty line all give
// nullopt.
TEST(RuleTexts, ReadBackOrAdvanced) {
  const RuleTextCase cases[] = {
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
       UserRule{RuleKind::network, "10.0.0.0/8", RulePolicy::direct, true}},
      {"DOMAIN-SUFFIX,example.com,PROXY",
       UserRule{RuleKind::suffix, "example.com", RulePolicy::proxy, false}},
      {"DOMAIN,example.com,手动选择",
       UserRule{RuleKind::domain, "example.com", RulePolicy::manual, false}},
      {"DOMAIN, example.com,REJECT",
       UserRule{RuleKind::domain, " example.com", RulePolicy::reject, false}},
      {"DOMAIN,,DIRECT", UserRule{RuleKind::domain, "", RulePolicy::direct, false}},
      {"DOMAIN,example.com,DIRECT,no-resolve", std::nullopt},
      {"IP-CIDR,10.0.0.0/8,DIRECT,NO-RESOLVE", std::nullopt},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,extra", std::nullopt},
      {"DOMAIN,example.com, DIRECT", std::nullopt},
      {"domain,example.com,DIRECT", std::nullopt},
      {"DOMAIN,example.com,Proxy", std::nullopt},
      {"IP-CIDR6,2001:db8::/32,DIRECT", std::nullopt},
      {"GEOIP,CN,DIRECT", std::nullopt},
      {"MATCH,PROXY", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UserRule::fromRuleText(c.text), c.rule);
  }
}

// For each rule, line() followed by fromRuleText must give back an equal rule. The rules include
// IPv6 with no-resolve and the manual policy, whose raw value is the group name.
TEST(RuleTexts, LinesReadBackToTheSameRule) {
  const UserRule rules[] = {
      {RuleKind::network, "2001:db8::/32", RulePolicy::reject, true},
      {RuleKind::network, "10.0.0.0/8", RulePolicy::manual, false},
      {RuleKind::suffix, "example.com", RulePolicy::proxy, false},
      {RuleKind::domain, "www.example.com", RulePolicy::direct, false},
  };
  for (const auto& rule : rules) {
    EXPECT_EQ(UserRule::fromRuleText(rule.line()), rule) << rule.line();
  }
  EXPECT_EQ(rules[0].line(), "IP-CIDR,2001:db8::/32,REJECT,no-resolve");
  EXPECT_EQ(rules[1].line(), "IP-CIDR,10.0.0.0/8,手动选择");
  // fromRule stores the line as text and leaves originalLine empty. An entry whose originalLine
  // holds the same text compares unequal, so equality includes originalLine.
  RoutingEntry entry = RoutingEntry::fromRule(rules[2]);
  EXPECT_EQ(entry.text, "DOMAIN-SUFFIX,example.com,PROXY");
  EXPECT_FALSE(entry.originalLine.has_value());
  EXPECT_NE(entry, (RoutingEntry{entry.text, entry.text}));
}

// Raw values parse case-sensitively. Titles follow the active language, and the expected vectors
// fix the order of kAllRuleKinds and kAllRulePolicies.
TEST(RuleKindsAndPolicies, RawValuesTitlesAndOrder) {
  EXPECT_EQ(ruleKindFromRaw("DOMAIN-SUFFIX"), RuleKind::suffix);
  EXPECT_EQ(ruleKindFromRaw("domain"), std::nullopt);
  EXPECT_EQ(rulePolicyFromRaw("手动选择"), RulePolicy::manual);
  EXPECT_EQ(rulePolicyFromRaw("Proxy"), std::nullopt);
  std::vector<std::string> en, zh;
  {
    UseLanguage use(Lang::en);
    for (RuleKind k : kAllRuleKinds) en.push_back(title(k));
    for (RulePolicy p : kAllRulePolicies) en.push_back(title(p));
  }
  {
    UseLanguage use(Lang::zh);
    for (RuleKind k : kAllRuleKinds) zh.push_back(title(k));
    for (RulePolicy p : kAllRulePolicies) zh.push_back(title(p));
  }
  EXPECT_EQ(
      en, (std::vector<std::string>{"Site and subdomains", "This domain only", "IP address / range",
                                    "Proxy · Auto", "Direct", "Block", "Proxy · Manual"}));
  EXPECT_EQ(zh, (std::vector<std::string>{"网站及其子域名", "仅此域名", "IP 地址 / 网段",
                                          "代理 · 自动选择", "直连", "拦截", "代理 · 手动选择"}));
  // The policies' raw values follow the same order; the last one is the group name that rule lines
  // carry.
  std::vector<std::string> raws;
  for (RulePolicy p : kAllRulePolicies) raws.emplace_back(rawValue(p));
  EXPECT_EQ(raws, (std::vector<std::string>{"PROXY", "DIRECT", "REJECT", "手动选择"}));
}

// isValidDomainName is called here on single labels. Letters of either case, digits and hyphens
// pass; underscores, non-ASCII letters and the wildcard fail. The empty string passes, so empty
// labels such as in a..example.com must be caught elsewhere, as the target table shows.
TEST(RuleTargets, LabelTest) {
  EXPECT_TRUE(isValidDomainName(""));
  EXPECT_TRUE(isValidDomainName("Ab-9"));
  EXPECT_FALSE(isValidDomainName("a_b"));
  EXPECT_FALSE(isValidDomainName("ü"));
  EXPECT_FALSE(isValidDomainName("*"));
}

}  // namespace
}  // namespace qorvane::ui
