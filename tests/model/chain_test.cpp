// The chain rewrite: block surgery on the configuration text, the rewrite's
// checks and state, and the run configuration's secret.
#include "model/chain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "model/yaml.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;

// Parses JSON text for a test, recording a non-fatal failure with the text when it does not parse
// and returning an empty JsonValue then, so later expectations fail instead of the test stopping
// here.
JsonValue json(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : JsonValue();
}

// Same as json above but through the YAML parser, which also yields a JsonValue; used to compare
// rewritten configuration text by value.
JsonValue yaml(std::string_view text) {
  auto parsed = parse_yaml(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : JsonValue();
}

// Node lists are written as JSON text in these tests and handed to apply_chain or
// build_chain_proxies as an array.
JsonArray nodes(std::string_view json_list) {
  return json(json_list).as_array();
}

// Four nodes: "b" carries its own dialer-proxy pointing at "a", which the rewrite replaces when
// "b" is the exit, and "d" is of type direct, which the refusals use to check that a direct node
// cannot be entry or exit.
const char kNodes[] = R"([
  {"name":"a","type":"ss","server":"127.0.0.1","port":1001,"cipher":"aes-128-gcm","password":"x"},
  {"name":"b","type":"trojan","server":"127.0.0.1","port":1002,"password":"y","dialer-proxy":"a","udp":true},
  {"name":"c","type":"vmess","server":"127.0.0.1","port":1003,"uuid":"u","alterId":0,"cipher":"auto"},
  {"name":"d","type":"direct"}
])";

// The stored state of a home where chain was never on; read_chain_config returns the same object
// when the settings file is missing.
const ChainConfig kOff = json(R"({"enabled":false,"entry":"","exit":""})");

// A configuration whose three replaced blocks are already in the writer's form.
const char kWriterForm[] =
    "mixed-port: 7890\n"
    "external-controller: 127.0.0.1:9090\n"
    "secret: \"__API_SECRET__\"\n"
    "# the main groups\n"
    "proxy-groups:\n"
    "  - name: \"PROXY\"\n"
    "    type: \"select\"\n"
    "    proxies: [\"a\", \"b\"]\n"
    "  - name: \"Streaming\"\n"
    "    type: \"url-test\"\n"
    "    proxies: [\"b\"]\n"
    "  - name: \"手动选择\"\n"
    "    type: \"select\"\n"
    "    use: [\"nodes\"]\n"
    "\n"
    "# own proxies\n"
    "proxies:\n"
    "  - name: \"home\"\n"
    "    type: \"http\"\n"
    "    server: \"127.0.0.1\"\n"
    "    port: 8080\n"
    "rules:\n"
    "  - GEOIP,CN,DIRECT\n"
    "  - MATCH,PROXY\n"
    "dns:\n"
    "  enable: false\n"
    "  nameserver: [\"223.5.5.5\"]\n";

// Runs apply_chain over kNodes and returns its result; on a refusal it records the error and
// returns an empty ChainRewrite so the caller's comparisons fail visibly.
ChainRewrite rewrite(std::string_view text, const ChainConfig& stored, ChainSwitch target,
                     const std::string& entry, const std::string& exit) {
  auto r = apply_chain(text, nodes(kNodes), stored, target, entry, exit);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : ChainRewrite{};
}

// Sets QORVANE_LANG for the duration of one call so the refusal comes in that language; if the
// rewrite succeeds instead, the rewritten text is recorded and an empty string returned.
std::string rewrite_error(std::string_view text, const ChainConfig& stored, ChainSwitch target,
                          const std::string& entry, const std::string& exit,
                          const char* lang = "en") {
  qt::EnvOverride env{{"QORVANE_LANG", lang}};
  auto r = apply_chain(text, nodes(kNodes), stored, target, entry, exit);
  EXPECT_FALSE(r.ok()) << (r.ok() ? r->text : "");
  return r.ok() ? "" : r.error();
}

