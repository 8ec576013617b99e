#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/http_server.h"
#include "support/raw_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace qorvane::net {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::EnvOverride;
using testing::RawServer;
using testing::ScriptedAnswer;
using testing::TempDir;
using testing::TestServer;

// Fills only the URL and headers; every other field keeps its HttpRequest default.
HttpRequest get(std::string url, HeaderList headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// A 3s total limit makes a hung case fail quickly; all other options stay at their defaults.
HttpOptions quick() {
  HttpOptions o;
  o.total_timeout = 3s;
  return o;
}

TEST(HttpClient, SendsMethodHeadersInOrderAndBody) {
  TestServer server;
  server.on("/configs", ScriptedAnswer::text("done", 204));
  server.start();
  // Aggregate order is method, URL, header list, body.
  HttpRequest request{"PUT", server.url("/configs?force=true"),
                      {{"Authorization", "Bearer s3"}, {"Content-Type", "application/json"}},
                      std::string(R"({"path":"/x"})")};
  auto r = http_request(request, quick());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 204);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/configs?force=true");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"path":"/x"})");
  // Even with a body, no Expect header may be sent.
  EXPECT_FALSE(seen[0].has_header("Expect"));
}

// A 4000-byte body sent without a Content-Type must arrive whole and without any Content-Type
// added.
TEST(HttpClient, BodyWithoutTypeGetsNoFormType) {
  TestServer server;
  server.on("/p", ScriptedAnswer::text("ok"));
  server.start();
  auto r = http_request({"POST", server.url("/p"), {}, std::string(4000, 'x')}, quick());
  ASSERT_TRUE(r.ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_header("Content-Type"));
  EXPECT_EQ(seen[0].body.size(), 4000u);
}

// Error statuses still count as successful calls that carry the status. The 204 body is not
// compared because a 204 answer has none.
TEST(HttpClient, EveryStatusIsAnAnswer) {
  TestServer server;
  for (int status : {200, 204, 300, 401, 404, 500})
    server.on("/s" + std::to_string(status), ScriptedAnswer::text("b" + std::to_string(status), status));
  server.start();
  for (int status : {200, 204, 300, 401, 404, 500}) {
    auto r = http_request(get(server.url("/s" + std::to_string(status))), quick());
    ASSERT_TRUE(r.ok()) << status;
    EXPECT_EQ(r->status, status);
    if (status != 204) {
      EXPECT_EQ(r->body, "b" + std::to_string(status));
    }
  }
}

TEST(HttpClient, TransportFailuresHaveKinds) {
  ClosedPort closed;
  auto refused = http_request(get("http://127.0.0.1:" + std::to_string(closed.port()) + "/"), quick());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::connect);
  EXPECT_FALSE(refused.error().message.empty());

  // A URL with a scheme but an empty host must fail; its kind is not checked.
  auto no_host = http_request(get("http:///version"), quick());
  ASSERT_FALSE(no_host.ok());

  TestServer server;
  // The server closes after 10 bytes of a 100000-byte body. The error is a transport error, and
  // last_status keeps the 200 already received.
  ScriptedAnswer dropped = ScriptedAnswer::bytes(100000);
  dropped.close_after_bytes = 10;
  server.on("/drop", dropped);
  server.start();
  auto cut = http_request(get(server.url("/drop")), quick());
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, HttpErrorKind::transport);
  EXPECT_EQ(cut.error().last_status, 200);
}

