/*
 * Tests of parse_subscription, which sorts a downloaded body into Clash YAML, Clash JSON, plain
 * links, one base64 block or line-by-line base64. It returns the nodes and the messages for
 * skipped lines or nodes, or one localised failure. BodyCase rows go through check_bodies, which
 * treats an empty format as the sign of an expected failure. Link bodies read on past bad lines,
 * while Clash bodies fail on the first bad node unless its name holds a NUL. Other tests cover the
 * alias budget shared by vmess links, the byte limit, load_node_file reading the same forms from
 * disk, and the splitting, detecting and decoding helpers.
 */
#include "model/subscription_body.h"

#include <gtest/gtest.h>

#include "links_test_util.h"
#include "model/links.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

using testing_links::Base64Alphabet;
using testing_links::encode_base64;
using testing_links::ScopedLang;

// A missing fixture reads as an empty body, which parse_subscription refuses, so the test fails
// instead of passing on nothing.
std::string fixture(const std::string& name) {
  return testing::read_file(std::string(QORVANE_TEST_DATA) + "/subscriptions/" + name).value_or("");
}

// Keeps the node order, which the tests compare against.
std::vector<std::string> names_of(const JsonArray& nodes) {
  std::vector<std::string> names;
  for (const auto& node : nodes) names.push_back(*node.get_string("name"));
  return names;
}

// Body to format, node names and skipped messages, or to a failure.
struct BodyCase {
  std::string label;
  std::string body;
  std::string format;  // empty: the call fails with error
  std::vector<std::string> names;
  // Messages for lines or nodes left out, in body order, each carrying its 1-based line or node
  // number.
  std::vector<std::string> skipped;
  // Defaults to empty, so success rows can leave it out.
  std::string error = {};
};

void check_bodies(const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_subscription(c.body);
    if (c.format.empty()) {
      // On an unexpected success, the streamed format shows what the body was taken for.
      ASSERT_FALSE(parsed.ok()) << parsed->format;
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->format, c.format);
    EXPECT_EQ(names_of(parsed->nodes), c.names);
    EXPECT_EQ(parsed->skipped, c.skipped);
  }
}

// Given when the body fits no known form, as with a web page.
const char* kNotValid =
    "The response is not a valid Clash config or link subscription. Check whether the URL returns a web page or an "
    "error.";
// Given when the form is recognised but yields no usable node.
const char* kNoProxies = "The subscription has no usable proxies list.";

