// The helper's front: word splitting, usage lines, frames, exit statuses and
// the yaml-json command, checked byte for byte on the built program.
#include "helper/command_line.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/commands.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;

// The built helper, at a path under the bundle folder fixed at compile time, and the top-level
// usage line it prints on standard error.
const std::string kHelper = std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/qorvane-helper";
const std::string kUsage =
    "usage: qorvane-helper "
    "subscription|node-speed|chain|node-manager|geodata|nodes|spawn-core|yaml-json "
    "\xE2\x80\xA6\n";

using Words = std::vector<std::string>;

// The exact standard output, standard error and exit status expected from one run.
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
    // An empty optional unsets QORVANE_LANG rather than setting it to an empty value.
    options.env = {{"QORVANE_LANG", lang}};
    options.timeout = std::chrono::seconds(20);
    return qt::run_program(kHelper, words, options);
  }

  void expect(const Words& words, const Expected& e, std::optional<std::string> lang = std::nullopt,
              const std::string& input = "") {
    auto r = run(words, lang, input);
    // Words are shown in brackets, so empty words and stray spaces are visible in failure
    // messages.
    std::string call;
    for (const auto& w : words) call += " [" + w + "]";
    call += lang ? " QORVANE_LANG=[" + *lang + "]" : " QORVANE_LANG unset";
    // Stops if the program did not start, so its empty output is not reported as a mismatch.
    ASSERT_TRUE(r.started) << call << "\n" << r.describe();
    EXPECT_EQ(r.out, e.out) << call;
    EXPECT_EQ(r.err, e.err) << call;
    EXPECT_EQ(r.exit_code, e.status) << call << "\n" << r.describe();
  }

  qt::IsolatedEnv env_;
};

// Usage errors go to standard error with exit status 2 and nothing on standard output. The command
// word is matched exactly, so an upper-case or empty word is unknown.
TEST_F(HelperFront, UsageErrorsOnStandardError) {
  const std::string sub_usage = "usage: qorvane-helper subscription test|fetch|update|save [URL]\n";
  const std::string spawn_usage = "usage: qorvane-helper spawn-core BINARY DIR LOGFILE PIDFILE\n";
  struct Case {
    Words words;
    Expected expected;
  };
  // Subcommand usage is shown when the action is unknown or wrongly cased, when an option takes
  // the action's place, or when the word count is off. subscription takes one action and at most
  // one URL; spawn-core takes exactly four words.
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

// Action errors are JSON frames on standard output with exit status 1 and nothing on standard
// error. The node-manager usage frame is English whatever the language, and the node-speed frame
// also carries ok false.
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
  // Only QORVANE_LANG equal to exactly "en" gives English. Unset, empty, other case, padded, or
  // with a region suffix, the text is Chinese.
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

// yaml-json reads standard input and prints compact JSON. Hex integers become decimal, yes becomes
// true and 1.0 stays a float. Empty or comment-only input gives null. Escaped surrogate pairs are
// joined, and escaped special code points stay escaped.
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
  // Success prints only on standard output and exits 0.
  for (const Case& c : cases) expect({"yaml-json"}, {c.out, "", 0}, std::nullopt, c.input);
  // Options and extra words change nothing.
  expect({"yaml-json", "--home", env_.root().path(), "extra", "--flag"}, {"{\"a\":1}\n", "", 0},
         "en", "a: 1");
}