// A peer that goes away before any status line, and a proxy that refuses
// the tunnel, directly and through an explicit proxy.
TEST(HttpClient, ClosedBeforeAnAnswerOrTunnelRefused) {
  struct Case {
    const char* what;
    std::string reply;  // the peer's whole answer before it closes
    bool throughProxy;  // the peer is the proxy of an https request
    HttpErrorKind kind;
  };
  // A close with no reply is reported as dropped, whether the call went direct or through a proxy.
  // A 407 to the tunnel request is reported as connect. In every case last_status stays 0, so the
  // proxy's 407 is never given as the answer's status.
  const Case cases[] = {
      {.what = "closed at once", .reply = "", .throughProxy = false, .kind = HttpErrorKind::dropped},
      {.what = "proxy closed the tunnel request",
       .reply = "",
       .throughProxy = true,
       .kind = HttpErrorKind::dropped},
      {.what = "proxy refused the tunnel",
       .reply = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       .throughProxy = true,
       .kind = HttpErrorKind::connect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer peer(c.reply);
    std::string local = "http://127.0.0.1:" + std::to_string(peer.port());
    HttpOptions options = quick();
    std::string url = local + "/";
    // The peer becomes the explicit proxy for an https URL, so it receives the tunnel request and
    // not the origin request.
    if (c.throughProxy) {
      options.proxy = ProxyMode::explicit_url;
      options.proxy_url = local;
      url = "https://origin.example/";
    }
    auto r = http_request(get(url), options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_EQ(r.error().last_status, 0);
  }
}

TEST(HttpClient, TotalAndStallLimits) {
  TestServer server;
  ScriptedAnswer silent = ScriptedAnswer::text("late");
  // Headers are held back for 3s.
  silent.delay_before_headers = 3s;
  server.on("/silent", silent);
  // 100 one-byte chunks sent 50ms apart take about 5s in all.
  ScriptedAnswer trickle = ScriptedAnswer::bytes(100);
  trickle.chunked = true;
  trickle.chunk_size = 1;
  trickle.delay_between_chunks = 50ms;
  server.on("/trickle", trickle);
  server.start();

  HttpOptions total;
  // 300ms is far below the 3s delay, so the call must end as a timeout well under 2s.
  total.total_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto timed_out = http_request(get(server.url("/silent")), total);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::timeout);
  EXPECT_LT(testing::seconds_since(start), 2.0);

  HttpOptions stall;
  stall.total_timeout = 5s;
  // The total limit of 5s is above the 3s delay. The 300ms of silence therefore trips the stall
  // limit first.
  stall.stall_timeout = 300ms;
  auto stalled = http_request(get(server.url("/silent")), stall);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().kind, HttpErrorKind::stalled);

  // Data keeps coming, so only the total limit can end it.
  HttpOptions trickling = stall;
  // A chunk every 50ms keeps the 300ms stall limit from firing. 100 chunks × 50ms = 5s, which
  // exceeds the 1s total, so the call ends as a timeout.
  trickling.total_timeout = 1s;
  auto slow = http_request(get(server.url("/trickle")), trickling);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind, HttpErrorKind::timeout);
}

TEST(HttpClient, BodyLimit) {
  TestServer server;
  server.on("/big", ScriptedAnswer::bytes(3000));
  server.on("/fits", ScriptedAnswer::bytes(1000));
  server.start();
  HttpOptions o = quick();
  // The limit is inclusive, so a body of exactly 1000 bytes fits untouched.
  o.max_body = 1000;
  auto fits = http_request(get(server.url("/fits")), o);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->body.size(), 1000u);
  EXPECT_FALSE(fits->body_truncated);

  // With the default overflow handling, a 3000-byte body still succeeds with status 200. The body
  // is empty rather than cut to 1000 bytes, and body_truncated is set.
  auto dropped = http_request(get(server.url("/big")), o);
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped->status, 200);
  EXPECT_TRUE(dropped->body.empty());
  EXPECT_TRUE(dropped->body_truncated);

  o.overflow = Overflow::fail;
  auto refused = http_request(get(server.url("/big")), o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::too_large);
}

