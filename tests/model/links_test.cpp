#include "model/links.h"

#include <gtest/gtest.h>

#include "links_test_util.h"
#include "model/base64.h"
#include "model/yaml.h"

namespace qorvane {
namespace {

using testing_links::Base64Alphabet;
using testing_links::encode_base64;
using testing_links::expect_node;
using testing_links::ScopedLang;

// Link text to the node's compact JSON (key order included), or to the
// failure text when expected starts with "!".
struct LinkCase {
  std::string link;
  std::string expected;
};

void check_links(LinkParser parser, const std::vector<LinkCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    expect_node(parser(c.link), c.expected);
  }
}

TEST(Base64Test, LenientInputStrictContent) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},                          // padding added
      {"aGVs\nbG8=\r\n", "hello"},                   // line breaks
      {" aGVs\tbG8\v\f", "hello"},
      {"aGVs\xC2\xA0" "bG8\xE3\x80\x80", "hello"},   // U+00A0, U+3000
      {"aGVs\xE2\x80\xA8" "bG8\xC2\x85", "hello"},   // U+2028, U+0085
      {"-_8", "\xFB\xFF"},                           // URL-safe alphabet
      {"+/8=", "\xFB\xFF"},
      {"aQ==", "i"},
      {"aR==", std::nullopt},                        // non-zero unused bits
      {"aGVsbG9=", std::nullopt},
      {"aG=sbG8=", std::nullopt},                    // "=" in the middle
      {"a", std::nullopt},
      {"aGVsbG8===", std::nullopt},
      {"====", std::nullopt},
      {"aGVs*bG8", std::nullopt},
      {"aGVs\xE4\xB8\xAD" "bG8", std::nullopt},      // non-ASCII letter
      {"aGVs\xFF", std::nullopt},                    // invalid UTF-8
      {"\n \t", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_text(c.in), c.out) << c.in;
}

