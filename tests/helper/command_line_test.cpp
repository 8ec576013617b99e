// The helper's front: word splitting, usage lines, frames, exit statuses and
// the yaml-json command, checked byte for byte on the built program.
#include "helper/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;

const std::string kHelper = std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/qorvane-helper";
const std::string kUsage =
    "usage: qorvane-helper "
    "subscription|node-speed|chain|node-manager|geodata|nodes|spawn-core|yaml-json "
    "\xE2\x80\xA6\n";

using Words = std::vector<std::string>;

struct Expected {
  std::string out;
  std::string err;
  int status;
};

class HelperFront : public ::testing::Test {
 protected:
  // Runs the helper with QORVANE_LANG set to `lang` (unset when none).
  qt::ProgramResult run(const Words& words, std::optional<std::string> lang = std::nullopt,
                        const std::string& input = "") {
    qt::RunOptions options;
    options.stdin_text = input;
    options.env = {{"QORVANE_LANG", lang}};
    options.timeout = std::chrono::seconds(20);
    return qt::run_program(kHelper, words, options);
  }

  void expect(const Words& words, const Expected& e, std::optional<std::string> lang = std::nullopt,
              const std::string& input = "") {
    auto r = run(words, lang, input);
    std::string call;
    for (const auto& w : words) call += " [" + w + "]";
    call += lang ? " QORVANE_LANG=[" + *lang + "]" : " QORVANE_LANG unset";
    ASSERT_TRUE(r.started) << call << "\n" << r.describe();
    EXPECT_EQ(r.out, e.out) << call;
    EXPECT_EQ(r.err, e.err) << call;
    EXPECT_EQ(r.exit_code, e.status) << call << "\n" << r.describe();
  }

  qt::IsolatedEnv env_;
};

TEST_F(HelperFront, UsageErrorsOnStandardError) {
  const std::string sub_usage = "usage: qorvane-helper subscription test|fetch|update|save [URL]\n";
  const std::string spawn_usage = "usage: qorvane-helper spawn-core BINARY DIR LOGFILE PIDFILE\n";
  struct Case {
    Words words;
    Expected expected;
  };
  const Case cases[] = {
      {{}, {"", kUsage, 2}},
      {{"frobnicate"}, {"", "unknown command: frobnicate\n" + kUsage, 2}},
      {{"YAML-JSON"}, {"", "unknown command: YAML-JSON\n" + kUsage, 2}},
      {{""}, {"", "unknown command: \n" + kUsage, 2}},
      // Options before the command word make the option the command word.
      {{"--home", env_.root().path(), "subscription", "test"},
       {"", "unknown command: --home\n" + kUsage, 2}},
      {{"subscription"}, {"", sub_usage, 2}},
      {{"subscription", "bogus"}, {"", sub_usage, 2}},
      {{"subscription", "TEST", "https://example.invalid/"}, {"", sub_usage, 2}},
      {{"subscription", "--home", env_.root().path()}, {"", sub_usage, 2}},
      {{"subscription", "test", "https://example.invalid/", "extra"}, {"", sub_usage, 2}},
      {{"spawn-core", "a", "b", "c"}, {"", spawn_usage, 2}},
      {{"spawn-core", "a", "b", "c", "d", "e"}, {"", spawn_usage, 2}},
      {{"spawn-core"}, {"", spawn_usage, 2}},
  };
  for (const Case& c : cases) expect(c.words, c.expected);
}