TEST(HttpClient, ProxyModes) {
  TestServer origin, proxy;
  origin.on("/x", ScriptedAnswer::text("origin"));
  // The proxy answers every target with "proxy", so each response body shows which server handled
  // the request.
  proxy.otherwise([](const testing::RecordedRequest&) { return ScriptedAnswer::text("proxy"); });
  origin.start();
  proxy.start();
  // Both lowercase and uppercase proxy variables are set, and both no_proxy spellings are removed.
  EnvOverride env({{"http_proxy", proxy.url("")},
                   {"HTTP_PROXY", proxy.url("")},
                   {"ALL_PROXY", proxy.url("")},
                   {"no_proxy", std::nullopt},
                   {"NO_PROXY", std::nullopt}});

  // Direct: the variables are ignored.
  auto direct = http_request(get(origin.url("/x")), quick());
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->body, "origin");

  // Environment: a loopback address is never sent to a proxy.
  HttpOptions from_env = quick();
  from_env.proxy = ProxyMode::environment;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // The Authorization header checks that loopback hosts go direct even when the request carries
    // credentials.
    auto loop = http_request(get(origin.url_for_host(host, "/x"), {{"Authorization", "Bearer k"}}), from_env);
    ASSERT_TRUE(loop.ok()) << host;
    EXPECT_EQ(loop->body, "origin") << host;
  }
  EXPECT_EQ(proxy.request_count(), 0u);

  // Environment: another host goes through the named proxy...
  auto remote = http_request(get("http://controller.invalid:9090/version"), from_env);
  ASSERT_TRUE(remote.ok()) << remote.error().message;
  EXPECT_EQ(remote->body, "proxy");
  EXPECT_EQ(proxy.request_count(), 1u);

  // ...unless NO_PROXY names it.
  env.set("NO_PROXY", "controller.invalid");
  // Once NO_PROXY names the host, the request goes direct and fails to resolve. The proxy count
  // stays at 1.
  auto bypass = http_request(get("http://controller.invalid:9090/version"), from_env);
  EXPECT_FALSE(bypass.ok());
  EXPECT_EQ(proxy.request_count(), 1u);

  // Explicit: always the given proxy, whatever no_proxy says.
  env.set("no_proxy", "*");
  HttpOptions through = quick();
  through.proxy = ProxyMode::explicit_url;
  through.proxy_url = proxy.url("");
  auto forced = http_request(get(origin.url("/x")), through);
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced->body, "proxy");
}

TEST(HttpClient, RedirectsAndSchemes) {
  testing::TestCa ca;
  TempDir dir;
  std::string ca_file = ca.write_pem(dir.path());
  TestServer plain;
  TestServer secure(ca.leaf(testing::LeafKind::valid));
  plain.start();
  secure.start();
  plain.on("/target", ScriptedAnswer::text("plain target"));
  plain.on("/hop", ScriptedAnswer::redirect("/target"));
  secure.on("/target", ScriptedAnswer::text("secure target"));
  secure.on("/to-plain", ScriptedAnswer::redirect(plain.url("/target")));
  secure.on("/to-secure", ScriptedAnswer::redirect("/target"));

  // With default options a 302 is returned as the answer and not followed.
  HttpOptions none = quick();
  auto kept = http_request(get(plain.url("/hop")), none);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->status, 302);

  HttpOptions follow = quick();
  follow.redirects = Redirects::follow;
  auto followed = http_request(get(plain.url("/hop")), follow);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->body, "plain target");
  // The relative Location "/target" is resolved against the current URL, and effective_url reports
  // the final URL.
  EXPECT_EQ(followed->effective_url, plain.url("/target"));

  HttpOptions https = quick();
  // https_only follows https-to-https hops, refuses a hop down to http before making it, and also
  // refuses a plain http starting URL.
  https.redirects = Redirects::https_only;
  https.ca_file = ca_file;
  auto ok = http_request(get(secure.url("/to-secure")), https);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->body, "secure target");

  auto downgrade = http_request(get(secure.url("/to-plain")), https);
  ASSERT_FALSE(downgrade.ok());
  EXPECT_EQ(downgrade.error().kind, HttpErrorKind::refused_scheme);
  // A count of 1 shows the refused downgrade never reached the plain server.
  EXPECT_EQ(plain.requests_for("/target").size(), 1u);  // only the plain follow above

  auto insecure = http_request(get(plain.url("/target")), https);
  ASSERT_FALSE(insecure.ok());
  EXPECT_EQ(insecure.error().kind, HttpErrorKind::refused_scheme);
}

