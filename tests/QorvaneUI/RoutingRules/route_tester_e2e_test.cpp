// The route tester against the bundled core on the fixed ports, in a private
// network namespace, with loopback origins named in the core's hosts.
#include <gtest/gtest.h>

#include <memory>

#include "QorvaneUI/RoutingRules/RouteTester.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "QorvaneUI/ui_language.h"
#include "support/bundled_core.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/raw_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::CertOptions;
using testing::ClosedPort;
using testing::Lang;
using testing::RawServer;
using testing::ScriptedAnswer;
using testing::TestCa;
using testing::TestServer;
using testing::UseLanguage;

// Fixture: each test starts the origin `web`, then calls startCore, so the node-a entry in the
// written config carries the origin's port. Every request then runs through the core on the fixed
// ports, and the core writes the log that RouteTester reads.
class RouteTesterFixedPorts : public ::testing::Test {
 protected:
  // The core on 9090 and 7890 with the rules below, logging at `level` to mihomo.log.
  void startCore(const std::string& level) {
    // The hosts entries send all four example names to 127.0.0.1. Rules are tried in order:
    // blocked.example.com hits REJECT first, any other example.com name goes to the PROXY group,
    // and anything else goes DIRECT. The tests below expect the PROXY group to resolve to its
    // DIRECT member.
    std::string config =
        "mixed-port: 7890\n"
        "external-controller: 127.0.0.1:9090\n"
        "log-level: " +
        level +
        "\n"
        "mode: rule\n"
        "hosts:\n"
        "  www.example.com: 127.0.0.1\n"
        "  blocked.example.com: 127.0.0.1\n"
        "  closed.example.com: 127.0.0.1\n"
        "  secure.example.com: 127.0.0.1\n"
        "proxies:\n"
        "  - {name: node-a, type: http, server: 127.0.0.1, port: " +
        std::to_string(web.port()) +
        "}\n"
        "proxy-groups:\n"
        "  - {name: PROXY, type: select, proxies: [DIRECT, node-a]}\n"
        "rules:\n"
        "  - DOMAIN,blocked.example.com,REJECT\n"
        "  - DOMAIN-SUFFIX,example.com,PROXY\n"
        "  - MATCH,DIRECT\n";
    // The config has to be on disk before RunningCore is constructed with its path. It is written
    // owner-only.
    testing::write_file(coreHome() + "/config.yaml", config, 0600);
    // The core logs to RouteTester::logURL(), the same file run() reads its match from, and serves
    // the mixed proxy port that run() sends requests through.
    core = std::make_unique<testing::RunningCore>(coreHome(), coreHome() + "/config.yaml",
                                                  RouteTester::logURL(), testing::kMixedPort);
  }

  // An unreadable or missing log yields an empty string, so assertion messages can always print
  // the log.
  std::string log_text() const { return testing::read_file(RouteTester::logURL()).value_or(""); }

