// The stand-in's mixed port: CONNECT and absolute-form requests routed by the
// rules, the log lines the route tester reads, upstream HTTP nodes,
// dialer-proxy chains, loopback-only dialling and the byte counters.
#include "standin.h"
#include "support/http_server.h"
#include "support/test_certs.h"

namespace standin_test {
namespace {

using qorvane::testing::CertOptions;
using qorvane::testing::ProgramResult;
using qorvane::testing::RunOptions;
using qorvane::testing::ScriptedAnswer;
using qorvane::testing::TestCa;
using qorvane::testing::TestServer;

// curl through the core's mixed port; nothing of the environment's proxy settings applies.
ProgramResult curl_via(uint16_t proxy_port, const std::vector<std::string>& extra, const std::string& url) {
  // -q is placed first because curl only honours it as the first argument, where it skips any
  // curlrc; the explicit --proxy and the empty --noproxy take the place of any proxy variables in
  // the environment.
  std::vector<std::string> args = {"-q", "-sS", "--max-time", "10", "--proxy",
                                   "http://127.0.0.1:" + std::to_string(proxy_port), "--noproxy", ""};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  RunOptions options;
  // The process timeout is longer than curl's own --max-time of 10 seconds, so a stalled proxy
  // ends as a curl error with output to show rather than as a killed process.
  options.timeout = 20s;
  return qorvane::testing::run_program("/usr/bin/curl", args, options);
}

// Sends CONNECT and returns everything the proxy sends until it closes.
std::string connect_raw(uint16_t port, const std::string& authority) {
  int fd = connect_loopback(port);
  // A sentinel text instead of an abort, so a comparison with kEstablished fails with a readable
  // value.
  if (fd < 0) return "<no connection>";
  send_all(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  // Reads until the proxy closes; the tests compare this whole text, so any byte after the 200
  // answer makes them fail.
  std::string out = read_to_end(fd);
  ::close(fd);
  return out;
}

// The exact bytes the mixed port sends after accepting a CONNECT, whether or not the destination
// is ever reached.
constexpr const char* kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

class MixedPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_STANDIN();
    install_geodata(core.home());
  }
  // Members are destroyed in reverse order, so core is torn down before web.
  TestServer web;
  Core core;
};

TEST_F(MixedPortTest, ConnectThroughANodeReachesALocalHttpsServer) {
  TestCa ca;
  CertOptions params;
  params.dns_names = {"secure.test"};
  // With no IP entries the certificate fits only the name secure.test, so verification succeeds
  // only if curl asks the proxy for the name rather than an address.
  params.ip_addresses = {};
  TestServer https(ca.issue(params));
  https.on("/hello", ScriptedAnswer::text("hello over tls"));
  https.start();
  // The CA goes into the core's home so curl can trust the issued certificate via --cacert.
  std::string ca_file = ca.write_pem(core.home());
  // The node's server is the HTTPS server: the tunnel is relayed to it as is.
  core.write_config(core.header() +
                    "proxies:\n  - {name: tls-node, type: trojan, server: 127.0.0.1, port: " +
                    std::to_string(https.port()) + ", password: p}\n"
                    "proxy-groups:\n  - {name: PROXY, type: select, proxies: [tls-node, DIRECT]}\n"
                    "rules:\n  - DOMAIN-SUFFIX,secure.test,PROXY\n  - MATCH,DIRECT\n");
  core.start();

  auto r = curl_via(core.mixed_port, {"--cacert", ca_file}, "https://secure.test/hello");
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "hello over tls");