// The cases show a top-level key line needs a bare name of letters, digits, '-' or '_' in column
// zero, optional spaces or tabs, then a colon; with a key given the name must equal it exactly
// ("proxies-x" and "proxy-groups" miss), and with none any such name matches.
TEST(ChainBlocks, LineMatchesKey) {
  struct Case {
    std::string line;
    std::optional<std::string> key;
    bool matches;
  };
  const Case cases[] = {
      {"proxies:\n", "proxies", true},       {"proxies: []\n", "proxies", true},
      {"proxies :\n", "proxies", true},      {"proxies\t: x", "proxies", true},
      {"proxies:", std::nullopt, true},      {"proxy-groups:\n", "proxies", false},
      {"proxies-x:\n", "proxies", false},    {"a_B-9:\n", std::nullopt, true},
      {" proxies:\n", std::nullopt, false},  {"#proxies:\n", std::nullopt, false},
      {"- proxies:\n", std::nullopt, false}, {"\"proxies\":\n", std::nullopt, false},
      {"---\n", std::nullopt, false},        {"proxies\n", std::nullopt, false},
      {"proxies x:\n", std::nullopt, false}, {"", std::nullopt, false},
  };
  // The optional string_view points into the case's string, which outlives the call.
  for (const Case& c : cases) {
    std::optional<std::string_view> key;
    if (c.key) key = *c.key;
    EXPECT_EQ(line_matches_key(c.line, key), c.matches)
        << "[" << c.line << "] key " << c.key.value_or("(none)");
  }
}

TEST(ChainBlocks, ReplaceTopLevelBlock) {
  // A one-element list and the writer form every replacement in the cases is expected to produce,
  // with two-space indentation, quoted strings and "\n" endings.
  const JsonValue list = json(R"([{"name":"n","port":1}])");
  const std::string list_block = "proxies:\n  - name: \"n\"\n    port: 1\n";
  struct Case {
    const char* what;
    std::string text;
    std::optional<JsonValue> value;
    std::string expected;
  };
  // Per these cases a block runs from its key line to the next top-level key line; indented
  // comments inside it go with it, while its trailing blank lines and column-zero comments stay, a
  // missing block is appended after a line feed if the text lacks one, and removing a missing
  // block leaves the text as it was.
  const Case cases[] = {
      {"middle block, closing comment and blank line stay",
       "a: 1\nproxies:\n- x\n  # inner\n- y\n# after\n\nb: 2\n", list,
       "a: 1\n" + list_block + "# after\n\nb: 2\n"},
      {"comment inside the block goes with it", "proxies:\n  # old\n  - x\nb: 2\n", list,
       list_block + "b: 2\n"},
      {"missing block appended after a line feed", "a: 1", list, "a: 1\n" + list_block},
      {"missing block appended to an empty text", "", list, list_block},
      {"last block without a final line feed", "a: 1\r\nproxies: [x]", list,
       "a: 1\r\n" + list_block},
      {"inline value", "proxies: []\nb: 2\n", list, list_block + "b: 2\n"},
      {"removed", "a: 1\nproxies:\n  - x\n\n# keep\nb: 2\n", std::nullopt,
       "a: 1\n\n# keep\nb: 2\n"},
      {"removing a missing block changes nothing", "a: 1", std::nullopt, "a: 1"},
      {"CRLF lines outside stay", "a: 1\r\nproxies:\r\n  - x\r\nb: 2\r\n", list,
       "a: 1\r\n" + list_block + "b: 2\r\n"},
      {"indented and quoted keys are not block starts", "proxies:\n  proxies: 1\n\"b\": 2\nc: 3\n",
       list, list_block + "c: 3\n"},
  };
  // ASSERT stops the whole test at the first case whose replacement is refused.
  for (const Case& c : cases) {
    auto r = replace_top_level_block(c.text, "proxies", c.value);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.what;
  }
}