TEST(SubscriptionBodyTest, LinkBodies) {
  ScopedLang lang("en");
  const std::string links = "vless://u@h.com:443#a\ntuic://x@h.com:1#t\n# comment\nhttps://example.com/page\n";
  // The same four lines as one standard base64 block must give the same node and the same messages
  // as the plain list.
  std::string wrapped = encode_base64(links);
  wrapped.insert(16, "\n");
  // The second insert lands at 40 in the already lengthened text. Decoding must ignore both the
  // line breaks and the spaces.
  wrapped.insert(40, "\r\n  ");
  check_bodies({
      {"plain list", links, "Plain links", {"a"}, {"Line 2: unsupported protocol", "Line 4: unsupported protocol"}},
      {"hysteria2 only", "hysteria2://a@h:1#x\nhysteria2://b@h:1#y\n", "", {}, {}, kNoProxies},
      {"base64 block", encode_base64(links), "Base64 block", {"a"},
       {"Line 2: unsupported protocol", "Line 4: unsupported protocol"}},
      {"wrapped base64 block", wrapped, "Base64 block", {"a"},
       {"Line 2: unsupported protocol", "Line 4: unsupported protocol"}},
      {"url-safe base64 block", encode_base64(links, Base64Alphabet::url_safe), "Base64 block", {"a"},
       {"Line 2: unsupported protocol", "Line 4: unsupported protocol"}},
      {"base64 block whose links are not at line starts", encode_base64("see vless://u@h:1 here\n"), "", {}, {},
       kNotValid},
      {"line-by-line base64",
       encode_base64("vless://u@h.com:443#a") + "\nnot base64 at all!\n" + encode_base64("trojan://p@h.com:443#b") +
           "\n" + encode_base64("bogus line") + "\n" + encode_base64(" \t ") + "\n" + encode_base64("vless://u@h#c"),
       "Line-by-line base64",
       {"a", "b"},
       {"Line 3: unsupported protocol", "Line 4: unsupported protocol", "Line 5: malformed node link"}},
      {"line-by-line without links", encode_base64("hello") + "\n" + encode_base64("world"), "", {}, {}, kNotValid},
      {"scheme in capitals beside a lower-case marker", "TROJAN://p@h.com:443#up\nvless://u@h.com:443#low",
       "Plain links", {"up", "low"}, {}},
      {"scheme in capitals alone", "TROJAN://p@h.com:443#up\nVLESS://u@h.com:443#up2", "", {}, {}, kNotValid},
      {"two unnamed ss links", "ss://YWVzLTEyOC1nY206cHc@h:1\nss://YWVzLTEyOC1nY206cHc@h:2", "", {}, {},
       "Node 2 has the same name as an earlier node. Fix the subscription."},
      {"parsed link without server", "trojan://p@h.com:443#a\nss://a:b@:1#b", "", {}, {},
       "Node 2 is missing a server address."},
      {"port 0 passes the link but not the check", "vless://u@h.com:0#z", "", {}, {}, "Node 1 has an invalid port."},
      {"only white space", " \r\n\t\u3000 ", "", {}, {}, kNotValid},
      {"web page", "<!DOCTYPE html><html><body>Not found</body></html>", "", {}, {}, kNotValid},
      {"invalid UTF-8 in a name", "vless://u@h.com:443#a\xFF", "Plain links", {"a\xEF\xBF\xBD"}, {}},
      {"byte-order marks before links", "\xEF\xBB\xBF\xEF\xBB\xBFvless://u@h.com:443#a", "Plain links", {"a"}, {}},
  });
}

// The vmess bodies of one subscription share one alias budget: a budget per
// link let every one of thousands of links spend it all (minutes of work).
TEST(SubscriptionBodyTest, VmessLinksShareOneAliasBudget) {
  ScopedLang lang("en");
  // A vmess link whose JSON body copies `aliases` times a list of 1,000 values.
  auto vmess = [](const std::string& name, int aliases) {
    // &l and *l are a YAML anchor and alias, so this body only reads through a parser that expands
    // aliases.
    std::string body = R"({"add":"h.com","port":443,"id":"u","ps":")" + name + R"(")";
    if (aliases > 0) {
      body += R"(,"x":&l [)";
      // The 999 values written with commas, plus the closing 1, make the 1,000.
      for (int i = 0; i < 999; ++i) body += "1,";
      body += R"(1],"y":[)";
      // No comma goes before the first alias; one goes before each later alias.
      for (int i = 0; i < aliases; ++i) body += i == 0 ? "*l" : ",*l";
      body += "]";
    }
    return "vmess://" + encode_base64(body + "}");
  };
  // Each of these alone reads: 600 aliases are 600,600 copied values.
  ASSERT_TRUE(parse_vmess_link(vmess("alone", 600)).ok());
  // Each of the three 600-alias links spends most of the shared budget, so after the first one the
  // other two run out and are reported as malformed.
  const std::string spenders =
      vmess("a", 600) + "\n" + vmess("b", 600) + "\n" + vmess("c", 600) + "\n";
  // Three 300-alias links fit within the budget together, and links with no aliases still read
  // after it is spent. A base64 block shares the budget in the same way, and parsing the same body
  // again starts a fresh budget.
  check_bodies({
      {"links that each spend most of the budget",
       spenders,
       "Plain links",
       {"a"},
       {"Line 2: malformed node link", "Line 3: malformed node link"}},
      {"links that share the budget",
       vmess("a", 300) + "\n" + vmess("b", 300) + "\n" + vmess("c", 300),
       "Plain links",
       {"a", "b", "c"},
       {}},
      {"links without aliases after a spent budget",
       spenders + vmess("d", 0) + "\n" + vmess("e", 0),
       "Plain links",
       {"a", "d", "e"},
       {"Line 2: malformed node link", "Line 3: malformed node link"}},
      {"as one base64 block",
       encode_base64(spenders),
       "Base64 block",
       {"a"},
       {"Line 2: malformed node link", "Line 3: malformed node link"}},
      // Every subscription starts with a budget of its own.
      {"the same body again",
       spenders,
       "Plain links",
       {"a"},
       {"Line 2: malformed node link", "Line 3: malformed node link"}},
  });
}