  // The line is in the log as soon as the client has its answer.
  auto lines = lines_with(core.log_text(), "--> secure.test:443");
  ASSERT_EQ(lines.size(), 1u) << core.log_text();
  // rfind(prefix, 0) == 0 is a starts-with check: the line must begin with the time field.
  EXPECT_EQ(lines[0].rfind("time=\"", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" level=info msg=\"[TCP] 127.0.0.1:"), std::string::npos) << lines[0];
  // The groups checked below are source, destination, rule type, rule payload, group and node, as
  // this test expects them.
  auto m = regex_search(kAcceptedPattern, lines[0]);
  ASSERT_TRUE(m.has_value()) << lines[0];
  EXPECT_EQ((*m)[1].rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ((*m)[2], "secure.test:443");
  EXPECT_EQ((*m)[3], "DomainSuffix");
  EXPECT_EQ((*m)[4], "secure.test");
  EXPECT_EQ((*m)[5], "PROXY");
  EXPECT_EQ((*m)[6], "tls-node");

  JsonValue totals = core.get_json("/connections");
  // value_or(0) turns a non-integer total into 0, which fails the check.
  EXPECT_GT(totals.get("uploadTotal")->to_int64().value_or(0), 0);
  EXPECT_GT(totals.get("downloadTotal")->to_int64().value_or(0), 0);
}

TEST_F(MixedPortTest, AbsoluteFormGoesDirectWithHostsAndCountsBytes) {
  // 100000 bytes, so the download total must reach at least that after one request.
  web.on("/page", ScriptedAnswer::bytes(100000));
  web.start();
  // MATCH,REJECT ensures the request succeeds only if the DOMAIN rule matched; hosts maps
  // site.test to loopback so DIRECT can dial it.
  core.write_config(core.header() + "hosts:\n  site.test: 127.0.0.1\n"
                                    "rules:\n  - DOMAIN,site.test,DIRECT\n  - MATCH,REJECT\n");
  core.start();
  std::string url = "http://site.test:" + std::to_string(web.port()) + "/page";
  auto r = curl_via(core.mixed_port, {}, url);
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out.size(), 100000u);
  auto received = web.requests_for("/page");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/page");  // origin form upstream
  EXPECT_EQ(received[0].header("Host"), "site.test:" + std::to_string(web.port()));
  EXPECT_FALSE(received[0].has_header("Proxy-Connection"));

  auto line = lines_with(core.log_text(), "--> site.test:" + std::to_string(web.port()));
  ASSERT_EQ(line.size(), 1u) << core.log_text();
  auto m = regex_search(kAcceptedPattern, line[0]);
  ASSERT_TRUE(m.has_value()) << line[0];
  EXPECT_EQ((*m)[3], "Domain");
  EXPECT_EQ((*m)[5], "DIRECT");
  // DIRECT has no node behind it, so the node group is empty.
  EXPECT_EQ((*m)[6], "");

  JsonValue totals = core.get_json("/connections");
  EXPECT_GE(totals.get("downloadTotal")->to_int64().value_or(0), 100000);
  EXPECT_GT(totals.get("uploadTotal")->to_int64().value_or(0), 0);
}

// A reload serves and relays through the nodes of the new file, merge keys
// resolved, not through what the old file said under the same name.
TEST_F(MixedPortTest, AReloadRelaysThroughTheNodesOfTheNewFile) {
  web.on("/page", ScriptedAnswer::text("from the new node"));
  web.start();
  // The first edge node points at a port with no listener, so any answer through it cannot be the
  // page text.
  qorvane::testing::ClosedPort closed;
  auto config = [&](const std::string& edge) {
    return core.header() + edge + "proxy-groups:\n  - {name: PROXY, type: select, proxies: [edge]}\n"
                                   "rules:\n  - MATCH,PROXY\n";
  };
  core.write_config(config("proxies:\n  - {name: edge, type: socks5, server: 127.0.0.1, port: " +
                           std::to_string(closed.port()) + "}\n"));
  core.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/page";
  EXPECT_NE(curl_via(core.mixed_port, {}, url).out, "from the new node");

  // The new edge is built with a YAML anchor and the << merge key; only if the merge is resolved
  // does it get a type, server and port.
  core.write_config(config("base: &b {type: trojan, server: 127.0.0.1, port: " + std::to_string(web.port()) +
                           ", password: p}\nproxies:\n  - {<<: *b, name: edge}\n"));
  // An empty JSON body with force=true, after the file was rewritten in place; the reload must
  // answer 204.
  ASSERT_EQ(core.api("PUT", "/configs?force=true", std::string("{}")).status, 204);
  JsonValue edge = core.get_json("/proxies/edge");
  const std::string* type = edge.get_string("type");
  // Reporting Trojan shows the reloaded node replaced the old socks5 node of the same name.
  EXPECT_EQ(type ? *type : "<none>", "Trojan");
  auto r = curl_via(core.mixed_port, {}, url);
  ASSERT_TRUE(r.ok()) << r.describe() << core.log_text();
  EXPECT_EQ(r.out, "from the new node");
  auto line = lines_with(core.log_text(), "--> 127.0.0.1:" + std::to_string(web.port()) + " match Match");
  ASSERT_FALSE(line.empty()) << core.log_text();
  // back() is the most recent matching line, the one for the request after the reload, not the
  // earlier one through the old node.
  EXPECT_NE(line.back().find("using PROXY[edge]"), std::string::npos) << line.back();
}