TEST(LinksTest, Vless) {
  check_links(
      &parse_vless_link,
      {
          {"vless://uuid-1@example.com:443",
           R"({"name":"vless","type":"vless","server":"example.com","port":443,"uuid":"uuid-1","udp":true,"network":"tcp"})"},
          {"vless://u@h.com:443?encryption=none#n",
           R"({"name":"n","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp"})"},
          // REALITY: flow before tls, fp ignored, servername last.
          {"vless://u@h.com:443?security=reality&pbk=KEY&sid=ab&sni=www.example.com&fp=chrome&flow=xtls-rprx-vision&"
           "type=tcp#r",
           R"({"name":"r","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp",)"
           R"("flow":"xtls-rprx-vision","tls":true,"reality-opts":{"public-key":"KEY","short-id":"ab"},)"
           R"("servername":"www.example.com"})"},
          {"vless://u@h.com:443?security=reality&flow=xtls-rprx-vision&alpn=h2",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp",)"
           R"("flow":"xtls-rprx-vision","tls":true})"},
          {"vless://u@h.com:443?security=reality&sid=0f",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp",)"
           R"("tls":true,"reality-opts":{"short-id":"0f"}})"},
          // TLS order: tls, servername, client-fingerprint, alpn, flow.
          {"vless://u@h.com:443?flow=f&alpn=h2,h3&fp=chrome&sni=s.com&security=tls&type=grpc",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"grpc",)"
           R"("grpc-opts":{"grpc-service-name":""},"tls":true,"servername":"s.com","client-fingerprint":"chrome",)"
           R"("alpn":["h2","h3"],"flow":"f"})"},
          {"vless://u@h.com:443?type=grpc&serviceName=svc%20one",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"grpc",)"
           R"("grpc-opts":{"grpc-service-name":"svc one"}})"},
          {"vless://u@h.com:443?type=ws",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"ws","ws-opts":{}})"},
          {"vless://u@h.com:443?type=ws&host=cdn.example.com&path=%2Fws%3Fed%3D2048",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"ws",)"
           R"("ws-opts":{"path":"/ws?ed=2048","headers":{"Host":"cdn.example.com"}}})"},
          {"vless://u@h.com:443?type=ws&path=/a+b%2Bc",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"ws",)"
           R"("ws-opts":{"path":"/a b+c"}})"},
          {"vless://u@h.com:443?type=h2&security=none&flow=f",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp","flow":"f"})"},
          {"vless://u@h.com:443?security=TLS",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp"})"},
          // Repeated keys: the first wins; empty values count as absent.
          {"vless://u@h.com:443?type=ws&type=grpc&security=tls&sni=",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"ws",)"
           R"("ws-opts":{},"tls":true})"},
          {"vless://u@h.com:443?sni=&sni=second&security=tls",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp",)"
           R"("tls":true,"servername":"second"})"},
          {"vless://u@h.com:443?security=tls&alpn=,h2,",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp",)"
           R"("tls":true,"alpn":["","h2",""]})"},
          {"vless://u@h.com:443?sni=",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp"})"},
          // Names: percent-decoded UTF-8 fragment, "@" in the fragment, empty fragment.
          {"vless://u@h.com:443#%E9%A6%99%E6%B8%AF%20A",
           R"({"name":"香港 A","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp"})"},
          {"vless://u@h.com:443#香港+1",
           R"({"name":"香港+1","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp"})"},
          {"vless://a@b@h.com:443#x@y",
           R"({"name":"x@y","type":"vless","server":"h.com","port":443,"uuid":"a@b","udp":true,"network":"tcp"})"},
          {"vless://u:secret@h.com:443#",
           R"({"name":"vless","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp"})"},
          {"vless://u@h.com:443#%FF",
           R"({"name":"�","type":"vless","server":"h.com","port":443,"uuid":"u","udp":true,"network":"tcp"})"},
          // Hosts: IPv6 compressed and unbracketed, case kept, leading zeros in the port, tabs dropped.
          {"vless://u@[2001:DB8:0:0:0:0:0:1]:0443",
           R"({"name":"vless","type":"vless","server":"2001:db8::1","port":443,"uuid":"u","udp":true,"network":"tcp"})"},
          {"vless://u@Exa\tmple.COM:443",
           R"({"name":"vless","type":"vless","server":"Example.COM","port":443,"uuid":"u","udp":true,"network":"tcp"})"},
          {"vless://u@bücher.example:443",
           R"({"name":"vless","type":"vless","server":"b%C3%BCcher.example","port":443,"uuid":"u","udp":true,"network":"tcp"})"},
          {"vless://@h.com:1",
           R"({"name":"vless","type":"vless","server":"h.com","port":1,"uuid":"","udp":true,"network":"tcp"})"},
          {"vless://u@h.com", "!malformed link"},
          {"vless://u@h.com:", "!malformed link"},
          {"vless://u@h.com:65536", "!malformed link"},
          {"vless://u@:443", "!malformed link"},
          {"vless://u@h.com:44x", "!malformed link"},
          {"vless:u@h.com:443", "!malformed link"},
          {"vless:///h.com:443", "!malformed link"},
          {"vless://u@exa mple.com:443", "!malformed link"},
          {"vless://u@[::1:443", "!malformed link"},
          {"vless://", "!malformed link"},
          {"", "!malformed link"},
      });
}

TEST(LinksTest, Trojan) {
  check_links(
      &parse_trojan_link,
      {
          {"trojan://pw@h.com:443",
           R"({"name":"trojan","type":"trojan","server":"h.com","port":443,"password":"pw","udp":true,"skip-cert-verify":false})"},
          {"trojan://pw@h.com:443?allowInsecure=1&peer=p.com&type=ws&path=/t&alpn=h2#T",
           R"({"name":"T","type":"trojan","server":"h.com","port":443,"password":"pw","udp":true,"skip-cert-verify":true,)"
           R"("sni":"p.com","network":"ws","ws-opts":{"path":"/t"},"alpn":["h2"]})"},
          {"trojan://pw@h.com:443?allowInsecure=true&peer=p.com&sni=s.com",
           R"({"name":"trojan","type":"trojan","server":"h.com","port":443,"password":"pw","udp":true,"skip-cert-verify":false,)"
           R"("sni":"s.com"})"},
          {"trojan://pw@h.com:443?type=ws",
           R"({"name":"trojan","type":"trojan","server":"h.com","port":443,"password":"pw","udp":true,"skip-cert-verify":false,)"
           R"("network":"ws","ws-opts":{}})"},
          {"trojan://pw@h.com:443?type=grpc&serviceName=x&host=c.com",
           R"({"name":"trojan","type":"trojan","server":"h.com","port":443,"password":"pw","udp":true,"skip-cert-verify":false})"},
          {"trojan://p%40ss%3Aw@h.com:443?sni=&peer=#%E6%97%A5%E6%9C%AC",
           R"({"name":"日本","type":"trojan","server":"h.com","port":443,"password":"p@ss:w","udp":true,"skip-cert-verify":false})"},
          {"trojan://pw@[::ffff:1.2.3.4]:8443#",
           R"({"name":"trojan","type":"trojan","server":"::ffff:102:304","port":8443,"password":"pw","udp":true,"skip-cert-verify":false})"},
          {"trojan://pw@h.com", "!malformed link"},
          {"trojan://pw@h.com:99999", "!malformed link"},
      });
}