TEST(SubscriptionBodyTest, SizeLimit) {
  ScopedLang lang("en");
  std::string body = "vless://u@h.com:443#a";
  // Padding with spaces to exactly kSubscriptionByteLimit bytes is still accepted; the one extra
  // byte added below is refused.
  body.resize(kSubscriptionByteLimit, ' ');
  auto parsed = parse_subscription(body);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->nodes.size(), 1u);
  body.push_back(' ');
  EXPECT_EQ(parse_subscription(body).error(), "The subscription is empty or over the 16 MB limit.");
  // An empty body gets the same message as an oversized one.
  EXPECT_EQ(parse_subscription("").error(), "The subscription is empty or over the 16 MB limit.");
  ScopedLang zh("zh");
  EXPECT_EQ(parse_subscription("").error(), "订阅为空或超过 16 MB 限制。");
}

TEST(SubscriptionBodyTest, MessagesInChinese) {
  ScopedLang lang("zh");
  const std::string links = "vless://u@h.com:443#a\ntuic://x\nvless://u@h.com#b\n";
  auto plain = parse_subscription(links);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->format, "明文链接");
  EXPECT_EQ(plain->skipped, (std::vector<std::string>{"第 2 行：不支持的节点协议", "第 3 行：节点链接格式不正确"}));
  EXPECT_EQ(parse_subscription(encode_base64(links))->format, "整块 base64");
  EXPECT_EQ(parse_subscription(encode_base64("vless://u@h.com:443#a"))->format, "整块 base64");
  // One valid encoded line followed by an undecodable one turns the reading from a single block
  // into line by line.
  EXPECT_EQ(parse_subscription(encode_base64("vless://u@h.com:443#a") + "\n!")->format, "逐行 base64");
  EXPECT_EQ(parse_subscription("<html></html>").error(),
            "返回内容不是有效的 Clash 配置或节点链接订阅，请检查地址是否返回网页或错误信息。");
  EXPECT_EQ(parse_subscription("tuic://x").error(), "订阅中没有可用的 proxies 节点列表。");
  EXPECT_EQ(parse_subscription("vless://u@h:1\nvless://u@h:2").error(), "第 2 个节点与前面的节点重名，请修正订阅。");
}