// A second top-level line for the same key refuses the change, both when replacing and when
// removing, with the message in the language set at the time of the call.
TEST(ChainBlocks, DuplicateKeyLinesRefused) {
  qt::EnvOverride en{{"QORVANE_LANG", "en"}};
  auto r = replace_top_level_block("proxies: []\nb: 1\nproxies:\n  - x\n", "proxies", json("[]"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The config has duplicate fields, so chain proxy cannot be changed.");
  qt::EnvOverride zh{{"QORVANE_LANG", "zh"}};
  r = replace_top_level_block("proxies: []\nproxies: []\n", "proxies", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "配置存在重复字段，暂不能修改链式代理。");
}

// Switching on records the groups it replaces (PROXY and 手动选择, not Streaming) and the two dns
// values with whether they existed, turns those groups into chain groups, appends entry and exit
// copies after "home", and forces dns enable on with a proxy-server-nameserver; switching off with
// that record gives kWriterForm back byte for byte.
TEST(ChainRewrite, OnThenOffGivesTheWriterFormFileBack) {
  ChainRewrite on = rewrite(kWriterForm, kOff, ChainSwitch::on, "a", "b");
  EXPECT_EQ(
      to_json_text(on.config),
      R"({"enabled":true,"entry":"a","exit":"b","original_groups":[)"
      R"({"name":"PROXY","type":"select","proxies":["a","b"]},{"name":"手动选择","type":"select","use":["nodes"]}],)"
      R"("original_dns_enable":{"exists":true,"value":false},)"
      R"("original_dns_proxy-server-nameserver":{"exists":false,"value":null}})");
  JsonValue doc = yaml(on.text);
  const JsonArray& groups = doc.get("proxy-groups")->as_array();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], chain_proxy_group("PROXY"));
  EXPECT_EQ(groups[1], yaml("name: Streaming\ntype: url-test\nproxies: [b]"));
  EXPECT_EQ(groups[2], chain_proxy_group("手动选择"));
  const JsonArray& proxies = doc.get("proxies")->as_array();
  ASSERT_EQ(proxies.size(), 3u);
  EXPECT_EQ(
      to_json_text(proxies[1]),
      R"({"name":"ZOMRA_CHAIN_ENTRY","type":"ss","server":"127.0.0.1","port":1001,"cipher":"aes-128-gcm","password":"x"})");
  // The exit's own dialer-proxy is taken over in its place.
  EXPECT_EQ(
      to_json_text(proxies[2]),
      R"({"name":"ZOMRA_CHAIN_EXIT","type":"trojan","server":"127.0.0.1","port":1002,"password":"y","dialer-proxy":"ZOMRA_CHAIN_ENTRY","udp":true})");
  EXPECT_EQ(
      to_json_text(*doc.get("dns")),
      R"({"enable":true,"nameserver":["223.5.5.5"],"proxy-server-nameserver":["https://1.1.1.1/dns-query"]})");
  // Everything outside the blocks stays where it was.
  const std::string head(kWriterForm, std::string_view(kWriterForm).find("proxy-groups:"));
  EXPECT_EQ(on.text.substr(0, head.size()), head);
  EXPECT_NE(on.text.find("\n\n# own proxies\nproxies:\n"), std::string::npos) << on.text;

  // The record made by switching on is passed back as the stored state; after switching off, only
  // enabled, entry and exit remain in it.
  ChainRewrite off = rewrite(on.text, on.config, ChainSwitch::off, "a", "b");
  EXPECT_EQ(off.text, kWriterForm);
  EXPECT_EQ(to_json_text(off.config), R"({"enabled":false,"entry":"a","exit":"b"})");
}

// A file not in the writer form, with CRLF head lines, flow mappings, an inline comment and no
// final line feed, keeps its bytes outside the three blocks through on and off.
TEST(ChainRewrite, OtherFilesKeepEveryByteOutsideTheBlocks) {
  const std::string text =
      "# head comment\r\n"
      "mixed-port: 7890\r\n"
      "proxies:\n"
      "- {name: own, type: socks5, server: 127.0.0.1, port: 1080}\n"
      "proxy-groups:\n"
      "- name: PROXY\n"
      "  type: select\n"
      "  proxies: [own, DIRECT]   # inline\n"
      "\n"
      "rules: [MATCH,PROXY]\n"
      "dns: {enable: true, ipv6: false}\n"
      "tail: 'x'";
  // Entry "c" is the vmess node and exit "a" the ss node.
  ChainRewrite on = rewrite(text, kOff, ChainSwitch::on, "c", "a");
  ChainRewrite off = rewrite(on.text, on.config, ChainSwitch::off, "c", "a");
  for (const std::string* result : {&on.text, &off.text}) {
    const std::string head = "# head comment\r\nmixed-port: 7890\r\n";
    EXPECT_EQ(result->substr(0, head.size()), head) << *result;
    EXPECT_NE(result->find("\n\nrules: [MATCH,PROXY]\n"), std::string::npos) << *result;
    EXPECT_EQ(result->substr(result->size() - 9), "tail: 'x'") << *result;
  }
  // Compared by parsed value, since after off the three blocks are written back in the writer's
  // form and not in their original flow style.
  JsonValue before = yaml(text), after = yaml(off.text);
  for (const char* key : {"proxies", "proxy-groups", "dns", "rules", "tail"})
    EXPECT_EQ(to_json_text(*after.get(key)), to_json_text(*before.get(key))) << key;
  // The dns block existed with enable true: the record says so, and off puts true back.
  EXPECT_EQ(to_json_text(*on.config.get("original_dns_enable")), R"({"exists":true,"value":true})");
}

TEST(ChainRewrite, DnsRecordsAndTheUsersOwnChanges) {
  const std::string base = "proxy-groups:\n  - {name: PROXY, type: select, proxies: [a]}\n";
  // No dns block: appended at the end, removed whole on the way back.
  ChainRewrite on = rewrite(base, kOff, ChainSwitch::on, "a", "c");
  EXPECT_EQ(
      on.text.substr(on.text.find("dns:")),
      "dns:\n  enable: true\n  proxy-server-nameserver:\n    - \"https://1.1.1.1/dns-query\"\n");
  EXPECT_EQ(to_json_text(*on.config.get("original_dns_enable")),
            R"({"exists":false,"value":null})");
  // The record says dns did not exist, so switching off removes the whole block.
  ChainRewrite off = rewrite(on.text, on.config, ChainSwitch::off, "a", "c");
  EXPECT_EQ(off.text.find("dns:"), std::string::npos) << off.text;

  // The user set enable to false while the chain was on: it stays false.
  std::string edited = replace_all(on.text, "  enable: true\n", "  enable: false\n");
  off = rewrite(edited, on.config, ChainSwitch::off, "a", "c");
  EXPECT_EQ(to_json_text(*yaml(off.text).get("dns")), R"({"enable":false})");

  // A new entry and exit while on keep the groups and DNS values of the first switch-on.
  ChainRewrite moved = rewrite(on.text, on.config, ChainSwitch::on, "c", "a");
  EXPECT_EQ(*moved.config.get("original_groups"), *on.config.get("original_groups"));
  EXPECT_EQ(*moved.config.get("original_dns_enable"), *on.config.get("original_dns_enable"));
  JsonValue moved_doc = yaml(moved.text);
  const JsonArray& proxies = moved_doc.get("proxies")->as_array();
  ASSERT_EQ(proxies.size(), 2u);
  EXPECT_EQ(*proxies[0].get_string("type"), "vmess");
  EXPECT_EQ(*proxies[1].get_string("type"), "ss");
}

TEST(ChainRewrite, ListsWrittenBackAsTheyEnd) {
  // Only chain proxies: the proxies block goes when they do; groups are always written.
  const std::string text =
      "a: 1\nproxies:\n  - {name: ZOMRA_CHAIN_ENTRY, type: ss}\n  - {name: ZOMRA_CHAIN_EXIT, type: "
      "ss}\n"
      "proxy-groups:\n  - {name: PROXY, type: select, proxies: [ZOMRA_CHAIN_EXIT]}\n";
  // With an empty original_groups record no group is restored: PROXY comes back only rewritten in
  // the writer's form, still naming the exit, and the proxies block, which held only chain
  // proxies, is removed.
  ChainConfig stored = json(R"({"enabled":true,"entry":"a","exit":"b","original_groups":[]})");
  ChainRewrite off = rewrite(text, stored, ChainSwitch::off, "a", "b");
  EXPECT_EQ(off.text,
            "a: 1\nproxy-groups:\n  - name: \"PROXY\"\n    type: \"select\"\n    proxies: "
            "[\"ZOMRA_CHAIN_EXIT\"]\n");
  // A text without any groups still gets a groups block on the way off, written as an empty list
  // after the existing line.
  ChainRewrite bare = rewrite("a: 1\n", kOff, ChainSwitch::off, "", "");
  EXPECT_EQ(bare.text, "a: 1\nproxy-groups: []\n");
}

TEST(ChainRewrite, RefusalsInBothLanguages) {
  const std::string groups = "proxy-groups:\n  - {name: PROXY, type: select, proxies: [a]}\n";
  const ChainConfig on = json(R"({"enabled":true,"entry":"a","exit":"b"})");
  struct Case {
    std::string text;
    ChainConfig stored;
    ChainSwitch target;
    std::string entry, exit;
    std::string en, zh;
  };
  // Among the cases: a top-level list, a proxies value that is a mapping, a stored "on" state
  // whose PROXY group is not the chain group, a reserved name already among the config's proxies,
  // no PROXY group, the same node twice, an unknown node, and the direct node "d".
  const Case cases[] = {
      {"- a\n", kOff, ChainSwitch::on, "a", "b", "Could not read the config.", "无法读取配置。"},
      {"a: [\n", kOff, ChainSwitch::on, "a", "b",
       "The subscription YAML is malformed or contains unsupported objects.",
       "订阅 YAML 格式不正确或含不支持的对象。"},
      {"proxies: {a: 1}\n" + groups, kOff, ChainSwitch::on, "a", "b",
       "The current proxy group format does not support chain settings.",
       "当前代理组配置格式暂不支持链式设置。"},
      {groups, on, ChainSwitch::off, "a", "b",
       "The chain proxy group was edited by hand. Restore the proxy group settings first.",
       "链式代理组已被手工修改，请先恢复代理组设置。"},
      {"proxies:\n  - {name: ZOMRA_CHAIN_EXIT, type: ss}\n" + groups, kOff, ChainSwitch::on, "a",
       "b", "The config already has a node with a reserved name. Rename it first.",
       "当前配置已有同名保留节点，请先更名。"},
      {"proxy-groups:\n  - {name: 手动选择, type: select, proxies: [a]}\n", kOff, ChainSwitch::on,
       "a", "b", "The config is missing the PROXY group.", "当前配置缺少 PROXY 代理组。"},
      {groups, kOff, ChainSwitch::on, "a", "a", "Choose different entry and exit nodes.",
       "入口和出口请选择不同的节点。"},
      {groups, kOff, ChainSwitch::on, "a", "gone",
       "The entry or exit node is no longer in the subscription. Choose again.",
       "入口或出口已不在订阅中，请重新选择。"},
      {groups, kOff, ChainSwitch::on, "d", "a",
       "Choose two real proxy nodes as the entry and exit.",
       "请选择两个实际代理节点作为入口和出口。"},
      {groups + "proxies: []\nproxies: []\n", kOff, ChainSwitch::on, "a", "b",
       "The config has duplicate fields, so chain proxy cannot be changed.",
       "配置存在重复字段，暂不能修改链式代理。"},
  };
  // rewrite_error sets the language per call, so the two checks of a case do not affect each
  // other.
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite_error(c.text, c.stored, c.target, c.entry, c.exit, "en"), c.en) << c.text;
    EXPECT_EQ(rewrite_error(c.text, c.stored, c.target, c.entry, c.exit, "zh"), c.zh) << c.text;
  }
}