  // An unparsable text is a non-fatal test failure; the default TypedUrl lets the test carry on
  // and report further failures.
  TypedUrl url(const std::string& text) const {
    auto parsed = RouteTester::normalizedURL(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(TypedUrl{});
  }

  std::string port() const { return std::to_string(web.port()); }

  // Short limits so a broken path fails within seconds. requestTimeout and requestWait bound the
  // request, and logWait bounds how long run() polls the log for a matching line.
  RouteTestOptions quick() const {
    RouteTestOptions o;
    o.requestTimeout = 3s;
    o.requestWait = 5s;
    o.logWait = 1500ms;
    return o;
  }

  TestServer web;
  std::unique_ptr<testing::RunningCore> core;
};

// The log line names the rule the core matched. Statuses come from the origin through the core,
// while rule, payload, policy and node come from the core's log.
TEST_F(RouteTesterFixedPorts, NamesTheRuleTheCoreLogged) {
  QORVANE_FIXED_PORTS_TEST();
  web.on("/ok", ScriptedAnswer::text("fine"));
  web.on("/missing", ScriptedAnswer::text("no", 404));
  // The slow body is 64 MiB in 4096-byte chunks 50 ms apart: 16384 chunks, about 819 s in all. A
  // run that finished under 2 s therefore cannot have read the body.
  ScriptedAnswer slow = ScriptedAnswer::bytes(64 << 20);
  slow.chunked = true;
  slow.chunk_size = 4096;
  slow.delay_between_chunks = 50ms;
  web.on("/slow", slow);
  web.start();
  startCore("info");

  // An older line for the same destination is not read.
  const std::string destination = "www.example.com:" + port();
  // A stale accepted line with policy OLD is appended for the same destination before run()
  // starts. The match must come from lines written after the start, so getting PROXY/DIRECT
  // instead of OLD shows the stale line was skipped.
  testing::write_file(RouteTester::logURL(),
                      log_text() + "time=\"t\" level=info msg=\"[TCP] 127.0.0.1:1 --> " +
                          destination + " match Match using OLD\"\n",
                      0600);
  auto ok = RouteTester::run(url("http://www.example.com:" + port() + "/ok"), RouteTester::logURL(),
                             quick());
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.error.has_value()) << *ok.error;
  ASSERT_TRUE(ok.match.has_value()) << log_text();
  EXPECT_EQ(
      *ok.match,
      (RouteMatch{
          .rule = "DomainSuffix", .payload = "example.com", .policy = "PROXY", .node = "DIRECT"}));
  // ruleTypeName turns the name the core logs ("DomainSuffix") into the keyword used in the config
  // ("DOMAIN-SUFFIX").
  EXPECT_EQ(RouteTester::ruleTypeName(*ok.match), "DOMAIN-SUFFIX");

  auto missing = RouteTester::run(url("http://www.example.com:" + port() + "/missing"),
                                  RouteTester::logURL(), quick());
  // A 404 is still an answer from the origin, so there is no error and the route is known.
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.error.has_value());
  EXPECT_TRUE(missing.match.has_value());

  // Only the headers are read: a slow, large body costs nothing.
  auto slowRun = RouteTester::run(url("http://www.example.com:" + port() + "/slow"),
                                  RouteTester::logURL(), quick());
  EXPECT_EQ(slowRun.status, 200);
  EXPECT_LT(slowRun.elapsed, 2.0);

  // blocked.example.com hits the first rule, so the core logs the Domain rule with REJECT; no
  // status is checked.
  auto blocked = RouteTester::run(url("http://blocked.example.com:" + port() + "/"),
                                  RouteTester::logURL(), quick());
  ASSERT_TRUE(blocked.match.has_value()) << log_text();
  EXPECT_EQ(blocked.match->rule, "Domain");
  EXPECT_EQ(blocked.match->policy, "REJECT");

  // Nothing listens behind the name: the dial error is the answer.
  ClosedPort closed;
  // The hosts entry sends closed.example.com to loopback on a port with nothing listening. The
  // core logs a dial error that still carries the matched rule and policy, and run() reports it as
  // the route.
  auto refused =
      RouteTester::run(url("http://closed.example.com:" + std::to_string(closed.port()) + "/"),
                       RouteTester::logURL(), quick());
  ASSERT_TRUE(refused.match.has_value()) << log_text();
  EXPECT_EQ(refused.match->rule, "DomainSuffix");
  EXPECT_EQ(refused.match->policy, "PROXY");
  EXPECT_TRUE(refused.match->dialError.has_value());
}