TEST_F(HelperFront, ActionErrorsInJsonFrames) {
  const std::string nm_usage =
      "{\"error\":\"usage: qorvane-helper node-manager status|get|parse|save|delete\"}\n";
  const std::string chain_zh = "{\"error\":\"无法读取或应用链式配置。\"}\n";
  const std::string chain_en = "{\"error\":\"Could not read or apply the chain config.\"}\n";
  const std::string speed_zh = "{\"ok\":false,\"error\":\"请选择一个节点\"}\n";
  const std::string speed_en = "{\"ok\":false,\"error\":\"Choose a node\"}\n";
  struct Case {
    Words words;
    std::optional<std::string> lang;
    Expected expected;
  };
  const std::string home = env_.root().path();
  const Case cases[] = {
      {{"node-manager"}, std::nullopt, {nm_usage, "", 1}},
      {{"node-manager", "bogus", "--home", home}, std::nullopt, {nm_usage, "", 1}},
      {{"node-manager", "Status"}, "en", {nm_usage, "", 1}},
      {{"node-manager", "--name", "status"}, "en", {nm_usage, "", 1}},
      {{"chain"}, std::nullopt, {chain_zh, "", 1}},
      {{"chain"}, "en", {chain_en, "", 1}},
      {{"chain", "--home", home}, "zh", {chain_zh, "", 1}},
      {{"chain", "bogus"}, "en", {chain_en, "", 1}},
      {{"chain", "--entry", "status"}, "en", {chain_en, "", 1}},
      {{"chain"}, "EN", {chain_zh, "", 1}},
      {{"chain"}, "en ", {chain_zh, "", 1}},
      {{"chain"}, " en", {chain_zh, "", 1}},
      {{"chain"}, "En", {chain_zh, "", 1}},
      {{"chain"}, "", {chain_zh, "", 1}},
      {{"chain"}, "en_US", {chain_zh, "", 1}},
      {{"node-speed"}, std::nullopt, {speed_zh, "", 1}},
      {{"node-speed"}, "en", {speed_en, "", 1}},
      {{"node-speed", "--home", home}, "en", {speed_en, "", 1}},
      // "--node" as the last word is a flag, not a value option.
      {{"node-speed", "--node"}, "en", {speed_en, "", 1}},
      {{"node-speed", "--node"}, "EN", {speed_zh, "", 1}},
      {{"node-speed", "--Latency", "--lists", "node"}, "en", {speed_en, "", 1}},
  };
  for (const Case& c : cases) expect(c.words, c.expected, c.lang);
}

TEST_F(HelperFront, YamlJsonConvertsStandardInput) {
  struct Case {
    std::string input;
    std::string out;
  };
  const Case cases[] = {
      {"proxies:\n  - {name: \"HK 01\", type: ss, port: 443, udp: true, alpn: [h2]}\n  - name: "
       "JP\n    port: 0x50\n",
       "{\"proxies\":[{\"name\":\"HK "
       "01\",\"type\":\"ss\",\"port\":443,\"udp\":true,\"alpn\":[\"h2\"]},"
       "{\"name\":\"JP\",\"port\":80}]}\n"},
      {"", "null\n"},
      {"# nothing\n", "null\n"},
      {"\xEF\xBB\xBF[1, 1.0, -1, yes, '\xE9\xA6\x99\xE6\xB8\xAF']",
       "[1,1.0,-1,true,\"\xE9\xA6\x99\xE6\xB8\xAF\"]\n"},
      {"{\"a\":\"\\ud83c\\uddfa\\ud83c\\uddf8\"}",
       "{\"a\":\"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8\"}\n"},
      {"a: \"\\u0085\\u2028\\u007f\\ufffe\"", "{\"a\":\"\\u0085\\u2028\\u007f\\ufffe\"}\n"},
      // Input that is not UTF-8 counts as empty.
      {"a: 1\n\xFF\xFE", "null\n"},
      {"a: \"\xC0\xAF\"\n", "null\n"},
      {"\xED\xA0\xBD\xED\xB8\x80", "null\n"},
  };
  for (const Case& c : cases) expect({"yaml-json"}, {c.out, "", 0}, std::nullopt, c.input);
  // Options and extra words change nothing.
  expect({"yaml-json", "--home", env_.root().path(), "extra", "--flag"}, {"{\"a\":1}\n", "", 0},
         "en", "a: 1");
}