// A reserved name anywhere in the node list refuses the build, even when that node is neither the
// entry nor the exit.
TEST(ChainProxies, ReservedNamesAndDialerProxy) {
  qt::EnvOverride en{{"QORVANE_LANG", "en"}};
  auto reserved = build_chain_proxies(nodes(R"([{"name":"a","type":"ss"},{"name":"b","type":"ss"},
                                               {"name":"ZOMRA_CHAIN_ENTRY","type":"ss"}])"),
                                      "a", "b");
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.error(), "A node name conflicts with a name reserved for chain proxy.");

  // The entry's own dialer-proxy goes (the last key takes its place); the exit's is replaced in
  // place.
  auto built = build_chain_proxies(
      nodes(
          R"([{"name":"e","dialer-proxy":"x","type":"ss","port":1},{"name":"x","type":"ss","dialer-proxy":"e","port":2}])"),
      "e", "x");
  // Here the entry and exit name each other as dialer-proxy; the build still succeeds, and neither
  // copy keeps a reference to the original names.
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(
      to_json_text(JsonValue(*built)),
      R"([{"name":"ZOMRA_CHAIN_ENTRY","port":1,"type":"ss"},)"
      R"({"name":"ZOMRA_CHAIN_EXIT","type":"ss","dialer-proxy":"ZOMRA_CHAIN_ENTRY","port":2}])");
}