TEST_F(MixedPortTest, RejectAnswersConnectThenCloses) {
  core.write_config(core.header() + "rules:\n  - DOMAIN-KEYWORD,ads,REJECT\n  - MATCH,DIRECT\n");
  core.start();
  // REJECT still answers a CONNECT with 200 and then closes without a byte more; a plain GET to a
  // rejected host gets 502 instead.
  EXPECT_EQ(connect_raw(core.mixed_port, "ads.example:443"), kEstablished);
  HttpReply plain = http(core.mixed_port, "GET", "http://ads.example/banner");
  EXPECT_EQ(plain.status, 502);
  // Matching on :443 selects only the CONNECT's line; the plain GET went to port 80.
  auto lines = lines_with(core.log_text(), "--> ads.example:443");
  ASSERT_EQ(lines.size(), 1u) << core.log_text();
  auto m = regex_search(kAcceptedPattern, lines[0]);
  ASSERT_TRUE(m.has_value()) << lines[0];
  EXPECT_EQ((*m)[3], "DomainKeyword");
  EXPECT_EQ((*m)[4], "ads");
  EXPECT_EQ((*m)[5], "REJECT");
}

TEST_F(MixedPortTest, FailedDialLogsTheDialErrorLine) {
  qorvane::testing::ClosedPort closed_port;
  uint16_t closed = closed_port.port();
  core.write_config(core.header() + "proxies:\n  - {name: gone, type: vless, server: 127.0.0.1, port: " +
                    std::to_string(closed) + ", uuid: u}\n"
                    "proxy-groups:\n  - {name: PROXY, type: select, proxies: [gone]}\n"
                    "rules:\n  - MATCH,PROXY\n");
  core.start();
  // CONNECT is answered before anything is dialled; the failure closes the tunnel.
  EXPECT_EQ(connect_raw(core.mixed_port, "far.example:443"), kEstablished);
  // An absolute-form request has no tunnel to close, so the same dial failure shows as a 502.
  EXPECT_EQ(http(core.mixed_port, "GET", "http://far.example/").status, 502);
  auto lines = lines_with(core.log_text(), "--> far.example:443");
  ASSERT_EQ(lines.size(), 1u) << core.log_text();
  EXPECT_NE(lines[0].find("level=warning"), std::string::npos) << lines[0];
  auto m = regex_search(kDialErrorPattern, lines[0]);
  ASSERT_TRUE(m.has_value()) << lines[0];
  EXPECT_EQ((*m)[1], "PROXY");
  EXPECT_EQ((*m)[2], "Match");
  EXPECT_EQ((*m)[3], "");
  EXPECT_EQ((*m)[4].rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ((*m)[5], "far.example:443");
  EXPECT_NE((*m)[6].find("connection refused"), std::string::npos) << (*m)[6];
  // A failed dial must not also produce an accepted line.
  EXPECT_FALSE(regex_search(kAcceptedPattern, lines[0]).has_value());
}

TEST_F(MixedPortTest, NeverResolvesNamesOrLeavesLoopback) {
  core.write_config(core.header() + "rules:\n  - MATCH,DIRECT\n");
  core.start();
  // Both CONNECTs are answered before dialling, so failing to resolve or refusing a non-loopback
  // address only shows in the log.
  EXPECT_EQ(connect_raw(core.mixed_port, "unknown-name.invalid:443"), kEstablished);
  EXPECT_EQ(connect_raw(core.mixed_port, "192.0.2.10:443"), kEstablished);
  std::string log = core.log_text();
  auto unresolved = lines_with(log, "--> unknown-name.invalid:443");
  ASSERT_EQ(unresolved.size(), 1u) << log;
  EXPECT_NE(unresolved[0].find("couldn't find ip"), std::string::npos) << unresolved[0];
  auto outside = lines_with(log, "--> 192.0.2.10:443");
  ASSERT_EQ(outside.size(), 1u) << log;
  EXPECT_NE(outside[0].find("loopback"), std::string::npos) << outside[0];
}

TEST_F(MixedPortTest, RulesMatchInOrderWithHostsAndRuleData) {
  // The whole scenario runs twice with a fresh core each time, so both rule-data loading modes
  // must give the same matches.
  for (bool dat : {true, false}) {
    SCOPED_TRACE(dat ? "geodata-mode true" : "geodata-mode false");
    Core c;
    install_geodata(c.home());
    c.write_config(c.header() + std::string("geodata-mode: ") + (dat ? "true" : "false") +
                   "\nhosts:\n  cn.test: 1.0.1.1\n  '+.wild.test': 127.0.0.1\n"
                   "rules:\n"
                   "  - DOMAIN,pass.test,PASS\n"
                   "  - GEOSITE,category-ads-all,REJECT\n"
                   "  - GEOSITE,cn,REJECT\n"
                   "  - DOMAIN-SUFFIX,pass.test,REJECT\n"
                   "  - GEOIP,CN,REJECT,no-resolve\n"
                   "  - IP-CIDR,127.0.0.0/8,REJECT-DROP,no-resolve\n"
                   "  - GEOIP,CN,REJECT\n"
                   "  - DST-PORT,8443,REJECT\n"
                   "  - MATCH,REJECT\n");
    c.start();
    struct Want {
      std::string authority;
      std::string match;  // "Type(payload)" as logged
    };
    const std::vector<Want> cases = {
        {"ad42.example.org:443", "GeoSite(category-ads-all)"},   // regex entry
        {"www.baidu.com:443", "GeoSite(cn)"},                   // domain entry
        {"pass.test:443", "DomainSuffix(pass.test)"},           // PASS skipped to the next rule
        {"1.0.2.3:443", "GeoIP(cn)"},                           // address: no-resolve does not matter
        {"cn.test:443", "GeoIP(cn)"},                           // name resolved through hosts
        {"a.b.wild.test:8443", "DstPort(8443)"},                // no-resolve rules skip names
        {"elsewhere.test:80", "Match"},
    };
    for (const auto& w : cases) {
      EXPECT_EQ(connect_raw(c.mixed_port, w.authority), kEstablished) << w.authority;
      // The trailing space makes the whole authority match, so one case cannot count another's
      // line that merely begins with it.
      auto lines = lines_with(c.log_text(), "--> " + w.authority + " ");
      ASSERT_EQ(lines.size(), 1u) << w.authority << "\n" << c.log_text();
      // Every case expects the plain REJECT action, so a match on the IP-CIDR rule, which logs
      // REJECT-DROP, fails the check.
      EXPECT_NE(lines[0].find(" match " + w.match + " using REJECT\""), std::string::npos)
          << w.authority << ": " << lines[0];
    }
  }
}

TEST_F(MixedPortTest, HttpNodesAreRealUpstreamProxiesAndDialerProxiesChain) {
  web.on("/x", ScriptedAnswer::text("through two cores"));
  web.start();
  // The upstream core is a plain HTTP proxy that goes direct.
  Core upstream;
  // The upstream has its own hosts entry, so it can serve requests for site.test only when the
  // front core passes it the name.
  upstream.write_config(upstream.header() + "hosts:\n  site.test: 127.0.0.1\nrules:\n  - MATCH,DIRECT\n");
  upstream.start();
  std::string web_port = std::to_string(web.port());
  core.write_config(core.header() +
                    "proxies:\n"
                    "  - {name: up, type: http, server: 127.0.0.1, port: " + std::to_string(upstream.mixed_port) +
                    ", username: u, password: p}\n"
                    "  - {name: exit, type: ss, server: 127.0.0.1, port: " + web_port +
                    ", cipher: aes-256-gcm, password: p, dialer-proxy: up}\n"
                    "  - {name: broken, type: ss, server: 127.0.0.1, port: " + web_port +
                    ", cipher: aes-256-gcm, password: p, dialer-proxy: nowhere}\n"
                    "rules:\n  - DOMAIN,site.test,up\n  - DOMAIN,chain.test,exit\n  - MATCH,broken\n");
  core.start();

  // An http node: the front core asks the upstream for a tunnel to the destination.
  auto r = curl_via(core.mixed_port, {}, "http://site.test:" + web_port + "/x");
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "through two cores");
  // The upstream logging site.test rather than an address shows the front core forwarded the name
  // through the http node.
  EXPECT_EQ(lines_with(upstream.log_text(), "--> site.test:" + web_port + " match Match using DIRECT").size(), 1u)
      << upstream.log_text();

  // A dialer-proxy: the exit node's own server is reached through the http node.
  r = curl_via(core.mixed_port, {}, "http://chain.test/x");
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "through two cores");
  EXPECT_EQ(lines_with(upstream.log_text(), "--> 127.0.0.1:" + web_port + " match Match using DIRECT").size(), 1u)
      << upstream.log_text();
  EXPECT_EQ(lines_with(core.log_text(), "--> chain.test:80 match Domain(chain.test) using exit\"").size(), 1u)
      << core.log_text();

  // A missing dialer-proxy fails when dialling, not in the check.
  EXPECT_EQ(http(core.mixed_port, "GET", "http://other.test/").status, 502);
  auto failed = lines_with(core.log_text(), "--> other.test:80");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("proxy [nowhere] not found"), std::string::npos) << failed[0];
}

