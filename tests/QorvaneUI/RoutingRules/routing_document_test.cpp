/*
 * Tests the rules editor's round trip. parseRoutingDocument splits a config into the lines before
 * the rules: header (prefix), the rule list, and the lines after it (suffix). It reads the rule
 * list into a RoutingState of switches, a fallback policy and custom entries, or fails with a
 * localized message. render() writes a changed state back into the same frame: "mode: rule", a
 * standard block of basic rules, and MATCH quoted as the last rule. writeProtectedFile stores a
 * result owner-only and reports the path on failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "QorvaneUI/RoutingRules/RoutingDocument.h"
#include "QorvaneUI/ui_language.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using testing::Lang;
using testing::TempDir;
using testing::UseLanguage;

// Expected failure texts keyed by local IDs; each pair is (Chinese, English), in the order
// destructured below.
const std::map<std::string, std::pair<std::string, std::string>> kMessages = {
    {"P1",
     {"此配置的规则格式暂不支持可视化编辑。请使用 rules 下的逐行规则列表。",
      "This config's rule format can't be edited visually. Use a line-by-line list under rules."}},
    {"P2",
     {"发现复杂 YAML 规则格式。为保留原配置，本次不会改写。",
      "Found complex YAML rule syntax. The config was left unchanged to preserve it."}},
    {"P3", {"规则中有未闭合的引号。", "A rule has an unclosed quote."}},
    {"P4", {"此规则的引号格式暂不支持编辑。", "This rule's quoting can't be edited yet."}},
    {"P5", {"规则引号后存在无法识别的内容。", "Unrecognized content after a quoted rule."}},
    {"P6",
     {"此配置使用了高级 YAML 写法，暂不支持可视化编辑。",
      "This config uses advanced YAML and can't be edited visually."}},
    {"P7",
     {"配置需要在规则列表末尾保留一条 MATCH 兜底规则。",
      "The rule list must end with a MATCH fallback rule."}},
};

struct FailureCase {
  std::string name;
  std::string text;
  std::string id;
};

// The ID tells which check fails first. P1: no single top-level block-style rules: header. P7: no
// rules, or MATCH not the only and last rule, or a MATCH that is not exactly two pieces. P2:
// structure inside the list. P3/P4: single/double quotes that never close, or unsupported escapes.
// P5: text after a closing quote. P6: flow collections, anchors and aliases. In "ends in doubled
// quote", '' is an escaped quote, so the string never closes.
const FailureCase kFailures[] = {
    {"no header", "mode: rule\nproxies: []\n", "P1"},
    {"two headers", "rules:\n  - MATCH,DIRECT\nrules:\n  - MATCH,DIRECT\n", "P1"},
    {"flow list", "rules: [MATCH,DIRECT]\n", "P1"},
    {"indented header only", "top:\n  rules:\n    - MATCH,DIRECT\n", "P1"},
    {"header last", "mode: rule\nrules:", "P7"},
    {"only comments", "rules:\n  # nothing\n\n  # here\ndns: {}\n", "P7"},
    {"nested mapping", "rules:\n  - DOMAIN,example.com,DIRECT\n    extra: 1\n  - MATCH,DIRECT\n",
     "P2"},
    {"bare dash", "rules:\n  -\n  - MATCH,DIRECT\n", "P2"},
    {"dash without space", "rules:\n  -DOMAIN,example.com,DIRECT\n  - MATCH,DIRECT\n", "P2"},
    {"document marker", "rules:\n---\n  - MATCH,DIRECT\n", "P2"},
    {"unclosed single", "rules:\n  - 'DOMAIN,example.com,DIRECT\n  - MATCH,DIRECT\n", "P3"},
    {"single quote alone", "rules:\n  - '\n  - MATCH,DIRECT\n", "P3"},
    {"ends in doubled quote", "rules:\n  - 'DOMAIN,it''\n  - MATCH,DIRECT\n", "P3"},
    {"unclosed double", "rules:\n  - \"DOMAIN,example.com,DIRECT\n  - MATCH,DIRECT\n", "P4"},
    {"double quote alone", "rules:\n  - \"\n  - MATCH,DIRECT\n", "P4"},
    {"yaml hex escape", "rules:\n  - \"DOMAIN,\\x41.com,DIRECT\"\n  - MATCH,DIRECT\n", "P4"},
    {"escaped last quote", "rules:\n  - \"MATCH,DIRECT\\\"\n", "P4"},
    {"text after single", "rules:\n  - 'MATCH,DIRECT' trailing\n", "P5"},
    {"text after double", "rules:\n  - \"MATCH,DIRECT\"x\n", "P5"},
    {"flow sequence", "rules:\n  - [a, b]\n  - MATCH,DIRECT\n", "P6"},
    {"flow mapping", "rules:\n  - {a: b}\n  - MATCH,DIRECT\n", "P6"},
    {"alias", "rules:\n  - *rule\n  - MATCH,DIRECT\n", "P6"},
    {"anchor", "rules:\n  - &rule MATCH,DIRECT\n", "P6"},
    {"match not last", "rules:\n  - MATCH,DIRECT\n  - DOMAIN,example.com,PROXY\n", "P7"},
    {"two matches", "rules:\n  - MATCH,PROXY\n  - MATCH,DIRECT\n", "P7"},
    {"three pieces", "rules:\n  - MATCH,DIRECT,extra\n", "P7"},
    {"match alone", "rules:\n  - MATCH,\n", "P7"},
    {"no rule", "rules:\ndns: {}\n", "P7"},
};

// The same inputs are checked under both UI languages, so every message must exist in each.
TEST(RoutingDocumentParse, FailuresInBothLanguages) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    for (const auto& c : kFailures) {
      SCOPED_TRACE(c.name);
      auto document = parseRoutingDocument(c.text);
      ASSERT_FALSE(document.ok());
      const auto& [zh, en] = kMessages.at(c.id);
      EXPECT_EQ(document.error().message, lang == Lang::en ? en : zh) << c.id;
    }
  }
}

// Covers comments after the header and at column zero, a blank line, '' and \" escapes, trailing
// comments, a '#' without a space before it that stays part of the value (a#b), a tab-indented
// item and mixed-case mode.
const char* kConfig =
    "mixed-port: 7890\n"
    "mode: Global # the user's choice\n"
    "rules: # the list\n"
    "  - GEOSITE,category-ads-all,REJECT\n"
    "  # custom rules below\n"
    "\n"
    "  - 'DOMAIN-SUFFIX,it''s.example.com,DIRECT'   # quoted\n"
    "  - \"DOMAIN,\\\"q\\\".example.com,PROXY\" # double\n"
    "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve # trailing\n"
    "  - DOMAIN-KEYWORD,a#b,REJECT\n"
    "\t- GEOIP,private,DIRECT\n"
    "  - GEOIP,CN,DIRECT,no-resolve\n"
    "# at column zero\n"
    "  - GEOSITE,geolocation-!cn,PROXY\n"
    "  - GEOSITE,geolocation-!cn,DIRECT\n"
    "  - MATCH,PROXY\n"
    "dns:\n"
    "  enable: true\n";

TEST(RoutingDocumentParse, ReadsSwitchesEntriesAndFrame) {
  auto document = parseRoutingDocument(kConfig);
  ASSERT_TRUE(document.ok()) << document.error().message;
  EXPECT_EQ(document->source, kConfig);
  // The prefix stops at the rules: header line. The suffix starts at the first top-level key after
  // the list and ends with an empty string from the final line feed.
  EXPECT_EQ(document->prefix,
            (std::vector<std::string>{"mixed-port: 7890", "mode: Global # the user's choice"}));
  EXPECT_EQ(document->suffix, (std::vector<std::string>{"dns:", "  enable: true", ""}));
  // Comment lines inside the list are kept apart, in order, with their original indentation.
  EXPECT_EQ(document->comments,
            (std::vector<std::string>{"  # custom rules below", "# at column zero"}));
  // The mode value is read without its comment and lowercased.
  EXPECT_EQ(document->mode, "global");
  // ruleTexts are the unquoted rule values of every item, basic ones included, in file order.
  EXPECT_EQ(document->ruleTexts,
            (std::vector<std::string>{
                "GEOSITE,category-ads-all,REJECT", "DOMAIN-SUFFIX,it's.example.com,DIRECT",
                "DOMAIN,\"q\".example.com,PROXY", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
                "DOMAIN-KEYWORD,a#b,REJECT", "GEOIP,private,DIRECT", "GEOIP,CN,DIRECT,no-resolve",
                "GEOSITE,geolocation-!cn,PROXY", "GEOSITE,geolocation-!cn,DIRECT", "MATCH,PROXY"}));
  // blockAds, chinaDirect and fallback come from the basic rules (ads REJECT, China GEOIP, MATCH).
  // Those rules are not listed as entries.
  const RoutingState& state = document->state;
  EXPECT_TRUE(state.blockAds);
  EXPECT_TRUE(state.chinaDirect);
  EXPECT_EQ(state.fallback, "PROXY");
  // The geolocation rule of another policy is no basic rule.
  std::vector<RoutingEntry> expected = {
      {"DOMAIN-SUFFIX,it's.example.com,DIRECT",
       "  - 'DOMAIN-SUFFIX,it''s.example.com,DIRECT'   # quoted"},
      {"DOMAIN,\"q\".example.com,PROXY", "  - \"DOMAIN,\\\"q\\\".example.com,PROXY\" # double"},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
       "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve # trailing"},
      {"DOMAIN-KEYWORD,a#b,REJECT", "  - DOMAIN-KEYWORD,a#b,REJECT"},
      {"GEOSITE,geolocation-!cn,DIRECT", "  - GEOSITE,geolocation-!cn,DIRECT"},
  };
  // Each entry keeps its original line, so an unchanged rule is rendered exactly as it was
  // written, comment included.
  EXPECT_EQ(state.entries, expected);
}

TEST(RoutingDocumentRender, StandardBlockAndRuleMode) {
  auto document = parseRoutingDocument(kConfig);
  ASSERT_TRUE(document.ok());
  RoutingState state = document->state;
  // Only the first entry is kept. The added entry has no original line, so render must quote it
  // itself.
  state.entries.erase(state.entries.begin() + 1, state.entries.end());
  state.entries.push_back(RoutingEntry{"DOMAIN,o'neil.example.com,REJECT", std::nullopt});
  state.chinaDirect = true;
  state.blockAds = true;
  // A fallback containing a quote forces the single-quote escape in the MATCH line.
  state.fallback = "手动'选择";
  // Layout of the output: mode becomes rule, and the header loses its own comment. Kept comments
  // come right after the header, then the private-address block, the entries, the ads and China
  // rules when switched on, and MATCH last. A new rule is single-quoted with ' doubled, and the
  // China GEOIP rule is written without no-resolve.
  EXPECT_EQ(document->render(state),
            "mixed-port: 7890\n"
            "mode: rule\n"
            "rules:\n"
            "  # custom rules below\n"
            "# at column zero\n"
            "  - GEOSITE,private,DIRECT\n"
            "  - GEOIP,private,DIRECT,no-resolve\n"
            "  - 'DOMAIN-SUFFIX,it''s.example.com,DIRECT'   # quoted\n"
            "  - 'DOMAIN,o''neil.example.com,REJECT'\n"
            "  - GEOSITE,category-ads-all,REJECT\n"
            "  - GEOSITE,cn,DIRECT\n"
            "  - GEOIP,CN,DIRECT\n"
            "  - 'MATCH,手动''选择'\n"
            "dns:\n"
            "  enable: true\n");
  state.chinaDirect = false;
  state.blockAds = false;
  std::string bare = document->render(state);
  EXPECT_EQ(bare.find("GEOSITE,cn"), std::string::npos);
  EXPECT_EQ(bare.find("category-ads-all"), std::string::npos);
  // With both switches off, the rendered text must read back with the switches off. The entries
  // count is 2 because the private block is not an entry.
  auto reread = parseRoutingDocument(bare);
  ASSERT_TRUE(reread.ok());
  EXPECT_FALSE(reread->state.chinaDirect);
  EXPECT_FALSE(reread->state.blockAds);
  EXPECT_EQ(reread->state.fallback, state.fallback);
  ASSERT_EQ(reread->state.entries.size(), 2u);
  EXPECT_EQ(reread->state.entries[1].text, "DOMAIN,o'neil.example.com,REJECT");
}

TEST(RoutingDocumentRender, ModeLineCases) {
  struct Case {
    std::string text;
    std::string mode;
    std::string rendered;
  };
  // Case 1: no mode line, so the mode defaults to "rule" and "mode: rule" is put before the
  // header; the output keeps the input's lack of a final line feed. Case 2: an indented mode: is
  // not top-level and stays. Case 3: the first top-level mode line is read ('Direct' becomes
  // direct) and is the one rewritten. Case 4: both quote layers and inner blanks are stripped,
  // giving global.
  const Case cases[] = {
      {"rules:\n  - MATCH,DIRECT", "rule",
       "mode: rule\nrules:\n  - GEOSITE,private,DIRECT\n"
       "  - GEOIP,private,DIRECT,no-resolve\n  - 'MATCH,DIRECT'"},
      {"  mode: global\nrules:\n  - MATCH,DIRECT\n", "rule",
       "mode: rule\n  mode: global\nrules:\n  - GEOSITE,private,DIRECT\n"
       "  - GEOIP,private,DIRECT,no-resolve\n  - 'MATCH,DIRECT'"},
      {"rules:\n  - MATCH,DIRECT\nmode: 'Direct'\nmode: global\n", "direct",
       "rules:\n  - GEOSITE,private,DIRECT\n  - GEOIP,private,DIRECT,no-resolve\n  - "
       "'MATCH,DIRECT'\n"
       "mode: rule\nmode: global\n"},
      {"mode:  \" 'GLOBAL' \"  # comment\nrules:\n  - MATCH,DIRECT", "global",
       "mode: rule\nrules:\n  - GEOSITE,private,DIRECT\n  - GEOIP,private,DIRECT,no-resolve\n  - "
       "'MATCH,DIRECT'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto document = parseRoutingDocument(c.text);
    ASSERT_TRUE(document.ok()) << document.error().message;
    EXPECT_EQ(document->mode, c.mode);
    EXPECT_EQ(document->render(document->state), c.rendered);
  }
}

TEST(RoutingDocumentParse, CrLfLinesParseLikeLf) {
  std::string lf =
      "mode: rule\nrules:\n  - DOMAIN,example.com,DIRECT # c\n  - MATCH,PROXY\ndns: {}\n";
  std::string crlf;
  // Every LF is turned into CR LF to build the same document with Windows line ends.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = parseRoutingDocument(lf);
  auto b = parseRoutingDocument(crlf);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // source keeps the text as given, while state and render match the LF version, and render writes
  // LF only.
  EXPECT_EQ(b->source, crlf);
  EXPECT_EQ(a->state, b->state);
  EXPECT_EQ(a->render(a->state), b->render(b->state));
  EXPECT_EQ(b->render(b->state).find('\r'), std::string::npos);
  // CRs right before a line feed end the line with it, so the rendered text
  // reads back into the same lines.
  auto doubled = parseRoutingDocument(
      "mode: global\r\r\nrules:\r\r\n  - DOMAIN,example.com,DIRECT\r\r\n"
      "  - MATCH,PROXY\r\r\ndns: {}\r\r\n");
  ASSERT_TRUE(doubled.ok());
  // "\r\r\n" counts as one line end, so no CR remains in the rule value.
  EXPECT_EQ(doubled->state.entries[0].text, "DOMAIN,example.com,DIRECT");
  std::string rendered = doubled->render(doubled->state);
  EXPECT_EQ(rendered.find('\r'), std::string::npos);
  EXPECT_EQ(parseRoutingDocument(rendered)->state, doubled->state);
  // A lone CR stays inside its line.
  auto lone = parseRoutingDocument("rules:\n  - 'MATCH,DIRECT\r'\n");
  ASSERT_TRUE(lone.ok());
  // A CR not followed by a line feed is part of the quoted value.
  EXPECT_EQ(lone->state.fallback, "DIRECT\r");
  // CRs at the very end of the text end the last line too: rendered, that
  // line is followed by a line feed and must read back the same.
  auto last = parseRoutingDocument("x: 1\nrules: # r\n  - MATCH,E,\n  # c\r");
  ASSERT_TRUE(last.ok());
  std::string once = last->render(last->state);
  auto back = parseRoutingDocument(once);
  ASSERT_TRUE(back.ok());
  // After one render the output is a fixed point: parsing and rendering it again gives the same
  // text.
  EXPECT_EQ(back->render(back->state), once);
  EXPECT_EQ(once.find('\r'), std::string::npos);
}

TEST(RoutingDocumentRender, RenderedTextReadsBackAndRendersTheSame) {
  auto document = parseRoutingDocument(kConfig);
  ASSERT_TRUE(document.ok());
  RoutingState state = document->state;
  // Quotes at the edges of a value must survive quoting on render and unquoting on parse.
  state.entries.push_back(RoutingEntry{"DOMAIN,'quoted'.example.com,DIRECT", std::nullopt});
  std::string once = document->render(state);
  auto again = parseRoutingDocument(once);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->state.entries.back().text, "DOMAIN,'quoted'.example.com,DIRECT");
  // Rendering the reparsed state reproduces the first render exactly.
  EXPECT_EQ(again->render(again->state), once);
}

TEST(ProtectedFile, WritesOwnerOnlyAndNamesTheFileOnFailure) {
  TempDir dir;
  // The file starts with mode 0644 so the test can show the write resets the mode to 0600.
  std::string path = dir.write("config.yaml", "old", 0644);
  ASSERT_TRUE(writeProtectedFile("new", path).ok());
  EXPECT_EQ(*dir.read("config.yaml"), "new");
  EXPECT_EQ(testing::file_mode(path), 0600u);

  // A folder in the target's place: the write fails and leaves no sibling.
  dir.mkdir("taken/inside");
  // A directory sits where the file should be, so the write fails.
  auto failed = writeProtectedFile("x", dir.file("taken"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().path, dir.file("taken"));
  // Three entries means the failed write left no temporary file beside the target.
  EXPECT_EQ(testing::folder_snapshot(dir.path()).size(), 3u);  // config.yaml, taken, taken/inside
  UseLanguage english(Lang::en);
  // The English message must name the failing path.
  std::string message = describeFileError(failed.error(), FileAccess::writing);
  EXPECT_NE(message.find(dir.file("taken")), std::string::npos) << message;
}

}  // namespace
}  // namespace qorvane::ui