// A missing settings file gives the off state; a present object is returned as stored, with its
// key order and unknown keys such as "extra"; a JSON list fails.
TEST(ChainState, ReadChainConfig) {
  qt::TempDir home("chain-state");
  auto missing = read_chain_config(home.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(to_json_text(*missing), R"({"enabled":false,"entry":"","exit":""})");

  home.write(".zomra-chain.json", R"({"exit":"b","enabled":true,"entry":"a","extra":[1]})");
  auto kept = read_chain_config(home.path());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(to_json_text(*kept), R"({"exit":"b","enabled":true,"entry":"a","extra":[1]})");

  qt::EnvOverride en{{"QORVANE_LANG", "en"}};
  home.write(".zomra-chain.json", "[1, 2]");
  auto list = read_chain_config(home.path());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "Could not read the chain config.");

  // Settings that stand there but cannot be read are not "off": they fail
  // as settings that hold no mapping do. A link to nothing is no settings.
  const std::string path = home.file(".zomra-chain.json");
  // A FIFO, a link to /dev/zero and a directory, each made in turn at the settings path.
  const std::function<void()> unreadable[] = {
      [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
      [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
      [&] { home.mkdir(".zomra-chain.json"); },
  };
  for (const auto& make : unreadable) {
    // Clears whatever the previous make left at the path; for a link, remove_all removes the link
    // itself and not its target.
    std::filesystem::remove_all(path);
    make();
    auto read = read_chain_config(home.path());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "Could not read the chain config.");
  }
  std::filesystem::remove_all(path);
  // A link to a path that does not exist reads as a missing file and gives the off state, unlike
  // the unreadable cases above.
  ASSERT_EQ(::symlink(home.file("nowhere").c_str(), path.c_str()), 0);
  auto dangling = read_chain_config(home.path());
  ASSERT_TRUE(dangling.ok());
  EXPECT_EQ(to_json_text(*dangling), R"({"enabled":false,"entry":"","exit":""})");
}

// With no .api-secret file the secret is empty and the placeholder is replaced with nothing inside
// its quotes; a stored secret has surrounding spaces and the line feed trimmed, and every
// placeholder on the secret line is replaced.
TEST(RunConfig, SecretAndPlaceholder) {
  qt::TempDir home("run-config");
  EXPECT_EQ(read_api_secret(home.path()), "");
  EXPECT_EQ(run_config_text("secret: \"__API_SECRET__\"\n", read_api_secret(home.path())),
            "secret: \"\"\n");
  home.write(".api-secret", "  0123abcd\n");
  EXPECT_EQ(read_api_secret(home.path()), "0123abcd");
  EXPECT_EQ(run_config_text("secret: __API_SECRET__ __API_SECRET__\n", "s"), "secret: s s\n");
  // Only the top-level secret line: node data may come from a subscription,
  // and the secret must never reach a node's server.
  const std::string nodes =
      "proxies:\n  - {name: n0, type: trojan, server: h, port: 1, password: __API_SECRET__}\n"
      "a: __API_SECRET__\n";
  // Only the top-level secret line is changed: the placeholder in a node's password and under
  // another key stays as written.
  EXPECT_EQ(run_config_text(nodes + "secret: __API_SECRET__\n", "s"), nodes + "secret: s\n");

}

}  // namespace
}  // namespace qorvane