TEST(SubscriptionBodyTest, ClashBodies) {
  ScopedLang lang("en");
  // A proxies key is found after byte-order marks, in quotes, and after bare CR line breaks. An
  // indented proxies line that is not the first line does not mark a Clash body. Ports must be
  // integers from 1 to 65535, so a string, a float, 65536 or -1 fails. Lowercase direct and reject
  // need no server, DIRECT in capitals does, and a server of white space counts as missing. Names
  // compare exactly, so a leading space makes a distinct name.
  check_bodies({
      {"byte-order mark and line break before proxies", "\xEF\xBB\xBF\nproxies:\n  - {name: a, type: ss, server: h, port: 1}\n",
       "Clash YAML", {"a"}, {}},
      {"quoted proxies key", "port: 7890\n'proxies' :\n  - {name: a, type: direct}\n", "Clash YAML", {"a"}, {}},
      {"double-quoted proxies key after CR line breaks", "mode: rule\r\"proxies\":\r  - {name: a, type: direct}\r",
       "Clash YAML", {"a"}, {}},
      {"JSON object without proxies", "{\"port\": 7890}", "", {}, {}, kNoProxies},
      {"JSON array", "[1, 2]", "", {}, {}, "A Clash subscription must include a proxies list."},
      {"proxies is a scalar", "proxies: none\n", "", {}, {}, kNoProxies},
      {"empty proxies list", "proxies: []\n", "", {}, {}, kNoProxies},
      {"indented proxies line that is not the first", "name: x\n  proxies:\n", "", {}, {}, kNotValid},
      {"YAML failure", "proxies: [a, b\n", "", {}, {}, "The subscription YAML is malformed or contains unsupported objects."},
      {"duplicate names", "proxies:\n  - {name: a, type: ss, server: h, port: 1}\n  - {name: a, type: ss, server: h, port: 2}\n",
       "", {}, {}, "Node 2 has the same name as an earlier node. Fix the subscription."},
      {"names differing in spaces are distinct",
       "proxies:\n  - {name: a, type: ss, server: h, port: 1}\n  - {name: ' a', type: ss, server: h, port: 2}\n", "Clash YAML",
       {"a", " a"}, {}},
      {"port as a string", "proxies:\n  - {name: a, type: ss, server: h, port: '443'}\n", "", {}, {},
       "Node 1 has an invalid port."},
      {"port as a float", "proxies:\n  - {name: a, type: ss, server: h, port: 443.0}\n", "", {}, {}, "Node 1 has an invalid port."},
      {"port 65536", "proxies:\n  - {name: a, type: ss, server: h, port: 65536}\n", "", {}, {}, "Node 1 has an invalid port."},
      {"negative port", "proxies:\n  - {name: a, type: ss, server: h, port: -1}\n", "", {}, {}, "Node 1 has an invalid port."},
      {"direct without server", "proxies:\n  - {name: d, type: direct}\n  - {name: r, type: reject}\n", "Clash YAML",
       {"d", "r"}, {}},
      {"DIRECT in capitals needs a server", "proxies:\n  - {name: d, type: DIRECT}\n", "", {}, {},
       "Node 1 is missing a server address."},
      {"blank server", "proxies:\n  - {name: a, type: ss, server: \"\\u3000 \", port: 1}\n", "", {}, {},
       "Node 1 is missing a server address."},
      {"element not a mapping", "proxies:\n  - {name: a, type: direct}\n  - just text\n", "", {}, {},
       "Node 2 is not a valid config."},
      {"blank name", "proxies:\n  - {name: '  ', type: ss}\n", "", {}, {}, "Node 1 is missing a valid name field."},
      {"numeric name", "proxies:\n  - {name: 1, type: ss}\n", "", {}, {}, "Node 1 is missing a valid name field."},
      {"missing type", "proxies:\n  - {name: a, server: h, port: 1}\n", "", {}, {}, "Node 1 is missing a valid type field."},
  });
  // The same node checks, now with their Chinese messages.
  ScopedLang zh("zh");
  EXPECT_EQ(parse_subscription("proxies:\n  - {name: a}\n").error(), "第 1 个节点缺少有效的 type 字段。");
  EXPECT_EQ(parse_subscription("proxies:\n  - 1\n").error(), "第 1 个节点不是有效配置。");
  EXPECT_EQ(parse_subscription("proxies:\n  - {name: a, type: ss, port: 1}\n").error(), "第 1 个节点缺少服务器地址。");
  EXPECT_EQ(parse_subscription("proxies:\n  - {name: a, type: ss, server: h, port: 0}\n").error(), "第 1 个节点端口不正确。");
  // A top-level list is refused as a Clash body with its own message.
  EXPECT_EQ(parse_subscription("[]").error(), "Clash 订阅必须包含 proxies 节点列表。");
  EXPECT_EQ(parse_subscription("proxies: [").error(), "订阅 YAML 格式不正确或含不支持的对象。");
}

