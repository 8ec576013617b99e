// The stand-in's REST controller: authentication, every endpoint and its
// statuses, groups, providers and delay tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "standin.h"
#include "support/http_server.h"

namespace standin_test {
namespace {

using qorvane::testing::ScriptedAnswer;
using qorvane::testing::TestServer;

// A listener that never accepts: connections complete in the kernel and then hang.
class SilentListener {
 public:
  // Binds to loopback with the port left at zero, so the kernel picks a free port. The backlog of
  // 16 lets clients finish their handshakes even though accept is never called, and each dial then
  // waits for an answer that never comes.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    // The port was zero at bind time, so the chosen port has to be read back from the bound
    // socket.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  // The fixture holds this as a member, so the port keeps swallowing connections until the fixture
  // is destroyed.
  ~SilentListener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Accepts both list shapes the API returns: bare name strings and objects carrying a "name" key. A
// non-array gives an empty vector, and items of neither shape are skipped; for example ["live",
// {"name":"a/b c"}, 5] gives {"live", "a/b c"}.
std::vector<std::string> names_of(const JsonValue& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list.as_array()) {
    if (item.is_string()) out.push_back(item.as_string());
    else if (const std::string* name = item.get_string("name")) out.push_back(*name);
  }
  return out;
}

// The "<missing>" sentinel makes an absent key fail any comparison, including one against an
// expected empty string such as the Match rule's payload.
std::string text_of(const JsonValue& v, const char* key) {
  const std::string* s = v.get_string(key);
  return s ? *s : "<missing>";
}

// Runs a core with a config whose nodes point at three kinds of peer: a live HTTP server, a port
// that refuses connections, and a listener that never answers. Each TEST_F starts from this fresh
// state, so selections and delay results never carry over between tests.
class ControllerTest : public ::testing::Test {
 protected:
  // Order matters here. The live server must be running before its port is baked into the provider
  // file and config, and the provider file must exist before start because providers are read when
  // the core starts.
  void SetUp() override {
    SKIP_UNLESS_STANDIN();
    live.on("/", ScriptedAnswer::text("live"));
    live.start();
    dead_port = dead_holder.port();
    install_geodata(core.home());
    // p1 points at the live server and "p 2" at the refusing port, so provider nodes get one
    // passing and one failing delay test.
    core.dir().write("providers/nodes.yaml",
                     "proxies:\n  - {name: p1, type: vless, server: 127.0.0.1, port: " + std::to_string(live.port()) +
                         ", uuid: u}\n  - {name: \"p 2\", type: ss, server: 127.0.0.1, port: " +
                         std::to_string(dead_port) + ", cipher: aes-256-gcm, password: p}\n");
    core.write_config(config());
    core.start();
  }

  // The 10 passed to replace is the length of "mode: rule", which the header is assumed to
  // contain. "a/b c" targets the refusing port. "stalled" dials port 1 only through "mute", the
  // silent listener, so its dial hangs. The "empty" provider names a file that is never written.
  // Rule payloads mix case, a non-ASCII domain, and an IPv4 CIDR with host bits set, to check how
  // /rules normalises them.
  std::string config(const std::string& mode = "Rule") const {
    std::string live_port = std::to_string(live.port()), dead = std::to_string(dead_port);
    std::string text = core.header();
    text.replace(text.find("mode: rule"), 10, "mode: " + mode);
    return text +
           "proxies:\n"
           "  - {name: \"a/b c\", type: ss, server: 127.0.0.1, port: " + dead + ", cipher: aes-256-gcm, password: p}\n"
           "  - {name: live, type: trojan, server: 127.0.0.1, port: " + live_port + ", password: p}\n"
           "  - {name: stalled, type: ss, server: 127.0.0.1, port: 1, cipher: aes-256-gcm, password: p, "
           "dialer-proxy: mute}\n"
           "  - {name: mute, type: http, server: 127.0.0.1, port: " + std::to_string(silent.port()) + "}\n"
           "proxy-providers:\n"
           "  nodes: {type: file, path: ./providers/nodes.yaml}\n"
           "  empty: {type: file, path: providers/none.yaml}\n"
           "proxy-groups:\n"
           "  - {name: PROXY, type: select, proxies: [live, \"a/b c\"]}\n"
           "  - {name: AUTO, type: url-test, proxies: [\"a/b c\", live]}\n"
           "  - {name: FB, type: fallback, proxies: [\"a/b c\", live]}\n"
           "  - {name: SUB, type: select, use: [nodes]}\n"
           "  - {name: NONE, type: select, use: [empty]}\n"
           "rules:\n"
           "  - DOMAIN-SUFFIX,Example.COM,PROXY\n"
           "  - DOMAIN,Bücher.example,DIRECT\n"
           "  - DOMAIN-KEYWORD,TrAck,REJECT\n"
           "  - GEOSITE,Category-Ads-All,REJECT\n"
           "  - GEOIP,CN,DIRECT,no-resolve\n"
           "  - IP-CIDR,10.1.2.3/8,DIRECT\n"
           "  - IP-CIDR6,FC00::/7,DIRECT\n"
           "  - DST-PORT,8443,DIRECT\n"
           "  - MATCH,PROXY\n";
  }