// Each parse failure prints its message on standard error with exit status 1 and nothing on
// standard output.
TEST_F(HelperFront, YamlJsonFailuresOnStandardError) {
  struct Case {
    std::string input;
    std::string message;
  };
  // 201 opening brackets exceed the depth limit. In the alias case each level repeats the previous
  // one ten times: a has 10 scalars, b 100, and g would have ten million.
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

// ---- output that does not arrive, and input past the ceiling ----

// Runs the helper through sh after `setup`, which may point its streams
// elsewhere: the helper is "$0", its words "$@".
qt::ProgramResult run_after(const std::string& setup, const Words& words,
                            std::optional<std::string> lang = "en", const std::string& input = "") {
  // sh -c takes the word after the script as $0, so the helper is $0 and the words follow as $@.
  // exec replaces the shell, so the helper runs with the redirected streams and its exit status is
  // the one reported.
  Words args{"-c", setup + "\nexec \"$0\" \"$@\"", kHelper};
  args.insert(args.end(), words.begin(), words.end());
  qt::RunOptions options;
  options.stdin_text = input;
  options.env = {{"QORVANE_LANG", lang}};
  // A longer timeout than run's, for the large-input cases.
  options.timeout = std::chrono::seconds(60);
  return qt::run_program("/bin/sh", args, options);
}

// A failed write to standard output is an error: the helper exits 1 and names the system error on
// standard error. A stream opened only for reading fails like a closed one.
TEST(HelperOutput, FailedWritesAreFailures) {
  const std::string full = "could not write standard output: No space left on device\n";
  const std::string closed = "could not write standard output: Bad file descriptor\n";
  const std::string sub_usage = "usage: qorvane-helper subscription test|fetch|update|save [URL]\n";
  struct Case {
    const char* label;
    std::string setup;  // runs in the shell before the helper
    Words words;
    std::string input;
    std::string err;
    int status;
  };
  // Long output shows that the failure is still caught when it happens on a later flush.
  const std::string big(200000, 'x');  // more than one buffer of output
  const Case cases[] = {
      {"yaml-json to a full device", "exec >/dev/full", {"yaml-json"}, "a: 1\n", full, 1},
      {"yaml-json with standard output closed", "exec >&-", {"yaml-json"}, "a: 1\n", closed, 1},
      {"yaml-json to a stream opened for reading",
       "exec 1</dev/null",
       {"yaml-json"},
       "a: 1\n",
       closed,
       1},
      {"long output to a full device",
       "exec >/dev/full",
       {"yaml-json"},
       "a: " + big + "\n",
       full,
       1},
      {"a failure frame to a full device", "exec >/dev/full", {"chain"}, "", full, 1},
      {"a speed frame with standard output closed", "exec >&-", {"node-speed"}, "", closed, 1},
      // Nothing was written to standard output: only the usage error shows.
      {"a usage error beside a full device", "exec >/dev/full", {"subscription"}, "", sub_usage, 2},
      {"yaml-json with nothing to write but its failure",
       "exec >/dev/full",
       {"yaml-json"},
       "a: [\n",
       "did not find expected node content\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = run_after(c.setup, c.words, "en", c.input);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.status) << r.describe();
  }
}

TEST(HelperInput, StandardInputHasACeiling) {
  qt::TempDir dir("qorvane-input");
  // 64 MiB, which is 67108864 bytes.
  const off_t limit = 64 << 20;
  // Sparse files: as large as they claim, without the disk space.
  auto sized = [&](const std::string& name, off_t size) {
    std::string path = dir.write(name, "");
    if (::truncate(path.c_str(), size) != 0) throw std::runtime_error("truncate " + path);
    return path;
  };
  // 64 is widened to off_t before the shift, since 64 << 30 overflows an int.
  const std::string huge = sized("huge", off_t{64} << 30);
  const std::string at_limit = sized("at-limit", limit);
  const std::string past_limit = sized("past-limit", limit + 1);
  const std::string past_by_ten = sized("past-by-ten", limit + 10);
  const std::string over_en = "The input is over the 64 MB limit.\n";
  const std::string over_zh = "输入超过 64 MB 上限。\n";
  // Read whole, 64 MiB of zero bytes is refused by the YAML reader, not the ceiling.
  const std::string read_whole = "control characters are not allowed\n";
  struct Case {
    const char* label;
    std::string setup;
    std::optional<std::string> lang;
    std::string err;
  };
  // Exactly 64 MiB is accepted, then rejected by the YAML reader, while one byte more gets the
  // size message. With QORVANE_LANG unset the message is Chinese. dd shares the redirected
  // descriptor, so its ten-byte read moves the offset the helper starts from.
  const Case cases[] = {
      {"a 64 GiB file", "exec <'" + huge + "'", "en", over_en},
      {"a 64 GiB file, in Chinese", "exec <'" + huge + "'", std::nullopt, over_zh},
      {"a file of exactly 64 MiB", "exec <'" + at_limit + "'", "en", read_whole},
      {"a file one byte larger", "exec <'" + past_limit + "'", "en", over_en},
      // What counts is the input left: here 64 MiB once ten bytes are read.
      {"a file read from byte ten",
       "exec <'" + past_by_ten + "'; dd bs=10 count=1 of=/dev/null 2>/dev/null", "en", read_whole},
      {"a stream of exactly 64 MiB", "head -c 67108864 /dev/zero | \"$0\" \"$@\"; exit $?", "en",
       read_whole},
      {"a stream one byte longer", "head -c 67108865 /dev/zero | \"$0\" \"$@\"; exit $?", "en",
       over_en},
      {"an endless stream", "\"$0\" \"$@\" </dev/zero; exit $?", "en", over_en},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = run_after(c.setup, {"yaml-json"}, c.lang);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, 1) << r.describe();
  }
}

// Commands for run_command: three throw different kinds of value and one returns normally.
int throws_bad_alloc(const CommandLine&) {
  throw std::bad_alloc();
}
int throws_length_error(const CommandLine&) {
  throw std::length_error("basic_string::_M_create");
}
int throws_other(const CommandLine&) {
  throw 42;
}
int returns_three(const CommandLine&) {
  return 3;
}

// run_command turns every throw into exit status 1. bad_alloc prints out of memory, any other
// std::exception prints unexpected failure plus what(), and anything else prints unexpected
// failure alone. A normal return passes its status through with nothing printed.
TEST(HelperCommand, NoExceptionEndsTheHelper) {
  struct Case {
    Command command;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"bad-alloc", throws_bad_alloc}, 1, "out of memory\n"},
      {{"length-error", throws_length_error}, 1, "unexpected failure: basic_string::_M_create\n"},
      {{"other", throws_other}, 1, "unexpected failure\n"},
      {{"fine", returns_three}, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command.word));
    ::testing::internal::CaptureStderr();
    // Standard error is captured around the call, so the message must be written before
    // run_command returns.
    int status = run_command(c.command, parse_command_line({std::string(c.command.word)}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(status, c.status);
  }
}