// A name holding a NUL character could never be named again: that node is
// left out as an unreadable one, the rest of the body is read as usual.
TEST(SubscriptionBodyTest, NodesNamedWithANulAreSkipped) {
  ScopedLang lang("en");
  const std::string vmess_nul =
      "vmess://" + encode_base64(R"({"add":"v.com","port":"443","id":"u","ps":"v\u0000m"})");
  const std::string nul_entry = "Node 2: the name contains a NUL character";
  // In link bodies such a link counts as malformed at its line, while in Clash bodies the node is
  // skipped with its own message. Two names that are alike up to the NUL are both skipped, not
  // reported as duplicates. Node numbers in later messages still count the skipped entries.
  check_bodies({
      {"link fragment", "vless://u@h.com:443#a\nvless://u@h.com:443#b%00c\ntrojan://p@h.com:443#d", "Plain links",
       {"a", "d"}, {"Line 2: malformed node link"}},
      {"vmess name", "vless://u@h.com:443#a\n" + vmess_nul, "Plain links", {"a"}, {"Line 2: malformed node link"}},
      {"ss name", "ss://YWVzLTEyOC1nY206cHc@h:1#x%00\nvless://u@h.com:443#a", "Plain links", {"a"},
       {"Line 1: malformed node link"}},
      {"only such links", "vless://u@h.com:443#%00", "", {}, {}, kNoProxies},
      {"Clash entries, alike up to the NUL",
       "proxies:\n  - {name: a, type: direct}\n  - {name: \"b\\0c\", type: ss, server: h, port: 1}\n"
       "  - {name: \"b\\0d\", type: ss, server: h, port: 2}\n  - {name: e, type: direct}\n",
       "Clash YAML", {"a", "e"}, {nul_entry, "Node 3: the name contains a NUL character"}},
      {"Clash JSON entry", R"({"proxies":[{"name":"x\u0000","type":"direct"},{"name":"y","type":"direct"}]})",
       "Clash JSON", {"y"}, {"Node 1: the name contains a NUL character"}},
      {"later failures keep the body's numbers",
       "proxies:\n  - {name: \"\\0\", type: direct}\n  - {name: z, type: ss}\n", "", {}, {},
       "Node 2 is missing a server address."},
      {"only such entries", "proxies:\n  - {name: \"\\0\", type: direct}\n", "", {}, {}, kNoProxies},
  });
  // A provider file written before names were checked reads without them.
  testing::TempDir dir("qorvane-node-file");
  // The file holds only a NUL-named entry. Unlike the same downloaded body, it loads as an empty
  // list instead of failing.
  auto only = load_node_file(dir.write("nodes.yaml", "proxies:\n  - {name: \"\\0\", type: direct}\n"));
  ASSERT_TRUE(only.ok()) << only.error();
  EXPECT_TRUE(only->empty());

  ScopedLang zh("zh");
  EXPECT_EQ(parse_subscription("proxies:\n  - {name: \"\\0\", type: direct}\n  - {name: y, type: direct}\n")->skipped,
            std::vector<std::string>{"第 1 个节点：名称含空字符（NUL）"});
}