// The certificate names only secure.example.com and no IP address, so verification passes only if
// the host name, not the loopback address it resolves to, reaches the TLS check.
TEST_F(RouteTesterFixedPorts, HttpsThroughTheProxyWithCertificatesChecked) {
  QORVANE_FIXED_PORTS_TEST();
  TestCa ca;
  CertOptions cert;
  cert.dns_names = {"secure.example.com"};
  cert.ip_addresses = {};
  TestServer secure(ca.issue(cert));
  secure.on("/", ScriptedAnswer::text("secure"));
  secure.start();
  web.start();
  startCore("info");
  std::string target = "https://secure.example.com:" + std::to_string(secure.port()) + "/";

  // Unknown authority first: the request fails, the route is still known.
  // The handshake fails at once; the limits only keep a loaded machine from
  // turning that into a time-out.
  UseLanguage english(Lang::en);
  // The generous limits apply only to the untrusted run; the trusted run goes back to quick().
  RouteTestOptions patient = quick();
  patient.requestTimeout = 30s;
  patient.requestWait = 40s;
  auto untrusted = RouteTester::run(url(target), RouteTester::logURL(), patient);
  EXPECT_FALSE(untrusted.status.has_value());
  EXPECT_EQ(untrusted.error, "Secure connection (TLS) failed");
  EXPECT_TRUE(untrusted.match.has_value());

  testing::EnvOverride env;
  // CURL_CA_BUNDLE points the HTTP client at the test CA written under the core's home, so the
  // same URL now verifies.
  env.set("CURL_CA_BUNDLE", ca.write_pem(coreHome()));
  // No variable can send the request around the core.
  env.set("NO_PROXY", "*");
  env.set("no_proxy", "*");
  auto trusted = RouteTester::run(url(target), RouteTester::logURL(), quick());
  EXPECT_EQ(trusted.status, 200) << trusted.error.value_or("");
  ASSERT_TRUE(trusted.match.has_value()) << log_text();
  // The payload shows the secure name still hit the DOMAIN-SUFFIX rule.
  EXPECT_EQ(trusted.match->payload, "example.com");
}

// At warning level, accepted connections, which are logged at info, never appear. The first run
// therefore finds no match, while the dial failure, logged at warning, still yields one.
TEST_F(RouteTesterFixedPorts, WarningLevelLogsOnlyDialErrors) {
  QORVANE_FIXED_PORTS_TEST();
  web.on("/ok", ScriptedAnswer::text("fine"));
  web.start();
  startCore("warning");
  RouteTestOptions o = quick();
  // The first run waits the full logWait for a line that never comes, so a shorter wait keeps the
  // test quick.
  o.logWait = 400ms;
  auto ok =
      RouteTester::run(url("http://www.example.com:" + port() + "/ok"), RouteTester::logURL(), o);
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.match.has_value());
  ClosedPort closed;
  auto refused = RouteTester::run(url("http://closed.example.com:" + std::to_string(closed.port())),
                                  RouteTester::logURL(), o);
  ASSERT_TRUE(refused.match.has_value()) << log_text();
  EXPECT_TRUE(refused.match->dialError.has_value());
}

TEST_F(RouteTesterFixedPorts, NoProxyAndTimeOut) {
  QORVANE_FIXED_PORTS_TEST();
  RouteTestOptions o = quick();
  // No log line can arrive without a core, so the log poll is cut short.
  o.logWait = 200ms;
  // Nothing listens on the proxy port: said in the user's language.
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    // A bare host name is accepted and normalized before the request.
    auto nothing = RouteTester::run(url("www.example.com"), RouteTester::logURL(), o);
    EXPECT_FALSE(nothing.status.has_value());
    EXPECT_EQ(nothing.error, lang == Lang::en
                                 ? "Could not connect through the proxy port 127.0.0.1:7890"
                                 : "无法通过代理端口 127.0.0.1:7890 建立连接");
    EXPECT_FALSE(nothing.match.has_value());
  }

  // A proxy that accepts and never answers.
  RawServer silent("", testing::kMixedPort, testing::AfterReply::stay_silent);
  // requestWait (500 ms) is shorter than requestTimeout (5 s), so the wait ends the run: elapsed
  // stays under 2 s and the error reads as a time-out.
  o.requestTimeout = 5s;
  o.requestWait = 500ms;
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    auto late = RouteTester::run(url("http://www.example.com/"), RouteTester::logURL(), o);
    EXPECT_FALSE(late.status.has_value());
    EXPECT_EQ(late.error, lang == Lang::en ? "Request timed out" : "请求超时");
    EXPECT_LT(late.elapsed, 2.0);
  }
  // Reversed limits: the 300 ms request timeout fires well before the 5 s wait, again ending the
  // run quickly with an error.
  o.requestTimeout = 300ms;
  o.requestWait = 5s;
  auto idle = RouteTester::run(url("http://www.example.com/"), RouteTester::logURL(), o);
  EXPECT_LT(idle.elapsed, 2.0);
  EXPECT_TRUE(idle.error.has_value());
}

}  // namespace
}  // namespace qorvane::ui
