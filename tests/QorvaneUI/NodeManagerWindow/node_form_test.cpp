/*
 * Tests the node editor's form table and the pure functions behind it. It covers the list of rows
 * with titles in the current language and which rows show for a protocol and transport. It checks
 * reading and writing values at nested JSON key paths, turning stored values into row texts and
 * typed texts back into JSON, and building the saved node from a base node plus the row texts. The
 * helpers rebuild what the window does: rowOf finds a row by key path, textsOf fills every row the
 * way the form fills it, and visibleRows lists the rows that match. Node cases start from
 * textsOf(base), overlay the changed rows and compare formNode's compact JSON, whose expected
 * texts all list keys in sorted order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "QorvaneUI/NodeManagerWindow/NodeForm.h"
#include "QorvaneUI/ui_language.h"

namespace qorvane::ui {
namespace {

using testing::Lang;
using testing::UseLanguage;

// A text that does not parse fails the test but returns a default JsonValue, so the remaining
// cases still run.
JsonValue json(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : JsonValue();
}

// Row index by the row's path and, for the two cipher rows, its protocol.
int rowOf(const std::vector<std::string>& path, const std::string& protocol = "") {
  // The first row whose path matches wins, and a row with no type set matches any protocol.
  // Without a protocol, {"cipher"} therefore gives the first cipher row.
  const auto fields = nodeFormFields();
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].path == path &&
        (protocol.empty() || !fields[i].types || fields[i].types->count(protocol)))
      return static_cast<int>(i);
  // A missing row fails the test and returns -1, which the caller must not use as an index.
  ADD_FAILURE() << "no row";
  return -1;
}

// The form's texts as fillForm would leave them for a node.
std::map<int, std::string> textsOf(const JsonValue& node) {
  // Keys are row indexes, the same numbers the changes maps in the node cases use.
  std::map<int, std::string> values;
  const auto fields = nodeFormFields();
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string t = fieldText(node, fields[i]);
    // A pop-up with an empty text shows its first item.
    if (fields[i].kind == NodeFormField::Kind::choice && t.empty()) t = fields[i].items.front();
    values[static_cast<int>(i)] = t;
  }
  return values;
}

// The visible rows' first path keys for a protocol and transport.
std::vector<std::string> visibleRows(const std::string& protocol, const std::string& network) {
  // Joins each path with dots, e.g. {"ws-opts","headers","Host"} becomes "ws-opts.headers.Host",
  // so the cases can list rows as flat strings.
  std::vector<std::string> rows;
  for (const auto& field : nodeFormFields())
    if (field.matches(protocol, network)) {
      std::string path;
      for (const auto& key : field.path) path += (path.empty() ? "" : ".") + key;
      rows.push_back(path);
    }
  return rows;
}

// Titles are built when nodeFormFields is called, so a table taken under zh keeps its zh titles
// after the language changes; the table has 19 rows.
TEST(NodeFormTable, TitlesFollowTheLanguageOfTheMoment) {
  {
    UseLanguage zh(Lang::zh);
    auto fields = nodeFormFields();
    ASSERT_EQ(fields.size(), 19u);
    EXPECT_EQ(fields[0].title, "名称");
    EXPECT_EQ(fields[13].title, "跳过证书验证");
    EXPECT_EQ(fields[15].title, "WS 路径");
  }
  UseLanguage en(Lang::en);
  auto fields = nodeFormFields();
  EXPECT_EQ(fields[13].title, "Skip cert verify");
  EXPECT_EQ(fields[14].title, "Transport");
  EXPECT_EQ(fields[17].title, "gRPC service");
  // Two rows edit `cipher`, each with its own list; equal kinds need equal lists.
  EXPECT_FALSE(fields[3].sameKind(fields[4]));
  // Port and alterId are both number rows, so equal kinds can share an editor, while the two
  // cipher rows differ because their item lists differ.
  EXPECT_TRUE(fields[2].sameKind(fields[6]));  // port and alterId are both number rows
  EXPECT_FALSE(fields[0].sameKind(fields[2]));
  // The order matters: ss sits at index 3, which the protocol pop-up check at the end relies on.
  EXPECT_EQ(nodeProtocols(), (std::vector<std::string>{"vless", "vmess", "trojan", "ss",
                                                       "hysteria2", "tuic", "http", "socks5"}));
  // The defaults serialise to this exact text: a vless node on tcp, port 443, with tls and udp on.
  EXPECT_EQ(nodeJsonText(newNodeDefaults()),
            R"({"network":"tcp","port":443,"tls":true,"type":"vless","udp":true})");
}

// Rows depend on both protocol and transport. An unknown protocol, or a protocol written in
// another case, shows only name, server and port. A transport with no options of its own, like h2,
// adds no transport rows.
TEST(NodeFormTable, RowsByProtocolAndTransport) {
  struct Case {
    std::string protocol, network;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"vless",
       "tcp",
       {"name", "server", "port", "uuid", "flow", "tls", "servername", "skip-cert-verify",
        "network", "udp"}},
      {"vless",
       "ws",
       {"name", "server", "port", "uuid", "flow", "tls", "servername", "skip-cert-verify",
        "network", "ws-opts.path", "ws-opts.headers.Host", "udp"}},
      {"vmess",
       "grpc",
       {"name", "server", "port", "cipher", "uuid", "alterId", "tls", "servername",
        "skip-cert-verify", "network", "grpc-opts.grpc-service-name", "udp"}},
      {"trojan",
       "ws",
       {"name", "server", "port", "password", "sni", "skip-cert-verify", "network", "ws-opts.path",
        "ws-opts.headers.Host", "udp"}},
      {"ss", "tcp", {"name", "server", "port", "cipher", "password", "udp"}},
      {"hysteria2",
       "tcp",
       {"name", "server", "port", "password", "sni", "skip-cert-verify", "udp"}},
      {"tuic",
       "tcp",
       {"name", "server", "port", "uuid", "password", "sni", "skip-cert-verify", "udp"}},
      {"http",
       "tcp",
       {"name", "server", "port", "username", "password", "tls", "sni", "skip-cert-verify"}},
      {"socks5",
       "tcp",
       {"name", "server", "port", "username", "password", "tls", "skip-cert-verify", "udp"}},
      {"wireguard", "tcp", {"name", "server", "port"}},
      // Case matters, and an unknown transport shows no transport rows.
      {"VLESS", "tcp", {"name", "server", "port"}},
      {"vmess",
       "h2",
       {"name", "server", "port", "cipher", "uuid", "alterId", "tls", "servername",
        "skip-cert-verify", "network", "udp"}},
  };
  // The protocol and network are streamed so a failing row can be found.
  for (const Case& c : cases)
    EXPECT_EQ(visibleRows(c.protocol, c.network), c.rows) << c.protocol << "/" << c.network;
  // The ss row offers the ss ciphers, the vmess row the vmess ones.
  auto fields = nodeFormFields();
  // The two cipher rows carry separate lists: the ss one starts with aes-128-gcm, the vmess one
  // with auto.
  EXPECT_EQ(fields[rowOf({"cipher"}, "ss")].items.front(), "aes-128-gcm");
  EXPECT_EQ(fields[rowOf({"cipher"}, "vmess")].items.front(), "auto");
}

TEST(NodeFormPaths, SetAndRemoveNestedKeys) {
  const std::vector<std::string> host{"ws-opts", "headers", "Host"};
  struct Case {
    std::string before;
    std::vector<std::string> path;
    std::optional<std::string> value;  // JSON text; none removes
    std::string after;
  };
  // An empty path leaves the node unchanged even with a value. A non-object met on the way is
  // replaced when setting and dropped when removing, so {"ws-opts":[1]} becomes {}.
  const Case cases[] = {
      {R"({})", host, R"("h.example")", R"({"ws-opts":{"headers":{"Host":"h.example"}}})"},
      {R"({"ws-opts":{"path":"/p"}})", host, R"("h")",
       R"({"ws-opts":{"headers":{"Host":"h"},"path":"/p"}})"},
      // Removing the last key removes the objects it leaves empty.
      {R"({"ws-opts":{"headers":{"Host":"h"}},"a":1})", host, std::nullopt, R"({"a":1})"},
      {R"({"ws-opts":{"headers":{"Host":"h"},"path":"/"}})", host, std::nullopt,
       R"({"ws-opts":{"path":"/"}})"},
      {R"({"ws-opts":{"headers":{"Host":"h","X":"y"}}})", host, std::nullopt,
       R"({"ws-opts":{"headers":{"X":"y"}}})"},
      // A value of another type on the way is replaced, or dropped by a removal.
      {R"({"ws-opts":"text"})", host, R"("h")", R"({"ws-opts":{"headers":{"Host":"h"}}})"},
      {R"({"ws-opts":[1]})", host, std::nullopt, R"({})"},
      {R"({"ws-opts":{"headers":7}})", host, std::nullopt, R"({})"},
      // Removing what is not there changes nothing.
      {R"({"a":1})", {"b"}, std::nullopt, R"({"a":1})"},
      {R"({"a":1})", {}, R"(2)", R"({"a":1})"},
      {R"({"port":1})", {"port"}, R"(443)", R"({"port":443})"},
  };
  for (const Case& c : cases) {
    JsonValue node = json(c.before);
    std::optional<JsonValue> value;
    if (c.value) value = json(*c.value);
    // setValueAtPath changes `node` in place; an absent value removes the key.
    setValueAtPath(c.path, value, node);
    EXPECT_EQ(nodeJsonText(node), c.after) << c.before;
  }
  // valueAtPath tells a stored null (a JsonValue) from a missing key (no value); stepping into a
  // string, or an empty path, also gives no value.
  JsonValue node = json(R"({"ws-opts":{"headers":{"Host":"h"},"n":null},"s":"x"})");
  EXPECT_EQ(valueAtPath(host, node), json(R"("h")"));
  EXPECT_EQ(valueAtPath({"ws-opts", "n"}, node), JsonValue());
  EXPECT_FALSE(valueAtPath({"s", "deeper"}, node));
  EXPECT_FALSE(valueAtPath({"missing"}, node));
  EXPECT_FALSE(valueAtPath({}, node));
}

TEST(NodeFormText, FieldTextByKindAndValue) {
  const auto fields = nodeFormFields();
  const auto& port = fields[rowOf({"port"})];
  const auto& password = fields[rowOf({"password"})];
  const auto& tls = fields[rowOf({"tls"})];
  struct Case {
    std::string node;
    const NodeFormField* field;
    std::string text;
  };
  // A number row shows the number as written, -1 and 1.5 included, and a string port as its text;
  // missing or null shows empty. The tls toggle shows "true" only for true or a number equal to 1,
  // so 2 and the string "true" both read as unchecked.
  const Case cases[] = {
      {R"({"port":443})", &port, "443"},
      {R"({"port":-1})", &port, "-1"},
      {R"({"port":1.5})", &port, "1.5"},
      {R"({"port":"8443"})", &port, "8443"},
      {R"({})", &port, ""},
      {R"({"port":null})", &port, ""},
      {R"({"password":123456})", &password, "123456"},
      // Values no row is meant for show as compact JSON.
      {R"({"password":true})", &password, "true"},
      {R"({"password":false})", &password, "false"},
      {R"({"password":["a",1]})", &password, R"(["a",1])"},
      {R"({"password":{"k":"v"}})", &password, R"({"k":"v"})"},
      {R"({"tls":true})", &tls, "true"},
      {R"({"tls":1})", &tls, "true"},
      {R"({"tls":1.0})", &tls, "true"},
      {R"({"tls":false})", &tls, ""},
      {R"({"tls":"true"})", &tls, ""},
      {R"({"tls":2})", &tls, ""},
      {R"({})", &tls, ""},
      {R"({"ws-opts":{"headers":{"Host":"cdn.example"}}})",
       &fields[rowOf({"ws-opts", "headers", "Host"})], "cdn.example"},
  };
  // Each case is labelled by its node text.
  for (const Case& c : cases) EXPECT_EQ(fieldText(json(c.node), *c.field), c.text) << c.node;
}

// For number rows, coerceFormText trims, drops a leading + and leading zeros, and stores whole
// values within the signed 64-bit range as numbers. Anything else is stored as a string, like
// 443.0, a 20-digit value, hex or an inner space. A blank text removes the key.
TEST(NodeFormText, PortTexts) {
  using Kind = NodeFormField::Kind;
  struct Case {
    std::string typed;
    std::optional<std::string> stored;  // JSON text; none removes the key
  };
  const Case cases[] = {
      {"443", "443"},
      {"  443 \n", "443"},
      {"+443", "443"},
      {"000443", "443"},
      {"-1", "-1"},
      {"443.0", R"("443.0")"},
      {"12345678901234567890", R"("12345678901234567890")"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"44 3", R"("44 3")"},
      {"0x1bb", R"("0x1bb")"},
      {"+", R"("+")"},
      {"", std::nullopt},
      {" \t", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<JsonValue> value = coerceFormText(c.typed, Kind::number);
    ASSERT_EQ(value.has_value(), c.stored.has_value()) << c.typed;
    if (value) {
      EXPECT_EQ(to_json_text(*value), *c.stored) << c.typed;
    }
  }
  // The toggle accepts only lowercase "true" after trimming; the text kind trims the multi-byte
  // characters at both ends as well as ASCII spaces; a blank combo gives no value.
  EXPECT_EQ(coerceFormText(" true ", Kind::toggle), JsonValue::boolean(true));
  EXPECT_FALSE(coerceFormText("TRUE", Kind::toggle));
  EXPECT_FALSE(coerceFormText("", Kind::toggle));
  EXPECT_EQ(coerceFormText("\xE3\x80\x80 pw \xC2\xA0", Kind::text), json_string("pw"));
  EXPECT_FALSE(coerceFormText("  ", Kind::combo));
}

// Rows are found by key path rather than fixed indexes, so the cases keep working if rows are
// reordered.
TEST(NodeFormNode, Cases) {
  const int name = rowOf({"name"}), server = rowOf({"server"}), port = rowOf({"port"});
  const int ssCipher = rowOf({"cipher"}, "ss"), vmessCipher = rowOf({"cipher"}, "vmess");
  const int uuid = rowOf({"uuid"}), password = rowOf({"password"}), flow = rowOf({"flow"});
  const int tls = rowOf({"tls"}), network = rowOf({"network"}), wsPath = rowOf({"ws-opts", "path"});
  const int udp = rowOf({"udp"}), sni = rowOf({"sni"}), username = rowOf({"username"});
  const int skip = rowOf({"skip-cert-verify"}), servername = rowOf({"servername"});
  struct Case {
    const char* what;
    std::string base;
    std::string protocol;
    std::map<int, std::string> changes;  // over the texts fillForm leaves for base
    std::string node;
  };
  // Worked rows: switching ws to tcp removes only the keys of the hidden ws rows, keeps
  // max-early-data, and drops ws-opts once it is empty. Switching to ss removes the keys of rows
  // ss does not show (uuid, tls, sni, servername, network) but keeps plugin, which no row edits.
  // An unknown protocol like hysteria keeps everything except what its shown rows change.
  const Case cases[] = {
      {.what = "new node defaults",
       .base = nodeJsonText(newNodeDefaults()),
       .protocol = "vless",
       .changes = {},
       .node = R"({"network":"tcp","port":443,"tls":true,"type":"vless","udp":true})"},
      {.what = "spaces are not saved",
       .base = R"({"type":"vless"})",
       .protocol = "vless",
       .changes = {{name, "  HK 01 "}, {server, "\thk.example\n"}, {uuid, " u "}, {port, " 8443 "}},
       .node =
           R"({"name":"HK 01","network":"tcp","port":8443,"server":"hk.example","type":"vless","uuid":"u"})"},
      {.what = "ws to tcp keeps further ws-opts keys",
       .base =
           R"({"type":"vless","network":"ws","ws-opts":{"path":"/p","headers":{"Host":"h"},"max-early-data":2048}})",
       .protocol = "vless",
       .changes = {{network, "tcp"}},
       .node = R"({"network":"tcp","type":"vless","ws-opts":{"max-early-data":2048}})"},
      {.what = "ws to tcp drops ws-opts left empty",
       .base = R"({"type":"vless","network":"ws","ws-opts":{"path":"/p"}})",
       .protocol = "vless",
       .changes = {{network, "tcp"}},
       .node = R"({"network":"tcp","type":"vless"})"},
      {.what = "tcp to ws writes the nested keys",
       .base = R"({"type":"vmess"})",
       .protocol = "vmess",
       .changes = {{network, "ws"},
                   {wsPath, "/ray"},
                   {rowOf({"ws-opts", "headers", "Host"}), "cdn"},
                   {vmessCipher, "auto"}},
       .node =
           R"({"cipher":"auto","network":"ws","type":"vmess","ws-opts":{"headers":{"Host":"cdn"},"path":"/ray"}})"},
      {.what = "an empty transport stays empty",
       .base = R"({"type":"trojan"})",
       .protocol = "trojan",
       .changes = {{network, ""}},
       .node = R"({"type":"trojan"})"},
      {.what = "ss writes only its rows",
       .base =
           R"({"type":"vless","name":"a","server":"s","port":1,"tls":true,"skip-cert-verify":true,"network":"ws",)"
           R"("servername":"x","sni":"y","uuid":"u","plugin":"obfs"})",
       .protocol = "ss",
       .changes =
           {{ssCipher, "aes-256-gcm"}, {password, "pw"}, {tls, "true"}, {sni, "z"}, {udp, "true"}},
       .node =
           R"({"cipher":"aes-256-gcm","name":"a","password":"pw","plugin":"obfs","port":1,"server":"s","type":"ss","udp":true})"},
      {.what = "http drops udp",
       .base = R"({"type":"http","udp":true,"username":"u"})",
       .protocol = "http",
       .changes = {{password, "p"}, {tls, "true"}, {sni, "s"}, {skip, "true"}, {udp, "true"}},
       .node =
           R"({"password":"p","skip-cert-verify":true,"sni":"s","tls":true,"type":"http","username":"u"})"},
      {.what = "unchecked and empty remove their keys",
       .base = R"({"type":"vless","tls":true,"udp":true,"flow":"xtls-rprx-vision"})",
       .protocol = "vless",
       .changes = {{tls, ""}, {udp, ""}, {flow, ""}},
       .node = R"({"network":"tcp","type":"vless"})"},
      {.what = "digits of a numeric password become a text, a text port a number",
       .base = R"({"type":"trojan","password":123456,"port":"443"})",
       .protocol = "trojan",
       .changes = {},
       .node = R"({"network":"tcp","password":"123456","port":443,"type":"trojan"})"},
      {.what = "servername for vless, sni for trojan",
       .base = R"({"type":"vless"})",
       .protocol = "trojan",
       .changes = {{servername, "a.example"}, {sni, "b.example"}},
       .node = R"({"network":"tcp","sni":"b.example","type":"trojan"})"},
      {.what = "socks5 username",
       .base = R"({"type":"socks5"})",
       .protocol = "socks5",
       .changes = {{username, "me"}},
       .node = R"({"type":"socks5","username":"me"})"},
      // The mend: a protocol the form was not made for keeps what it does not show.
      {.what = "hysteria keeps its settings",
       .base =
           R"({"name":"hy","type":"hysteria","server":"h.example","port":443,"password":"pw","sni":"s",)"
           R"("skip-cert-verify":true,"up":"30 Mbps","udp":true,"cipher":"c","username":"u"})",
       .protocol = "hysteria",
       .changes = {{name, "hy2"}, {port, "8443"}},
       .node =
           R"({"cipher":"c","name":"hy2","password":"pw","port":8443,"server":"h.example","skip-cert-verify":true,)"
           R"("sni":"s","type":"hysteria","udp":true,"up":"30 Mbps","username":"u"})"},
      {.what = "wireguard name, server and port are still the form's",
       .base = R"({"name":"w","type":"wireguard","server":"x","port":1})",
       .protocol = "wireguard",
       .changes = {{name, ""}, {server, ""}, {port, ""}},
       .node = R"({"type":"wireguard"})"},

  };
  // The changes overwrite only the listed rows; every other row keeps the text the form would show
  // for the base node.
  for (const Case& c : cases) {
    JsonValue base = json(c.base);
    std::map<int, std::string> values = textsOf(base);
    for (const auto& [row, text] : c.changes) values[row] = text;
    EXPECT_EQ(nodeJsonText(formNode(base, c.protocol, values)), c.node) << c.what;
  }
  // Switching an unknown protocol's node to one of the eight applies the eight's rule.
  JsonValue hysteria = json(R"({"type":"hysteria","password":"pw","up":"1"})");
  // The ss rows are given no text here, so password is removed; `up` is kept because no row edits
  // it.
  EXPECT_EQ(nodeJsonText(formNode(hysteria, "ss", {})), R"({"type":"ss","up":"1"})");
  // Missing texts count as empty; the transport defaults to tcp.
  EXPECT_EQ(nodeJsonText(formNode(json(R"({"tls":true})"), "vless", {})), R"({"type":"vless"})");
}

// popUpChoice returns the matching index. An empty text selects index 0 without adding an item. An
// unknown text is appended at the end, so "h2" gets index 3. An empty list always appends.
TEST(NodeFormPopUp, ChoosesTheItemOrAddsOne) {
  const std::vector<std::string> items{"tcp", "ws", "grpc"};
  EXPECT_EQ(popUpChoice(items, "ws").index, 1);
  EXPECT_FALSE(popUpChoice(items, "ws").append);
  EXPECT_EQ(popUpChoice(items, "").index, 0);
  EXPECT_TRUE(popUpChoice(items, "h2").append);
  EXPECT_EQ(popUpChoice(items, "h2").index, 3);
  EXPECT_TRUE(popUpChoice({}, "").append);
  // The protocol pop-up adds an empty protocol rather than showing vless.
  EXPECT_TRUE(itemChoice(nodeProtocols(), "").append);
  EXPECT_EQ(itemChoice(nodeProtocols(), "ss").index, 3);
}

}  // namespace
}  // namespace qorvane::ui