TEST(SubscriptionBodyTest, ClashNodesKeepTheirKeysAndOrder) {
  // Each expected text is compared in full, so a key that is added, dropped or moved makes the
  // test fail.
  auto parsed = parse_subscription(fixture("clash_config.yaml"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->format, "Clash YAML");
  EXPECT_TRUE(parsed->skipped.empty());
  EXPECT_EQ(names_of(parsed->nodes),
            (std::vector<std::string>{"🇭🇰 香港 01", "🇯🇵 日本 02", "🇺🇸 美国 03", "🇸🇬 新加坡 04 Reality", "直连"}));
  EXPECT_EQ(to_json_text(parsed->nodes[1]),
            R"({"name":"🇯🇵 日本 02","type":"vmess","server":"jp2.example.net","port":443,)"
            R"("uuid":"0b3b2a7e-1f1c-4c55-9d6a-1a2b3c4d5e6f","alterId":0,"cipher":"auto","tls":true,)"
            R"("servername":"jp2.example.net","network":"ws","ws-opts":{"path":"/ray","headers":{"Host":"cdn.example.net"}},)"
            R"("udp":true,"skip-cert-verify":false})");

  // The JSON form keeps its written key order too, with udp first here.
  auto json = parse_subscription(fixture("clash_config.json"));
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_EQ(json->format, "Clash JSON");
  EXPECT_EQ(to_json_text(json->nodes[0]),
            R"({"udp":true,"name":"JSON SS","type":"ss","server":"ss.example.net","port":8388,)"
            R"("cipher":"chacha20-ietf-poly1305","password":"pw"})");
}

TEST(SubscriptionBodyTest, RealWorldLinkBodies) {
  ScopedLang lang("en");
  const std::vector<std::string> names = {"🇭🇰 香港 VLESS", "🇰🇷 韩国 VMess", "🇯🇵 日本 Trojan", "🇸🇬 新加坡 SS"};
  auto plain = parse_subscription(fixture("plain_links.txt"));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->format, "Plain links");
  EXPECT_EQ(names_of(plain->nodes), names);
  // Link bodies keep going past these lines, so the four nodes are still returned.
  EXPECT_EQ(plain->skipped, (std::vector<std::string>{"Line 7: unsupported protocol", "Line 8: unsupported protocol",
                                                      "Line 9: malformed node link"}));
  EXPECT_EQ(to_json_text(plain->nodes[0]),
            R"({"name":"🇭🇰 香港 VLESS","type":"vless","server":"hk.example.net","port":443,)"
            R"("uuid":"7c1d2e3f-1111-4222-8333-944455556666","udp":true,"network":"ws",)"
            R"("ws-opts":{"path":"/vless","headers":{"Host":"hk.example.net"}},"tls":true,"servername":"hk.example.net",)"
            R"("client-fingerprint":"chrome"})");
  EXPECT_EQ(to_json_text(plain->nodes[3]),
            R"({"name":"🇸🇬 新加坡 SS","type":"ss","server":"sg.example.net","port":8388,"cipher":"aes-128-gcm",)"
            R"("password":"s3cret","udp":true})");

  auto block = parse_subscription(fixture("base64_block.txt"));
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_EQ(block->format, "Base64 block");
  // The block fixture must decode to the same nodes and messages, line numbers included.
  EXPECT_EQ(block->nodes, plain->nodes);
  EXPECT_EQ(block->skipped, plain->skipped);

  auto lines = parse_subscription(fixture("line_base64.txt"));
  ASSERT_TRUE(lines.ok()) << lines.error();
  EXPECT_EQ(lines->format, "Line-by-line base64");
  EXPECT_EQ(lines->nodes, plain->nodes);
  // The nodes are the same, but the skipped lines carry different numbers from the plain file's.
  EXPECT_EQ(lines->skipped, (std::vector<std::string>{"Line 5: unsupported protocol", "Line 6: unsupported protocol",
                                                      "Line 7: malformed node link"}));
}

// Writes test files into a temporary folder that the fixture owns.
class NodeFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) { return dir_.write(name, bytes); }
  testing::TempDir dir_{"qorvane-node-file"};
};

TEST_F(NodeFileTest, ReadsEveryBodyForm) {
  auto yaml = load_node_file(std::string(QORVANE_TEST_DATA) + "/subscriptions/clash_config.yaml");
  ASSERT_TRUE(yaml.ok()) << yaml.error();
  // These are the same counts that the body tests above find in these fixtures: five Clash nodes
  // and four link nodes.
  EXPECT_EQ(yaml->size(), 5u);
  auto links = load_node_file(std::string(QORVANE_TEST_DATA) + "/subscriptions/plain_links.txt");
  ASSERT_TRUE(links.ok()) << links.error();
  EXPECT_EQ(links->size(), 4u);
}