std::string vmess(const std::string& json, Base64Alphabet alphabet = Base64Alphabet::standard) {
  return "vmess://" + encode_base64(json, alphabet);
}

TEST(LinksTest, Vmess) {
  const std::string full =
      R"({"v":"2","ps":"香港","add":"v.example.com","port":"443","id":"uuid","aid":"0","scy":"","net":"ws",)"
      R"("type":"none","host":"cdn.com","path":"/v","tls":"TLS","sni":"s.com"})";
  const std::string full_node =
      R"({"name":"香港","type":"vmess","server":"v.example.com","port":443,"uuid":"uuid","alterId":0,"cipher":"auto",)"
      R"("udp":true,"tls":true,"servername":"s.com","network":"ws","ws-opts":{"path":"/v","headers":{"Host":"cdn.com"}}})";
  std::string wrapped = encode_base64(full);
  wrapped.insert(20, "\r\n");
  wrapped.insert(50, "\n");
  check_links(
      &parse_vmess_link,
      {
          {vmess(full), full_node},
          {vmess(full, Base64Alphabet::url_safe), full_node},  // URL-safe, no padding
          {"vmess://" + wrapped, full_node},
          {"VMess://" + encode_base64(full) + "#ignored name", full_node},
          {vmess(R"({"add":"a","port":443,"id":"u","aid":"abc","ps":"","net":"grpc","scy":"aes-128-gcm","tls":""})"),
           R"({"name":"vmess","type":"vmess","server":"a","port":443,"uuid":"u","alterId":0,"cipher":"aes-128-gcm","udp":true})"},
          {vmess(R"({"add":"","port":"+080","id":"u","aid":-1,"tls":true,"sni":"","net":"ws","host":""})"),
           R"({"name":"vmess","type":"vmess","server":"","port":80,"uuid":"u","alterId":-1,"cipher":"auto","udp":true,)"
           R"("tls":true,"network":"ws","ws-opts":{"path":"/"}})"},
          {vmess(R"({"add":"a","port":1,"id":"u","aid":4,"tls":"none","net":"ws","path":""})"),
           R"({"name":"vmess","type":"vmess","server":"a","port":1,"uuid":"u","alterId":4,"cipher":"auto","udp":true,)"
           R"("network":"ws","ws-opts":{"path":""}})"},
          {vmess(R"({"add":"a","port":1,"id":"u","aid":"9223372036854775808","ps":7,"tls":1})"),
           R"({"name":"7","type":"vmess","server":"a","port":1,"uuid":"u","alterId":0,"cipher":"auto","udp":true,"tls":true})"},
          {vmess(R"({"add":"a","port":443.0,"id":"u"})"), "!malformed link"},
          {vmess(R"({"add":"a","port":"65536","id":"u"})"), "!malformed link"},
          {vmess(R"({"add":"a","port":"","id":"u"})"), "!malformed link"},
          {vmess(R"({"port":443,"id":"u"})"), "!malformed link"},
          {vmess(R"({"add":null,"port":443,"id":"u"})"), "!malformed link"},
          {vmess(R"({"add":"a","port":443,"id":["u"]})"), "!malformed link"},
          {vmess(R"(["a",443])"), "!malformed link"},
          {vmess("{not yaml: [}"), "!malformed link"},
          {"vmess://not*base64", "!malformed link"},
          {"vmess://", "!malformed link"},
      });
}