TEST_F(MixedPortTest, LogLevelDecidesWhichLinesAreWritten) {
  qorvane::testing::ClosedPort closed_port;
  uint16_t closed = closed_port.port();
  auto config = [&](const std::string& level) {
    return core.header(level) + "proxies:\n  - {name: gone, type: socks5, server: 127.0.0.1, port: " +
           std::to_string(closed) + "}\nrules:\n  - DOMAIN,fail.test,gone\n  - MATCH,REJECT\n";
  };
  core.write_config(config("info"));
  core.start();
  auto reload = [&](const std::string& level) {
    // The level file is written next to the config and loaded by path, so each reload switches
    // only the log level.
    core.dir().write("level.yaml", config(level));
    ASSERT_EQ(core.api("PUT", "/configs?force=true", "{\"path\":\"" + core.dir().file("level.yaml") + "\"}").status,
              204);
  };
  auto count = [&](const std::string& needle) { return lines_with(core.log_text(), needle).size(); };

  // At info the accepted line of a connection rejected by MATCH is written.
  connect_raw(core.mixed_port, "a.test:443");
  EXPECT_EQ(count("--> a.test:443"), 1u);

  reload("warning");
  connect_raw(core.mixed_port, "b.test:443");
  // fail.test goes to the gone node on a closed port, which produces a warning-level dial error.
  connect_raw(core.mixed_port, "fail.test:443");
  EXPECT_EQ(count("--> b.test:443"), 0u) << "accepted lines are info";
  EXPECT_EQ(count("--> fail.test:443"), 1u) << "dial errors are warnings";

  reload("silent");
  connect_raw(core.mixed_port, "fail.test:443");
  connect_raw(core.mixed_port, "c.test:443");
  // At silent nothing more is written: the count stays at the one warning from the previous step.
  EXPECT_EQ(count("--> fail.test:443"), 1u);
  EXPECT_EQ(count("--> c.test:443"), 0u);
}