// The helper writes "proxies: []" itself when no node is left; reading it
// back is an empty list, while a downloaded body like it still fails.
TEST_F(NodeFileTest, EmptyProxiesListIsNoNodes) {
  // load_node_file accepts an empty proxies list, which parse_subscription refuses for the same
  // file.
  auto nodes = load_node_file(std::string(QORVANE_TEST_DATA) + "/subscriptions/empty_provider.yaml");
  ASSERT_TRUE(nodes.ok()) << nodes.error();
  EXPECT_TRUE(nodes->empty());
  ScopedLang lang("en");
  EXPECT_EQ(parse_subscription(fixture("empty_provider.yaml")).error(), kNoProxies);
  // A null pointer and an empty array both give the no-proxies message.
  EXPECT_EQ(extract_clash_proxies(nullptr).error(), kNoProxies);
  JsonValue empty = JsonValue::array();
  EXPECT_EQ(extract_clash_proxies(&empty).error(), kNoProxies);
  EXPECT_EQ(load_node_file(write("no-key.json", "{\"port\": 1}")).error(), kNoProxies);
  // A proxies key with no value is not an empty list, so this file still fails.
  EXPECT_EQ(load_node_file(write("null.yaml", "proxies:\n")).error(), kNoProxies);
  // A JSON object with an empty proxies list also loads as no nodes, even under a .yaml name.
  EXPECT_EQ(load_node_file(write("json.yaml", "{\"proxies\": []}")).value().size(), 0u);
}

TEST_F(NodeFileTest, Failures) {
  {
    ScopedLang lang("en");
    EXPECT_EQ(load_node_file(dir_.file("missing.yaml")).error(), "Could not read the node file.");
    // A folder gets the same read message as a missing file.
    EXPECT_EQ(load_node_file(dir_.path()).error(), "Could not read the node file.");
    EXPECT_EQ(load_node_file(write("empty.yaml", "")).error(), "The subscription is empty or over the 16 MB limit.");
    std::string big = "proxies: []\n";
    // One byte over the limit fails, even though the text starts as a valid empty list.
    big.resize(kSubscriptionByteLimit + 1, '#');
    EXPECT_EQ(load_node_file(write("big.yaml", big)).error(), "The subscription is empty or over the 16 MB limit.");
    EXPECT_EQ(load_node_file(write("bad.yaml", "proxies: [")).error(),
              "The subscription YAML is malformed or contains unsupported objects.");
  }
  ScopedLang lang("zh");
  EXPECT_EQ(load_node_file(dir_.file("missing.yaml")).error(), "无法读取节点文件。");
}

TEST(SubscriptionBodyTest, Helpers) {
  // Lines are trimmed of ASCII and ideographic white space, and blank lines are dropped, including
  // one that holds only U+2028.
  EXPECT_EQ(split_link_lines(" a \r\n\n\t\nb\u3000\n\u2028"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(split_link_lines("").empty());
  // One line with a known scheme is enough to make a link list, even beside other text.
  EXPECT_TRUE(looks_like_link_list({"x", "tuic://a"}));
  // hysteria2 counts as a link scheme here, though the body tests show it yields no node.
  EXPECT_TRUE(looks_like_link_list({"hysteria2://a"}));
  // None of these is enough: a scheme not at the start of its line, a scheme in capitals with no
  // lowercase one beside it, and ss:/ with a single slash.
  EXPECT_FALSE(looks_like_link_list({"x vless://a", "VLESS://a", "ss:/a"}));
  EXPECT_EQ(decode_base64_body(encode_base64("vless://x")), "vless://x");
  EXPECT_EQ(decode_base64_body(" " + encode_base64("ok", Base64Alphabet::url_safe) + "\n"), "ok");
  EXPECT_EQ(decode_base64_body(""), std::nullopt);
  EXPECT_EQ(decode_base64_body(" \n "), std::nullopt);
  // A character outside both base64 alphabets makes the whole decode fail instead of being
  // skipped.
  EXPECT_EQ(decode_base64_body("aGVs.bG8="), std::nullopt);
  // The decoded bytes must be valid UTF-8.
  EXPECT_EQ(decode_base64_body(encode_base64("\xFF\xFE")), std::nullopt);  // not UTF-8
}

}  // namespace
}  // namespace qorvane