// Flat JSON bodies are read without the YAML reader; a leading space sends
// the same body through it, and both must give the same node or failure.
TEST(LinksTest, VmessBodiesReadAsJsonGiveWhatTheYamlReaderGives) {
  const std::string head = R"("add":"a","port":443,"id":"u",)";
  const std::string long_key(1100, 'k');
  const std::vector<std::string> bodies = {
      "{" + head + R"("ps":"🇭🇰 香港 \ud83c\udded \u00e9 \/ \" \\ \t","aid":7,"tls":true,"net":"ws","path":"/x"})",
      "{" + head + R"("ps":"a	b","aid":"0","sni":null,"v":2})",  // a raw tab
      "{" + head + R"("ps":"one","ps":"two","aid":18446744073709551615})",
      "{" + head + R"("aid":-1,"ps":"-"})",
      "{" + head + R"("aid":1e2})",
      "{" + head + R"("ps":"a)" + std::string("\xC2\x85") + R"(b"})",      // NEL
      "{" + head + R"("ps":"a)" + std::string("\xE2\x80\xA8") + R"(b"})",  // LS
      "{" + head + R"("ps":"a)" + std::string("\x7F") + R"(b"})",          // DEL
      "{" + head + R"("ps":"a)" + std::string("\xC2\x9F") + R"(b"})",      // a C1 control
      "{" + head + R"("ps":"a)" + std::string("\xEF\xBF\xBF") + R"(b"})",  // U+FFFF
      "{" + head + "\"" + long_key + "\":1}",
      "{" + head + "\"ps\"\n:\"x\"}",
      "{" + head + R"("ps":"x"}	)",
      "{" + head + R"("net":{"a":1}})",
      R"({"add":"a","port":"443","id":"u"})",
      "{}",
  };
  for (const std::string& body : bodies) {
    auto as_json = parse_vmess_link(vmess(body));
    auto as_yaml = parse_vmess_link(vmess(" " + body));
    ASSERT_EQ(as_json.ok(), as_yaml.ok()) << body;
    if (as_json.ok())
      EXPECT_EQ(to_json_text(*as_json), to_json_text(*as_yaml)) << body;
    else
      EXPECT_EQ(as_json.error(), as_yaml.error()) << body;
  }
}

TEST(LinksTest, Shadowsocks) {
  const std::string node =
      R"({"name":"A","type":"ss","server":"h.com","port":8388,"cipher":"aes-256-gcm","password":"pa@ss","udp":true})";
  const std::string plain =
      R"({"name":"A","type":"ss","server":"h.com","port":8388,"cipher":"aes-256-gcm","password":"pw","udp":true})";
  ScopedLang lang("en");
  check_links(&parse_ss_link,
              {
                  {"ss://" + encode_base64("aes-256-gcm:pa@ss") + "@h.com:8388#A", node},
                  {"ss://" + encode_base64("aes-256-gcm:pa@ss", Base64Alphabet::url_safe) + "@h.com:8388#A", node},
                  {"ss://aes-256-gcm:pa@ss@h.com:8388#A", node},
                  {"ss://aes-256-gcm:pa%40ss@h.com:8388/?plugin=obfs-local%3Bobfs%3Dhttp#A", node},
                  {"SS://" + encode_base64("aes-256-gcm:pa@ss") + "@h.com:+8388//#A", node},
                  // The whole-base64 form: text after the port digits is ignored.
                  {"ss://" + encode_base64("aes-256-gcm:pw@h.com:8388") + "#A", plain},
                  {"ss://" + encode_base64("aes-256-gcm:pw@h.com:8388/?plugin=x", Base64Alphabet::url_safe) + "#A", plain},
                  {"ss://" + encode_base64("chacha20-ietf-poly1305:pw") + "@[2001:db8::1]:443",
                   R"({"name":"ss","type":"ss","server":"[2001:db8::1]","port":443,"cipher":"chacha20-ietf-poly1305",)"
                   R"("password":"pw","udp":true})"},
                  {"ss://:@h.com:1#%E4%B8%AD",
                   R"({"name":"中","type":"ss","server":"h.com","port":1,"cipher":"","password":"","udp":true})"},
                  {"ss://" + encode_base64("aes-128-gcm:pw@[::1]:8388"), "!Could not parse the Shadowsocks link"},
                  {"ss://" + encode_base64("aes-128-gcm:pw@h.com:70000"), "!Could not parse the Shadowsocks link"},
                  {"ss://" + encode_base64("aes-128-gcm:pw@h.com:٨٠"), "!Could not parse the Shadowsocks link"},
                  {"ss://nocolon@h.com:8388", "!Could not parse the Shadowsocks link"},
                  {"ss://a:b@h.com", "!Could not parse the Shadowsocks link"},
                  {"ss://a:b@h.com:65536", "!Could not parse the Shadowsocks link"},
                  {"ss://a:b@h.com:-1", "!Could not parse the Shadowsocks link"},
                  {"ss://a:b@h.com:", "!Could not parse the Shadowsocks link"},
                  {"ss://***", "!Could not parse the Shadowsocks link"},
                  {"ss://", "!Could not parse the Shadowsocks link"},
              });
}