TEST_F(MixedPortTest, GlobalModeUsesTheGlobalSelector) {
  // Started in rule mode with MATCH,REJECT, so only the switch to global mode lets the request
  // through.
  core.write_config(core.header() + "hosts:\n  site.test: 127.0.0.1\nrules:\n  - MATCH,REJECT\n");
  core.start();
  web.on("/", ScriptedAnswer::text("direct"));
  web.start();
  std::string text = core.header() + "hosts:\n  site.test: 127.0.0.1\nrules:\n  - MATCH,REJECT\n";
  // 10 is the length of "mode: rule"; the header must contain it, as find would otherwise return
  // npos and replace would throw std::out_of_range.
  text.replace(text.find("mode: rule"), 10, "mode: global");
  core.dir().write("global.yaml", text);
  ASSERT_EQ(core.api("PUT", "/configs?force=true", "{\"path\":\"" + core.dir().file("global.yaml") + "\"}").status,
            204);
  auto r = curl_via(core.mixed_port, {}, "http://site.test:" + std::to_string(web.port()) + "/");
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "direct");
  // The log must show the GLOBAL selector as the route, and the answer "direct" shows it dialled
  // the server itself.
  EXPECT_EQ(lines_with(core.log_text(), "using GLOBAL\"").size(), 1u) << core.log_text();
}

}  // namespace
}  // namespace standin_test