  // The name is put into the path as given, so callers must percent-encode it themselves, as in
  // "a%2Fb%20c".
  JsonValue proxy(const std::string& escaped) { return core.get_json("/proxies/" + escaped); }

  // The probe URL is percent-encoded so its own slashes and colon stay inside the query value.
  std::string delay_query(int timeout = 2000) const {
    return "/delay?timeout=" + std::to_string(timeout) + "&url=https%3A%2F%2Ftest.invalid%2Fgenerate_204";
  }

  // Members are destroyed in reverse order, so core, declared last, stops before the peers it
  // dials go away.
  TestServer live;
  SilentListener silent;
  qorvane::testing::ClosedPort dead_holder;  // keeps the dead node refusing
  // Copied from dead_holder in SetUp, because config() is const and only needs the number.
  uint16_t dead_port = 0;
  Core core;
};

// Every listed endpoint must answer 401 with a JSON "Unauthorized" message when no credentials are
// sent. Three near misses are also refused: a wrong token, the right secret under the Basic
// scheme, and Bearer with no token.
TEST_F(ControllerTest, BearerSecretGuardsEveryEndpoint) {
  for (const char* target : {"/version", "/configs", "/rules", "/proxies", "/proxies/live", "/connections",
                             "/providers/proxies/nodes"}) {
    // The final false is the variant this test expects to be refused with 401, in contrast to the
    // plain call at the end, which succeeds.
    HttpReply none = core.api("GET", target, {}, false);
    EXPECT_EQ(none.status, 401) << target;
    auto body = none.json();
    ASSERT_TRUE(body.has_value()) << none.body;
    EXPECT_EQ(text_of(*body, "message"), "Unauthorized");
  }
  for (const std::string& header : {std::string("Authorization: Bearer wrong"), std::string("Authorization: Basic ") +
                                                                                    core.secret,
                                    std::string("Authorization: Bearer")}) {
    EXPECT_EQ(http(core.controller_port, "GET", "/version", {header}).status, 401) << header;
  }
  EXPECT_EQ(core.api("GET", "/version").status, 200);
}

// The 8 in replace is the length of "secret: ", so the whole "secret: <value>" pair is swapped for
// an empty quoted secret. Once the reload succeeds, requests pass both with no header and with an
// empty Bearer token.
TEST_F(ControllerTest, EmptySecretAfterReloadNeedsNoHeader) {
  std::string text = config();
  text.replace(text.find("secret: " + core.secret), 8 + core.secret.size(), "secret: \"\"");
  core.dir().write("open.yaml", text);
  ASSERT_EQ(core.api("PUT", "/configs?force=true", R"({"path":")" + core.dir().file("open.yaml") + "\"}").status, 204);
  EXPECT_EQ(core.api("GET", "/version", {}, false).status, 200);
  // The helper always sends the header, even with an empty secret.
  EXPECT_EQ(http(core.controller_port, "GET", "/version", {"Authorization: Bearer "}).status, 200);
}

// Besides the fields, this checks the routing statuses: an unknown path gives 404, while a known
// path with the wrong method gives 405.
TEST_F(ControllerTest, VersionAndConfigs) {
  JsonValue version = core.get_json("/version");
  EXPECT_EQ(text_of(version, "version").substr(0, 2), "v1");
  JsonValue configs = core.get_json("/configs");
  EXPECT_EQ(text_of(configs, "mode"), "rule");  // written "Rule", reported lower-case
  EXPECT_EQ(text_of(configs, "log-level"), "info");
  ASSERT_NE(configs.get("mixed-port"), nullptr);
  EXPECT_EQ(configs.get("mixed-port")->to_int64(), core.mixed_port);
  EXPECT_EQ(core.api("GET", "/no/such/route").status, 404);
  EXPECT_EQ(core.api("DELETE", "/version").status, 405);
}

TEST_F(ControllerTest, RequestsWithoutALengthHaveNoBody) {
  // Neither Content-Length nor chunked encoding: the body is empty and the
  // answer comes at once, although the client keeps its side open.
  for (const auto& [method, target] :
       {std::pair<std::string, std::string>{"PUT", "/configs?force=true"},
        {"DELETE", "/proxies/PROXY"}}) {
    // The two-second bound shows the server answered without waiting for a body the client never
    // sends.
    auto start = std::chrono::steady_clock::now();
    HttpReply reply = core.api(method, target);
    EXPECT_LT(qorvane::testing::seconds_since(start), 2.0) << method;
    EXPECT_EQ(reply.status, 400) << method;
    EXPECT_NE(reply.body.find("Body invalid"), std::string::npos) << method << ": " << reply.body;
  }
  // A chunked body is read whole.
  int fd = connect_loopback(core.controller_port);
  ASSERT_GE(fd, 0);
  send_all(fd,
           "PUT /configs?force=true HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               core.secret +
               "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  HttpReply chunked = parse_reply(read_to_end(fd));
  ::close(fd);
  // 204 means the chunked "{}" was read in full and treated like the plain "{}" reload below.
  EXPECT_EQ(chunked.status, 204) << chunked.body;
}

TEST_F(ControllerTest, ReloadStatuses) {
  // An empty body is refused like the real core does; {} and an empty path reload the -f file.
  HttpReply empty = core.api("PUT", "/configs?force=true", std::string());
  EXPECT_EQ(empty.status, 400);
  EXPECT_NE(empty.body.find("Body invalid"), std::string::npos) << empty.body;
  EXPECT_EQ(core.api("PUT", "/configs?force=true", std::string("{}")).status, 204);
  EXPECT_EQ(core.api("PUT", "/configs?force=true", std::string(R"({"path": ""})")).status, 204);

  // The path is spliced into the JSON text as it stands, so it must not contain characters that
  // need JSON escaping.
  auto put_path = [&](const std::string& path) {
    return core.api("PUT", "/configs?force=true", "{\"path\":\"" + path + "\"}");
  };
  // A relative path is refused with a JSON message, even though config.yaml is the file the core
  // runs from.
  HttpReply relative = put_path("config.yaml");
  EXPECT_EQ(relative.status, 400);
  EXPECT_TRUE(relative.json().has_value() && relative.json()->get_string("message")) << relative.body;
  // Each of these is refused with 400: a missing file, YAML that does not parse, and valid YAML
  // whose rule names the unknown group "Nowhere".
  EXPECT_EQ(put_path(core.dir().file("absent.yaml")).status, 400);
  core.dir().write("broken.yaml", "proxies: [\n");
  EXPECT_EQ(put_path(core.dir().file("broken.yaml")).status, 400);
  core.dir().write("invalid.yaml", core.header() + "rules:\n  - MATCH,Nowhere\n");
  EXPECT_EQ(put_path(core.dir().file("invalid.yaml")).status, 400);
  TempDir elsewhere("standin-elsewhere");
  elsewhere.write("c.yaml", config());
  // The content is the same valid config, so the refusal comes only from the file lying outside
  // the core's directory.
  EXPECT_EQ(put_path(elsewhere.file("c.yaml")).status, 400);
  // A non-string path is a body error rather than a file error.
  EXPECT_EQ(core.api("PUT", "/configs?force=true", std::string(R"({"path": 5})")).status, 400);
  // A file that is not a regular one, or too large, is refused at once.
  ASSERT_EQ(::mkfifo(core.dir().file("fifo.yaml").c_str(), 0600), 0);
  core.dir().mkdir("folder.yaml");
  // One byte past kConfigCeiling is the smallest size that must be refused.
  write_sparse_file(core.dir().file("large.yaml"), kConfigCeiling + 1);
  for (const auto& [name, says] :
       std::vector<std::pair<std::string, std::string>>{{"fifo.yaml", "not a regular file"},
                                                        {"folder.yaml", "is a directory"},
                                                        {"large.yaml", "file too large"}}) {
    HttpReply refused = put_path(core.dir().file(name));
    EXPECT_EQ(refused.status, 400) << name;
    // The message must name the full path, then ": ", then the reason, for example
    // "<dir>/folder.yaml: is a directory".
    EXPECT_NE(refused.body.find(core.dir().file(name) + ": " + says), std::string::npos)
        << refused.body;
  }
  // Aliases that stand for too much are refused as the check refuses them.
  core.dir().write("aliases.yaml", alias_levels("map") + config());
  HttpReply aliased = put_path(core.dir().file("aliases.yaml"));
  EXPECT_EQ(aliased.status, 400);
  EXPECT_NE(aliased.body.find("excessive aliasing"), std::string::npos) << aliased.body;
  // Failed reloads left the running configuration alone.
  EXPECT_EQ(text_of(core.get_json("/configs"), "mode"), "rule");

  // The final reload succeeds, which shows the refusals above did not leave the reload path stuck.
  core.dir().write("global.yaml", config("global"));
  EXPECT_EQ(put_path(core.dir().file("global.yaml")).status, 204);
  EXPECT_EQ(text_of(core.get_json("/configs"), "mode"), "global");
}

TEST_F(ControllerTest, RulesReportPayloadsLikeTheRealCore) {
  JsonValue body = core.get_json("/rules");
  const JsonValue* rules = body.get("rules");
  ASSERT_TRUE(rules && rules->is_array());
  struct Want {
    const char* type;
    const char* payload;
    const char* proxy;
  };
  const std::vector<Want> want = {
      {"DomainSuffix", "example.com", "PROXY"},     {"Domain", "xn--bcher-kva.example", "DIRECT"},
      {"DomainKeyword", "track", "REJECT"},         {"GeoSite", "Category-Ads-All", "REJECT"},
      {"GeoIP", "cn", "DIRECT"},                    {"IPCIDR", "10.1.2.3/8", "DIRECT"},
      {"IPCIDR", "fc00::/7", "DIRECT"},             {"DstPort", "8443", "DIRECT"},
      {"Match", "", "PROXY"},
  };
  ASSERT_EQ(rules->as_array().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const JsonValue& r = rules->as_array()[i];
    EXPECT_EQ(text_of(r, "type"), want[i].type) << i;
    EXPECT_EQ(text_of(r, "payload"), want[i].payload) << i;
    EXPECT_EQ(text_of(r, "proxy"), want[i].proxy) << i;
  }
}

// With this environment variable set, the core reports payloads exactly as written in the config,
// so Example.COM and CN keep their case.
TEST(ControllerFaultSwitch, RulePayloadsAsWritten) {
  SKIP_UNLESS_STANDIN();
  Core plain;
  install_geodata(plain.home());
  plain.write_config(plain.header() + "rules:\n  - DOMAIN-SUFFIX,Example.COM,DIRECT\n  - GEOIP,CN,DIRECT\n"
                                      "  - MATCH,DIRECT\n");
  plain.start({{"MIHOMO_STANDIN_RULES_AS_WRITTEN", "1"}});
  JsonValue body = plain.get_json("/rules");
  ASSERT_TRUE(body.get("rules") && body.get("rules")->is_array());
  const auto& rules = body.get("rules")->as_array();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(text_of(rules[0], "payload"), "Example.COM");
  EXPECT_EQ(text_of(rules[1], "payload"), "CN");
}

// The map must contain config nodes, groups, and the built-ins GLOBAL, DIRECT and REJECT.
TEST_F(ControllerTest, ProxiesListAndRawPathRouting) {
  JsonValue all = core.get_json("/proxies");
  const JsonValue* proxies = all.get("proxies");
  ASSERT_TRUE(proxies && proxies->is_object());
  for (const char* name : {"a/b c", "live", "PROXY", "AUTO", "GLOBAL", "DIRECT", "REJECT"}) {
    EXPECT_NE(proxies->get(name), nullptr) << name;
  }
  // Provider nodes are not in the list but answer by name.
  EXPECT_EQ(proxies->get("p1"), nullptr);
  // p1 exists only in the provider, yet /proxies/p1 still resolves it and reports its type.
  EXPECT_EQ(text_of(proxy("p1"), "type"), "Vless");

  // "%2F" inside a segment stays part of the name.
  JsonValue slash = proxy("a%2Fb%20c");
  EXPECT_EQ(text_of(slash, "name"), "a/b c");
  EXPECT_EQ(text_of(slash, "type"), "Shadowsocks");
  EXPECT_EQ(text_of(proxy("%6C%69%76%65"), "name"), "live");  // every byte escaped
  HttpReply unknown = core.api("GET", "/proxies/nobody");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Resource not found"), std::string::npos);
  // A literal slash makes two path segments, so no name matches and the answer is 404.
  EXPECT_EQ(core.api("GET", "/proxies/a/b%20c").status, 404);
  // A malformed escape is a request error (400), not an unknown name (404).
  EXPECT_EQ(core.api("GET", "/proxies/bad%zzescape").status, 400);
}

// A selector starts on its first listed member, has no "fixed" field, and lists members in config
// order. Only a member name may be chosen. Only groups accept a PUT. DELETE on a selector needs a
// body, and refusing it leaves the choice unchanged.
TEST_F(ControllerTest, SelectGroups) {
  JsonValue group = proxy("PROXY");
  EXPECT_EQ(text_of(group, "type"), "Selector");
  EXPECT_EQ(text_of(group, "now"), "live");
  EXPECT_EQ(group.get("fixed"), nullptr);
  EXPECT_EQ(names_of(*group.get("all")), (std::vector<std::string>{"live", "a/b c"}));

  EXPECT_EQ(core.api("PUT", "/proxies/PROXY", std::string(R"({"name":"a/b c"})")).status, 204);
  EXPECT_EQ(text_of(proxy("PROXY"), "now"), "a/b c");
  HttpReply not_member = core.api("PUT", "/proxies/PROXY", std::string(R"({"name":"p1"})"));
  EXPECT_EQ(not_member.status, 400);
  EXPECT_EQ(core.api("PUT", "/proxies/PROXY", std::string("not json")).status, 400);
  HttpReply node = core.api("PUT", "/proxies/live", std::string(R"({"name":"live"})"));
  EXPECT_EQ(node.status, 400);
  EXPECT_NE(node.body.find("Must be a Selector"), std::string::npos);
  HttpReply del = core.api("DELETE", "/proxies/PROXY");
  EXPECT_EQ(del.status, 400);
  EXPECT_NE(del.body.find("Body invalid"), std::string::npos);
  EXPECT_EQ(text_of(proxy("PROXY"), "now"), "a/b c");

  // A reload keeps the choice while the member still exists.
  EXPECT_EQ(core.api("PUT", "/configs?force=true", std::string("{}")).status, 204);
  // The choice survives a reload because "a/b c" is still a member of PROXY.
  EXPECT_EQ(text_of(proxy("PROXY"), "now"), "a/b c");
  EXPECT_EQ(text_of(proxy("GLOBAL"), "now"), "DIRECT");
}

// Both group types start unpinned, with an empty "fixed", and use their first member, because an
// untested member counts as alive. PUT pins a member and DELETE unpins it, both answering 204.
TEST_F(ControllerTest, UrlTestAndFallbackGroupsPinAndUnpin) {
  for (const char* name : {"AUTO", "FB"}) {
    JsonValue group = proxy(name);
    EXPECT_EQ(text_of(group, "type"), std::string(name) == "AUTO" ? "URLTest" : "Fallback");
    ASSERT_NE(group.get("fixed"), nullptr) << name;
    EXPECT_EQ(text_of(group, "fixed"), "");
    EXPECT_EQ(text_of(group, "now"), "a/b c") << "untested members count as alive";

    EXPECT_EQ(core.api("PUT", std::string("/proxies/") + name, std::string(R"({"name":"live"})")).status, 204);
    group = proxy(name);
    EXPECT_EQ(text_of(group, "fixed"), "live");
    EXPECT_EQ(text_of(group, "now"), "live");
    EXPECT_EQ(core.api("DELETE", std::string("/proxies/") + name).status, 204);
    group = proxy(name);
    EXPECT_EQ(text_of(group, "fixed"), "");
    EXPECT_EQ(text_of(group, "now"), "a/b c");
  }
  // After a failed test the first member whose test passed (or was never run) is used.
  EXPECT_EQ(core.api("GET", "/proxies/a%2Fb%20c" + delay_query()).status, 503);
  EXPECT_EQ(text_of(proxy("AUTO"), "now"), "live");
  // A pinned member that failed its test is reported as fixed but not used.
  EXPECT_EQ(core.api("PUT", "/proxies/FB", std::string(R"({"name":"a/b c"})")).status, 204);
  // The pin is still recorded, but since the pinned member failed its test, "now" falls through to
  // live.
  EXPECT_EQ(text_of(proxy("FB"), "fixed"), "a/b c");
  EXPECT_EQ(text_of(proxy("FB"), "now"), "live");
}

// A passing test returns a positive delay and appends exactly one history entry with alive true. A
// failing test returns 503, sets alive false and records a delay of 0.
TEST_F(ControllerTest, DelayTestStatuses) {
  HttpReply ok = core.api("GET", "/proxies/live" + delay_query());
  ASSERT_EQ(ok.status, 200) << ok.body;
  ASSERT_TRUE(ok.json() && ok.json()->get("delay"));
  EXPECT_GE(ok.json()->get("delay")->to_int64().value_or(0), 1);
  JsonValue live_node = proxy("live");
  ASSERT_TRUE(live_node.get("history") && live_node.get("history")->is_array());
  ASSERT_EQ(live_node.get("history")->as_array().size(), 1u);
  EXPECT_GE(live_node.get("history")->as_array()[0].get("delay")->to_int64().value_or(0), 1);
  EXPECT_TRUE(live_node.get("alive")->as_bool());

  HttpReply failed = core.api("GET", "/proxies/a%2Fb%20c" + delay_query());
  EXPECT_EQ(failed.status, 503);
  JsonValue dead = proxy("a%2Fb%20c");
  EXPECT_FALSE(dead.get("alive")->as_bool());
  EXPECT_EQ(dead.get("history")->as_array().back().get("delay")->to_int64(), 0);

  EXPECT_EQ(core.api("GET", "/proxies/nobody" + delay_query()).status, 404);
  // Query validation: a missing or non-numeric timeout and 40000 all give 400. A timeout of -1
  // passes validation and ends in 504, like a test that ran out of time.
  EXPECT_EQ(core.api("GET", "/proxies/live/delay?url=https%3A%2F%2Fx.invalid%2F").status, 400);
  EXPECT_EQ(core.api("GET", "/proxies/live/delay?timeout=abc&url=https%3A%2F%2Fx.invalid%2F").status, 400);
  EXPECT_EQ(core.api("GET", "/proxies/live/delay?timeout=40000&url=https%3A%2F%2Fx.invalid%2F").status, 400);
  EXPECT_EQ(core.api("GET", "/proxies/live/delay?timeout=-1&url=https%3A%2F%2Fx.invalid%2F").status, 504);

  // A dial that hangs (through a dialer-proxy that never answers) runs into the timeout.
  auto start = std::chrono::steady_clock::now();
  // stalled's dial waits on the silent listener, so only the 300 timeout ends it. The two-second
  // bound shows the timeout is honoured rather than the dial hanging.
  HttpReply slow = core.api("GET", "/proxies/stalled" + delay_query(300));
  EXPECT_EQ(slow.status, 504) << slow.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A group's test goes through its current member.
  EXPECT_EQ(core.api("GET", "/proxies/PROXY" + delay_query()).status, 200);
}

// Provider entries carry alive, history and type like other nodes and keep file order. A provider
// whose file is missing still exists, with an empty list, while an unknown provider name gives
// 404.
TEST_F(ControllerTest, ProvidersAreReadAtStartAndReload) {
  JsonValue nodes = core.get_json("/providers/proxies/nodes");
  ASSERT_TRUE(nodes.get("proxies"));
  EXPECT_EQ(names_of(*nodes.get("proxies")), (std::vector<std::string>{"p1", "p 2"}));
  for (const auto& entry : nodes.get("proxies")->as_array()) {
    EXPECT_TRUE(entry.get("alive") && entry.get("alive")->is_bool());
    EXPECT_TRUE(entry.get("history") && entry.get("history")->is_array());
    EXPECT_TRUE(entry.get_string("type"));
  }
  JsonValue empty = core.get_json("/providers/proxies/empty");
  ASSERT_TRUE(empty.get("proxies") && empty.get("proxies")->is_array());
  EXPECT_TRUE(empty.get("proxies")->as_array().empty());
  EXPECT_EQ(core.api("GET", "/providers/proxies/nope").status, 404);
  JsonValue all = core.get_json("/providers/proxies");
  ASSERT_TRUE(all.get("providers") && all.get("providers")->get("nodes"));

  // Groups take provider nodes; a group with nothing falls back to COMPATIBLE.
  EXPECT_EQ(names_of(*proxy("SUB").get("all")), (std::vector<std::string>{"p1", "p 2"}));
  // NONE uses only the empty provider, so it has no members and reports COMPATIBLE.
  EXPECT_EQ(text_of(proxy("NONE"), "now"), "COMPATIBLE");

  // Provider nodes have delay tests of their own, seen in the provider listing.
  EXPECT_EQ(core.api("GET", "/proxies/p1" + delay_query()).status, 200);
  // "p%202" is the escaped form of "p 2", which points at the refusing port.
  EXPECT_EQ(core.api("GET", "/proxies/p%202" + delay_query()).status, 503);
  nodes = core.get_json("/providers/proxies/nodes");
  const auto& entries = nodes.get("proxies")->as_array();
  // entries[0] is p1 and entries[1] is "p 2", matching the file order checked above.
  EXPECT_GE(entries[0].get("history")->as_array().back().get("delay")->to_int64().value_or(0), 1);
  EXPECT_FALSE(entries[1].get("alive")->as_bool());

  // A rewritten provider file is read again on reload.
  core.dir().write("providers/nodes.yaml",
                   "proxies:\n  - {name: q1, type: socks5, server: 127.0.0.1, port: 1}\n");
  // A reload re-reads the provider file, so p1 vanishes completely and /proxies/p1 now gives 404.
  ASSERT_EQ(core.api("PUT", "/configs?force=true", "{\"path\":\"" + core.config_path() + "\"}").status, 204);
  EXPECT_EQ(names_of(*core.get_json("/providers/proxies/nodes").get("proxies")), (std::vector<std::string>{"q1"}));
  EXPECT_EQ(core.api("GET", "/proxies/p1").status, 404);

  // A provider file with a broken node gives an empty provider, not a failed reload.
  core.dir().write("providers/nodes.yaml", "proxies:\n  - {name: q2, type: ss, server: s, port: 1}\n");
  // The reload itself still succeeds. The broken node empties only this provider and leaves an
  // error line in the log.
  ASSERT_EQ(core.api("PUT", "/configs?force=true", std::string("{}")).status, 204);
  EXPECT_TRUE(names_of(*core.get_json("/providers/proxies/nodes").get("proxies")).empty());
  EXPECT_FALSE(core.wait_for_log("initial proxy provider nodes error").empty());
}

// Returns a one-item sentinel when "proxies" is absent, so a check for an empty list fails instead
// of passing.
std::vector<std::string> provider_names(const Core& core, const std::string& provider) {
  JsonValue body = core.get_json("/providers/proxies/" + provider);
  const JsonValue* list = body.get("proxies");
  return list ? names_of(*list) : std::vector<std::string>{"<no proxies>"};
}

// Provider files are read node by node like the configuration: merge keys
// and filters apply, and a file broken anywhere gives an empty provider.
TEST(ControllerProviders, FilesAreReadNodeByNode) {
  SKIP_UNLESS_STANDIN();
  Core core;
  const std::string node = "type: socks5, server: 127.0.0.1, port: 1";
  // keep-1 carries the anchor, and the others copy its fields through the merge key, overriding
  // only the name. filter keeps names matching "keep", which drops drop-1. exclude-filter "x$"
  // then drops keep-3-x, leaving keep-1 and keep-2.
  core.dir().write("providers/merged.yaml", "proxies:\n  - &a {name: keep-1, " + node +
                                                "}\n  - {<<: *a, name: drop-1}\n  - {<<: *a, name: keep-2}\n"
                                                "  - {<<: *a, name: keep-3-x}\n");
  // Each of these breaks the file a different way: a bare scalar document, proxies as a map
  // instead of a list, and a second flow mapping with no closing brace.
  core.dir().write("providers/scalar.yaml", "just text\n");
  core.dir().write("providers/map.yaml", "proxies: {a: 1}\n");
  core.dir().write("providers/cut.yaml", "proxies:\n  - {name: c1, " + node + "}\n  - {name: c2, " + node + "\n");
  // Read only when regular and within the ceiling: these fail at once.
  ASSERT_EQ(::mkfifo(core.dir().file("providers/fifo.yaml").c_str(), 0600), 0);
  write_sparse_file(core.dir().file("providers/large.yaml"), kConfigCeiling + 1);
  core.write_config(core.header() +
                    "proxy-providers:\n"
                    "  merged: {type: file, path: providers/merged.yaml, filter: keep, exclude-filter: x$}\n"
                    "  scalar: {type: file, path: providers/scalar.yaml}\n"
                    "  map: {type: file, path: providers/map.yaml}\n"
                    "  cut: {type: file, path: providers/cut.yaml}\n"
                    "  fifo: {type: file, path: providers/fifo.yaml}\n"
                    "  large: {type: file, path: providers/large.yaml}\n"
                    "rules:\n  - MATCH,DIRECT\n");
  core.start();
  EXPECT_EQ(provider_names(core, "merged"), (std::vector<std::string>{"keep-1", "keep-2"}));
  // Each broken file leaves its provider empty, while the core still starts and serves the working
  // "merged" provider.
  for (const char* empty : {"scalar", "map", "cut", "fifo", "large"})
    EXPECT_TRUE(provider_names(core, empty).empty()) << empty;
  // The log lines name the provider and the reason, in the same "<path>: <reason>" form the reload
  // endpoint uses.
  EXPECT_FALSE(core.wait_for_log("initial proxy provider map error: proxies is not a list").empty());
  EXPECT_FALSE(core.wait_for_log("initial proxy provider cut error: yaml: ").empty());
  EXPECT_FALSE(core.wait_for_log("initial proxy provider fifo error: read " +
                                 core.dir().file("providers/fifo.yaml") + ": not a regular file")
                   .empty());
  EXPECT_FALSE(core.wait_for_log("initial proxy provider large error: read " +
                                 core.dir().file("providers/large.yaml") + ": file too large")
                   .empty());
}

// Builds 3000 provider nodes in flow style and 3000 config nodes in block style. It checks every
// one is present and that provider order is kept, both after start and after a reload.
TEST(ControllerProviders, LongListsKeepEveryNodeInOrder) {
  SKIP_UNLESS_STANDIN();
  Core core;
  std::string provider = "proxies:\n", inline_nodes = "proxies:\n";
  std::vector<std::string> in_provider, in_config;
  for (int i = 0; i < 3000; ++i) {
    in_provider.push_back("p" + std::to_string(i));
    in_config.push_back("n" + std::to_string(i));
    provider += "  - {name: " + in_provider.back() + ", type: trojan, server: 127.0.0.1, port: 1, password: p}\n";
    inline_nodes += "  - name: " + in_config.back() + "\n    type: socks5\n    server: 127.0.0.1\n    port: 1\n";
  }
  core.dir().write("providers/nodes.yaml", provider);
  core.write_config(core.header() + inline_nodes +
                    "proxy-providers:\n  nodes: {type: file, path: providers/nodes.yaml}\n"
                    "proxy-groups:\n  - {name: PROXY, type: select, use: [nodes]}\nrules:\n  - MATCH,PROXY\n");
  core.start();
  // The reload at the end of round 0 means round 1 checks the lists as read again, and the final
  // reload is left unchecked.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(provider_names(core, "nodes"), in_provider) << round;
    JsonValue all = core.get_json("/proxies");
    const JsonValue* proxies = all.get("proxies");
    ASSERT_TRUE(proxies && proxies->is_object());
    for (const auto& name : in_config) ASSERT_NE(proxies->get(name), nullptr) << name << " " << round;
    // A reload reads both lists again.
    ASSERT_EQ(core.api("PUT", "/configs?force=true", std::string("{}")).status, 204);
  }
}

// A freshly started core reports zero totals and a connections array, and closing all connections
// succeeds even when there are none.
TEST_F(ControllerTest, ConnectionsReportTotals) {
  JsonValue c = core.get_json("/connections");
  ASSERT_TRUE(c.get("downloadTotal") && c.get("uploadTotal"));
  EXPECT_EQ(c.get("downloadTotal")->to_int64(), 0);
  EXPECT_EQ(c.get("uploadTotal")->to_int64(), 0);
  EXPECT_TRUE(c.get("connections") && c.get("connections")->is_array());
  EXPECT_EQ(core.api("DELETE", "/connections").status, 204);
}

}  // namespace
}  // namespace standin_test