TEST(LinksTest, ShadowsocksMessageFollowsLanguage) {
  {
    ScopedLang lang("zh");
    EXPECT_EQ(parse_ss_link("ss://bad").error(), "无法解析 Shadowsocks 链接");
  }
  {
    ScopedLang lang(nullptr);
    EXPECT_EQ(parse_ss_link("ss://bad").error(), "无法解析 Shadowsocks 链接");
  }
  ScopedLang lang("en");
  EXPECT_EQ(parse_ss_link("ss://bad").error(), "Could not parse the Shadowsocks link");
  // The other parsers answer in English only.
  EXPECT_EQ(parse_vless_link("vless://bad").error(), "malformed link");
}

TEST(LinksTest, SubscriptionYamlMessage) {
  {
    ScopedLang lang("en");
    auto parsed = parse_subscription_yaml("a: [1, 2\n");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "The subscription YAML is malformed or contains unsupported objects.");
  }
  {
    ScopedLang lang("zh");
    EXPECT_EQ(parse_subscription_yaml("!!python/object x").error(), "订阅 YAML 格式不正确或含不支持的对象。");
  }
  auto parsed = parse_subscription_yaml("name: a\nport: 1\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(to_json_text(*parsed), R"({"name":"a","port":1})");
}

TEST(LinksTest, SchemeAndParserChoice) {
  EXPECT_EQ(link_scheme("VLESS://x"), "vless");
  EXPECT_EQ(link_scheme("Hysteria2://x://y"), "hysteria2");
  EXPECT_EQ(link_scheme("no scheme"), std::nullopt);
  EXPECT_EQ(link_parser_for("vless"), &parse_vless_link);
  EXPECT_EQ(link_parser_for("trojan"), &parse_trojan_link);
  EXPECT_EQ(link_parser_for("vmess"), &parse_vmess_link);
  EXPECT_EQ(link_parser_for("ss"), &parse_ss_link);
  EXPECT_EQ(link_parser_for("tuic"), nullptr);
  EXPECT_EQ(link_parser_for("VLESS"), nullptr);
}

TEST(LinksTest, LongLinksStayLinear) {
  std::string name(4 << 20, 'n');
  auto node = parse_vless_link("vless://u@h.com:443?" + std::string(1 << 20, '&') + "type=ws#" + name);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->get_string("name")->size(), name.size());
  std::string params;
  for (int i = 0; i < 200000; ++i) params += "k" + std::to_string(i) + "=v&";
  EXPECT_TRUE(parse_trojan_link("trojan://pw@h.com:443?" + params).ok());
  std::string big = encode_base64(std::string(3 << 20, 'a') + ":" + std::string(3 << 20, 'b') + "@h:1");
  auto ss = parse_ss_link("ss://" + big);
  ASSERT_TRUE(ss.ok()) << ss.error();
  EXPECT_EQ(ss->get("port")->as_unsigned(), 1u);
}

}  // namespace
}  // namespace qorvane