TEST(HttpClient, CertificatesAreChecked) {
  testing::TestCa ca;
  TempDir dir;
  std::string ca_file = ca.write_pem(dir.path());
  TestServer expired(ca.leaf(testing::LeafKind::expired));
  TestServer valid(ca.leaf(testing::LeafKind::valid));
  expired.on("/", ScriptedAnswer::text("x"));
  valid.on("/", ScriptedAnswer::text("x"));
  expired.start();
  valid.start();

  // Without the test CA, the server's certificate fails verification.
  auto untrusted = http_request(get(valid.url("/")), quick());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind, HttpErrorKind::tls);

  // With CURL_CA_BUNDLE pointing at the test CA, the valid leaf is trusted and the expired leaf is
  // still rejected.
  EnvOverride env({{"CURL_CA_BUNDLE", ca_file}});
  auto trusted = http_request(get(valid.url("/")), quick());
  EXPECT_TRUE(trusted.ok());
  auto stale = http_request(get(expired.url("/")), quick());
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind, HttpErrorKind::tls);
}

TEST(HttpClient, FinalHeadersStopBeforeTheBody) {
  TestServer server;
  // 1 MiB sent in 1024-byte chunks 200ms apart would take about 200s. Returning with status 200 in
  // under 1.5s shows the read stopped after the headers.
  ScriptedAnswer slow = ScriptedAnswer::bytes(1 << 20);
  slow.chunked = true;
  slow.chunk_size = 1024;
  slow.delay_between_chunks = 200ms;
  server.on("/slow", slow);
  server.on("/missing", ScriptedAnswer::text("no", 404));
  server.on("/hop", ScriptedAnswer::redirect("/missing"));
  server.start();
  HttpOptions o = quick();
  o.read_until = ReadUntil::final_headers;
  o.redirects = Redirects::follow;
  auto start = std::chrono::steady_clock::now();
  auto r = http_request(get(server.url("/slow")), o);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(testing::seconds_since(start), 1.5);
  // The redirect is still followed in this mode, so the final headers are the 404 from the target.
  auto hop = http_request(get(server.url("/hop")), o);
  ASSERT_TRUE(hop.ok());
  EXPECT_EQ(hop->status, 404);
}

TEST(HttpClient, InformationalStatusBeforeCloseIsReported) {
  // An informational status followed by a close is a failure, but its 199 is still kept in
  // last_status.
  RawServer server("HTTP/1.1 199 Odd\r\n\r\n");
  auto r = http_request(get("http://127.0.0.1:" + std::to_string(server.port()) + "/configs"), quick());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().last_status, 199);
}

TEST(HttpClient, CancelStopsARunningRequest) {
  TestServer server;
  ScriptedAnswer silent = ScriptedAnswer::text("late");
  silent.delay_before_headers = 3s;
  server.on("/silent", silent);
  server.start();
  std::atomic<bool> stop{false};
  HttpOptions o;
  o.total_timeout = 10s;
  // The cancel callback must be polled while the call waits. The flag flips after 200ms, long
  // before the 3s delay or the 10s total limit.
  o.cancelled = [&] { return stop.load(); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  auto r = http_request(get(server.url("/silent")), o);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::cancelled);
  EXPECT_LT(testing::seconds_since(start), 2.0);
}

TEST(HttpClient, LoopbackHostsAndPathEscaping) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true}, {"127.8.9.10", true}, {"localhost", true}, {"LocalHost", true},
               {"::1", true},       {"[::1]", true},      {"10.0.0.1", false}, {"example.com", false},
               {"", false},         {"128.0.0.1", false}, {"::2", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;

  struct Escape {
    const char* in;
    const char* out;
  } escapes[] = {{"Node-1_a.b~", "Node-1_a.b~"},
                 {"a b/c", "a%20b%2Fc"},
                 {"香港", "%E9%A6%99%E6%B8%AF"},
                 {"%", "%25"},
                 {"", ""},
                 // Dot segments would be taken as path steps; other dots stay.
                 {".", "%2E"},
                 {"..", "%2E%2E"},
                 {"...", "..."},
                 {"../x", "..%2Fx"},
                 {".a", ".a"}};
  for (const auto& e : escapes) EXPECT_EQ(escape_path_segment(e.in), e.out) << e.in;
}

}  // namespace
}  // namespace qorvane::net