// ---- word splitting ----

TEST(CommandLine, WordsSplitIntoCommandPositionalsValuesAndFlags) {
  // The first word is always the command, even an option. --name, --home, --entry, --exit and
  // --node take the next word as their value, whatever it looks like, and the last repeat wins.
  // --node as the last word becomes a flag. Other -- words are flags, and duplicates collapse.
  struct Case {
    Words words;
    std::string command;
    Words positionals;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    Words files;
  };
  // --files takes following words until one starts with --, repeats add to the list, and alone it
  // adds nothing. Outside --files, -, -v and the empty word are positionals, and -- is a flag, not
  // an end of options.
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

// An explicit --home is used as given, relative or empty. With no value, the home is the folder of
// the running program, here the test binary, found through realpath of /proc/self/exe.
TEST(CommandLine, HomeFolder) {
  EXPECT_EQ(resolve_home(parse_command_line({"x", "--home", "rel/dir"})), "rel/dir");
  EXPECT_EQ(resolve_home(parse_command_line({"x", "--home", ""})), "");
  char exe[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
  std::string folder(exe);
  // Drops the last slash and the file name after it.
  folder.erase(folder.rfind('/'));
  EXPECT_EQ(resolve_home(parse_command_line({"x"})), folder);
  // A trailing --home with no value counts as no --home.
  EXPECT_EQ(resolve_home(parse_command_line({"x", "--home"})), folder);
}

}  // namespace
}  // namespace qorvane
