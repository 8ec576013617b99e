/*
 * Table-driven tests of parse_node_text, which turns one pasted node into a single node object or
 * one localised failure message. A pasted node is either a share link or a YAML or JSON snippet.
 * Each TextCase goes through check_texts, which fixes the language to English and hands the result
 * to expect_node. The validate flag switches between strict checks (a real proxy type, a server, a
 * valid port) and lenient reading. Further tests cover NUL characters in names, the Chinese
 * messages, and how canonical_node_order orders and copies a node.
 */
#include "model/node.h"

#include <gtest/gtest.h>

#include "links_test_util.h"

namespace qorvane {
namespace {

using testing_links::encode_base64;
using testing_links::expect_node;
using testing_links::ScopedLang;

// Text to the node's compact JSON, or to the English failure when expected
// starts with "!".
struct TextCase {
  // Passed to SCOPED_TRACE, so a failing row can be found among the many checked in one call.
  std::string label;
  std::string text;
  // True runs the strict node checks. The same text can pass leniently and fail strictly, as the
  // two port 0 rows show.
  bool validate;
  // Compact JSON is compared as text, so the key order matters as well as the values.
  std::string expected;
};

void check_texts(const std::vector<TextCase>& cases) {
  // Set once for the whole loop, because every "!" message in these tables is the English one.
  ScopedLang lang("en");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_node(parse_node_text(c.text, c.validate), c.expected);
  }
}

// The node that a bare vless link yields. The link names neither, yet udp true and network tcp
// appear, and the keys come out in canonical order.
const std::string kVless =
    R"({"name":"n","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp"})";

TEST(NodeTextTest, Links) {
  // Uses vmess link field names (add, id, ps) with the port as a string. The expected node renames
  // these fields, turns "443" into the number 443 and adds alterId, cipher and udp.
  const std::string vmess_json = R"({"add":"v.com","port":"443","id":"u","ps":"vm"})";
  // Blank text, including the ideographic space U+3000, is refused strictly and gives an empty
  // object leniently. Scheme case is ignored, and surrounding white space and line breaks are
  // trimmed. A second non-blank line, even one after CRLF, refuses the whole paste.
  check_texts({
      {"blank text, strict", " \n \n  ", true, "!Paste a node link or node config."},
      {"blank text, lenient", " \n\u3000\n  ", false, "{}"},
      {"empty text, lenient", "", false, "{}"},
      {"link", "vless://u@h.com:443#n", true, kVless},
      {"link in capitals, trimmed, trailing line feeds", "\t VLESS://u@h.com:443#n\n\n\r\n", true, kVless},
      {"VMess in mixed case", "VMess://" + encode_base64(vmess_json), false,
       R"({"name":"vm","type":"vmess","server":"v.com","port":443,"uuid":"u","alterId":0,"cipher":"auto","udp":true})"},
      {"link, blank line, link", "vless://u@h.com:443#a\n\nvless://u@h.com:443#b", false, "!Add one node link at a time."},
      {"link and CRLF", "vless://u@h.com:443#a\r\nx", true, "!Add one node link at a time."},
      {"bad Shadowsocks body", "ss://not-a-link", false, "!The node link is malformed."},
      {"link without port", "trojan://pw@h.com", true, "!The node link is malformed."},
      {"link with port 0 fails the strict check", "vless://u@h.com:0#n", true, "!Node 1 has an invalid port."},
      {"link with port 0, lenient",
       "vless://u@h.com:0#n", false,
       R"({"name":"n","type":"vless","server":"h.com","port":0,"uuid":"u","udp":true,"network":"tcp"})"},
  });
}

// Text that is not a vless, vmess, ss or trojan link is read as a snippet. A tuic or hysteria2
// link, a bare comment or a list holding one scalar fits no node shape and gets the unrecognised
// message.
TEST(NodeTextTest, Snippets) {
  // A proxies list or a top-level list must hold exactly one element; zero or two give the same
  // message. A proxies value that is a mapping is not the list form, so the whole mapping is the
  // node. JSON objects are put into canonical key order, with unknown keys after it in their
  // written order, while YAML mappings and list elements keep their own order. Strict mode refuses
  // lowercase direct and reject, while DIRECT in capitals is checked like any other type. A port
  // given as text passes only leniently.
  check_texts({
      {"tuic link read as YAML", "tuic://uuid:pw@h.com:443#t", false,
       "!Unrecognised node config. Use a vless/vmess/ss/trojan link or Clash node YAML."},
      {"hysteria2 link", "hysteria2://pw@h.com:443", true,
       "!Unrecognised node config. Use a vless/vmess/ss/trojan link or Clash node YAML."},
      {"comment only", "# nothing here", false,
       "!Unrecognised node config. Use a vless/vmess/ss/trojan link or Clash node YAML."},
      {"proxies with two entries", "proxies:\n  - {name: a, type: direct}\n  - {name: b, type: direct}\n", false,
       "!Save one node at a time."},
      {"proxies with one entry", "proxies:\n  - {name: a, type: ss, server: h, port: 1}\n", true,
       R"({"name":"a","type":"ss","server":"h","port":1})"},
      {"list with one mapping", "- {port: 1, name: a, type: ss, server: h}\n", true,
       R"({"port":1,"name":"a","type":"ss","server":"h"})"},
      {"empty list", "[]", false, "!Save one node at a time."},
      {"empty proxies list", "proxies: []", false, "!Save one node at a time."},
      {"list of one scalar", "- text", false,
       "!Unrecognised node config. Use a vless/vmess/ss/trojan link or Clash node YAML."},
      {"proxies given as a mapping is the node", "name: a\ntype: ss\nproxies: {x: 1}\n", false,
       R"({"name":"a","type":"ss","proxies":{"x":1}})"},
      {"JSON object in canonical order",
       R"({"udp": true, "type": "ss", "name": "a", "alpn": ["h2"], "port": 443, "server": "h"})", true,
       R"({"name":"a","type":"ss","server":"h","port":443,"udp":true,"alpn":["h2"]})"},
      {"all canonical keys from the form",
       R"({"zz":1,"udp":true,"grpc-opts":{},"ws-opts":{},"network":"ws","skip-cert-verify":false,"sni":"s",)"
       R"("servername":"sn","tls":true,"flow":"f","password":"p","username":"us","alterId":0,"uuid":"u",)"
       R"("cipher":"c","port":1,"server":"h","type":"vmess","name":"a","aa":2})",
       true,
       R"({"name":"a","type":"vmess","server":"h","port":1,"cipher":"c","uuid":"u","alterId":0,"username":"us",)"
       R"("password":"p","flow":"f","tls":true,"servername":"sn","sni":"s","skip-cert-verify":false,"network":"ws",)"
       R"("ws-opts":{},"grpc-opts":{},"udp":true,"zz":1,"aa":2})"},
      {"YAML mapping keeps its order", "udp: true\ntype: ss\nname: a\nalpn: [h2]\nport: 443\nserver: h\n", true,
       R"({"udp":true,"type":"ss","name":"a","alpn":["h2"],"port":443,"server":"h"})"},
      {"JSON list keeps the element's order", R"([{"udp": true, "name": "a", "type": "direct"}])", false,
       R"({"udp":true,"name":"a","type":"direct"})"},
      {"direct, strict", "name: a\ntype: direct\n", true, "!Enter a real proxy node."},
      {"reject, strict", "{name: a, type: reject}", true, "!Enter a real proxy node."},
      {"direct, lenient", "name: a\ntype: direct\n", false, R"({"name":"a","type":"direct"})"},
      {"DIRECT needs a server", "name: a\ntype: DIRECT\n", true, "!Node 1 is missing a server address."},
      {"DIRECT with server and port", "name: a\ntype: DIRECT\nserver: h\nport: 1\n", true,
       R"({"name":"a","type":"DIRECT","server":"h","port":1})"},
      {"port as text", "name: a\ntype: ss\nserver: h\nport: '443'\n", true, "!Node 1 has an invalid port."},
      {"port as text, lenient", "name: a\ntype: ss\nserver: h\nport: '443'\n", false,
       R"({"name":"a","type":"ss","server":"h","port":"443"})"},
      {"missing name", "type: ss\nserver: h\nport: 1\n", true, "!Node 1 is missing a valid name field."},
      {"YAML failure", "name: [a", false, "!The subscription YAML is malformed or contains unsupported objects."},
      {"JSON failure", "{\"name\": \"a\"", true, "!The subscription YAML is malformed or contains unsupported objects."},
  });
}

// A name holding a NUL character could never be named again (a command
// line, a controller path): refused however the node arrives. A NUL in
// another field is the node's own business.
TEST(NodeTextTest, NamesWithANulAreRefused) {
  // Shared by every refusing row, so the strict and lenient readings must give the same message.
  const std::string refused = "!A node name cannot contain a NUL character.";
  const std::string vmess_nul = R"({"add":"v.com","port":"443","id":"u","ps":"v\u0000"})";
  std::vector<TextCase> cases;
  // Each of the seven input forms is added once per validate value, so the refusal must not depend
  // on the strict checks.
  for (bool validate : {false, true}) {
    const std::string how = validate ? ", strict" : ", lenient";
    cases.push_back({"form JSON" + how, R"({"name":"a\u0000b","port":1,"server":"h","type":"ss"})", validate, refused});
    // In the C++ source, \\0 becomes \0 inside YAML double quotes, which YAML reads as a NUL.
    cases.push_back({"YAML snippet" + how, "name: \"a\\0\"\ntype: ss\nserver: h\nport: 1", validate, refused});
    cases.push_back({"Clash list" + how, "proxies:\n  - {name: \"\\0\", type: ss, server: h, port: 1}", validate, refused});
    // %00 is a percent-encoded NUL in the link fragment, and the fragment gives the node name.
    cases.push_back({"vless fragment" + how, "vless://u@h.com:443#a%00", validate, refused});
    cases.push_back({"trojan fragment" + how, "trojan://p@h.com:443#%00", validate, refused});
    cases.push_back({"ss fragment" + how, "ss://YWVzLTEyOC1nY206cHc@h:1#x%00y", validate, refused});
    cases.push_back({"vmess name" + how, "vmess://" + encode_base64(vmess_nul), validate, refused});
  }
  cases.push_back({"NUL in the password", "trojan://p%00w@h.com:443#n", true,
                   std::string(R"({"name":"n","type":"trojan","server":"h.com","port":443,"password":"p)") +
                       "\\u0000" + R"(w","udp":true,"skip-cert-verify":false})"});
  check_texts(cases);
}

TEST(NodeTextTest, MessagesInChinese) {
  // Set for the whole test; each message is the Chinese counterpart of an English message checked
  // above.
  ScopedLang lang("zh");
  struct Case {
    std::string text;
    bool validate;
    std::string message;
  } cases[] = {
      {"  ", true, "请粘贴节点链接或节点配置。"},
      {"ss://a\nss://b", false, "一次只能添加一个节点链接。"},
      {"vmess://???", false, "节点链接格式不正确。"},
      {"[]", false, "一次只能保存一个节点。"},
      {"just words", false, "无法识别节点配置，请使用 vless/vmess/ss/trojan 链接或 Clash 节点 YAML。"},
      {"{name: a, type: direct}", true, "请填写实际代理节点。"},
      {"{name: a, type: ss}", true, "第 1 个节点缺少服务器地址。"},
      {"a: [", false, "订阅 YAML 格式不正确或含不支持的对象。"},
      {"vless://u@h.com:443#%00", false, "节点名称不能包含空字符（NUL）。"},
  };
  for (const auto& c : cases) {
    auto node = parse_node_text(c.text, c.validate);
    // ASSERT ends the loop at an unexpected success, before error() is read.
    ASSERT_FALSE(node.ok()) << c.text;
    EXPECT_EQ(node.error(), c.message) << c.text;
  }
}

TEST(NodeTextTest, CanonicalOrderCopiesValues) {
  JsonValue node = JsonValue::object();
  node.set("extra", JsonValue::integer(1));
  JsonValue opts = JsonValue::object();
  opts.set("path", json_string("/a"));
  node.set("ws-opts", opts);
  node.set("name", json_string("n"));
  // name comes first and ws-opts follows it by the canonical list, while extra, which is not in
  // that list, goes last.
  JsonValue ordered = canonical_node_order(node);
  EXPECT_EQ(to_json_text(ordered), R"({"name":"n","ws-opts":{"path":"/a"},"extra":1})");
  // Changing the nested object in the source after ordering leaves the ordered result at "/a", so
  // nested values are copied, not shared.
  node.mutable_object().get("ws-opts")->set("path", json_string("/b"));
  EXPECT_EQ(*ordered.get("ws-opts")->get_string("path"), "/a");
  // The canonical list starts with name and ends with udp, the same bounds seen in the form-keys
  // row above.
  EXPECT_EQ(proxy_node_key_order().front(), "name");
  EXPECT_EQ(proxy_node_key_order().back(), "udp");
}

}  // namespace
}  // namespace qorvane