TEST_F(HelperFront, YamlJsonFailuresOnStandardError) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"a: [1\n", "did not find expected ',' or ']'"},
      {"a: 1\n---\nb: 2\n", "multiple YAML documents are not supported"},
      {std::string(201, '[') + std::string(201, ']'), "nesting too deep"},
      {"a: *missing\n", "unknown or recursive alias"},
      {"- &a 1\n- &a [*a]\n", "unknown or recursive alias"},
      {"a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, "
       "*c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, "
       "*e]\n"
       "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n",
       "too many alias expansions"},
      {"t: !!timestamp 2001-12-14\n", "unsupported tag !!timestamp"},
      {"p: !point 1\n", "unsupported tag !point"},
      {"!!map [1]", "tag does not match a sequence"},
      {"!!seq {a: 1}", "tag does not match a mapping"},
      {"!!seq x", "tag does not match a scalar"},
      {"!!int 1.5", "value is not an integer"},
      {"!!float x", "value is not a float"},
      {"!!bool maybe", "value is not a boolean"},
      {"!!null 0", "value is not null"},
      {"a: .inf\n", "infinite or NaN numbers are not supported"},
      {"1: one\n", "mapping keys must be strings"},
      {"a: {<<: 5}\n", "merge sources must be mappings"},
      {"a: \"\\ud83c\"\n", "found invalid Unicode character escape code"},
  };
  for (const Case& c : cases) expect({"yaml-json"}, {"", c.message + "\n", 1}, "en", c.input);
}

// ---- word splitting ----

TEST(CommandLine, WordsSplitIntoCommandPositionalsValuesAndFlags) {
  struct Case {
    Words words;
    std::string command;
    Words positionals;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    Words files;
  };
  const Case cases[] = {
      {{}, "", {}, {}, {}, {}},
      {{"node-manager", "save", "--name", "--json"},
       "node-manager",
       {"save"},
       {{"--name", "--json"}},
       {},
       {}},
      {{"geodata", "--files", "a", "b", "--json"}, "geodata", {}, {}, {"--json"}, {"a", "b"}},
      {{"geodata", "--files"}, "geodata", {}, {}, {}, {}},
      {{"geodata", "--files", "--", "x"}, "geodata", {"x"}, {}, {"--"}, {}},
      {{"geodata", "--files", "", "-", "a", "--check", "--files", "c", "--files"},
       "geodata",
       {},
       {},
       {"--check"},
       {"", "-", "a", "c"}},
      {{"geodata", "--files", "-x", "--home", "h"}, "geodata", {}, {{"--home", "h"}}, {}, {"-x"}},
      {{"x", "--name", "A", "--name", "B"}, "x", {}, {{"--name", "B"}}, {}, {}},
      {{"node-speed", "--node"}, "node-speed", {}, {}, {"--node"}, {}},
      {{"node-speed", "--list", "--latency", "--list"},
       "node-speed",
       {},
       {},
       {"--list", "--latency"},
       {}},
      {{"x", "-", "a", "--", "-v", ""}, "x", {"-", "a", "-v", ""}, {}, {"--"}, {}},
      {{"--home", "/h", "subscription", "test"},
       "--home",
       {"/h", "subscription", "test"},
       {},
       {},
       {}},
      {{"x", "--home", ""}, "x", {}, {{"--home", ""}}, {}, {}},
      {{"chain", "--entry", "--exit", "y"}, "chain", {"y"}, {{"--entry", "--exit"}}, {}, {}},
      {{"chain", "enable", "--entry", "A", "--exit", "B", "--node", "N", "--home", "H"},
       "chain",
       {"enable"},
       {{"--entry", "A"}, {"--exit", "B"}, {"--node", "N"}, {"--home", "H"}},
       {},
       {}},
      {{"nodes", "p", "127.0.0.1:9090", "s"}, "nodes", {"p", "127.0.0.1:9090", "s"}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    CommandLine line = parse_command_line(c.words);
    std::string call;
    for (const auto& w : c.words) call += " [" + w + "]";
    EXPECT_EQ(line.command, c.command) << call;
    EXPECT_EQ(line.positionals, c.positionals) << call;
    EXPECT_EQ(line.values, c.values) << call;
    EXPECT_EQ(line.flags, c.flags) << call;
    EXPECT_EQ(line.file_names, c.files) << call;
  }
}

TEST(CommandLine, HomeFolder) {
  EXPECT_EQ(resolve_home(parse_command_line({"x", "--home", "rel/dir"})), "rel/dir");
  EXPECT_EQ(resolve_home(parse_command_line({"x", "--home", ""})), "");
  char exe[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
  std::string folder(exe);
  folder.erase(folder.rfind('/'));
  EXPECT_EQ(resolve_home(parse_command_line({"x"})), folder);
  EXPECT_EQ(resolve_home(parse_command_line({"x", "--home"})), folder);
}

}  // namespace
}  // namespace qorvane
