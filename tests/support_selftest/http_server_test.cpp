/*
 * Checks TestServer (and RawServer, for port sharing). The tests cover port exclusivity, request
 * recording, routes with fallbacks, sized and chunked bodies, large pattern bodies, endless
 * bodies, delays, redirects, dropped connections, and stop(). raw_exchange shows the exact bytes
 * the server writes, while httplib::Client shows what a real client decodes.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/raw_server.h"

namespace qorvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends `request` as is and returns everything the server wrote until it closed.
std::string raw_exchange(uint16_t port, const std::string& request) {
  // The ten-second receive timeout bounds the read loop if the server never closes; the result is
  // an empty string when connect fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// The steady clock is used so wall-clock changes cannot skew the timing checks.
long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Test listeners reuse addresses, never ports: a fixed port that another
// one listens on is refused, by either kind of server.
TEST(TestServer, AFixedPortIsNeverShared) {
  TestServer http_first;
  http_first.start();
  TestServer http_second;
  EXPECT_THROW(http_second.start_on(http_first.port()), std::runtime_error);
  // Each case reuses a port that is already listening: two TestServers, a RawServer after a
  // TestServer, and a TestServer after a RawServer.
  EXPECT_THROW(RawServer("", http_first.port()), std::runtime_error);
  RawServer raw_first("");
  TestServer http_after_raw;
  EXPECT_THROW(http_after_raw.start_on(raw_first.port()), std::runtime_error);
}

TEST(TestServer, RecordsRawTargetDecodedPathHeadersAndBody) {
  TestServer server;
  server.on("/proxies/a%2Fb", ScriptedAnswer::json("{\"ok\":true}"));
  server.start();
  std::string reply = raw_exchange(server.port(),
                                   "PUT /proxies/a%2Fb?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3\r\n"
                                   "Content-Type: application/json\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
                                   "{\"name\":1}");
  EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  EXPECT_NE(reply.find("{\"ok\":true}"), std::string::npos) << reply;

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  // target keeps the encoding and the query as sent, while path is percent-decoded and has no
  // query.
  EXPECT_EQ(r.target, "/proxies/a%2Fb?x=1");
  EXPECT_EQ(r.path, "/proxies/a/b");
  EXPECT_EQ(r.header("authorization"), "Bearer s3");
  EXPECT_EQ(r.body, "{\"name\":1");  // Content-Length 9 cuts the last byte
  // Only headers the client sent are recorded; the REMOTE_ADDR entry that httplib adds itself is
  // left out.
  EXPECT_FALSE(r.has_header("REMOTE_ADDR"));
  EXPECT_EQ(server.requests_for("/proxies/a/b").size(), 1u);
}

TEST(TestServer, AnswersUnknownPathsWith404AndUsesFallbackAndResponders) {
  TestServer server;
  int calls = 0;
  // The responder captures calls by reference, so the count runs across requests; DELETE gets
  // status 400 yet still receives its body.
  server.on("/count", Responder([&calls](const RecordedRequest& r) {
              ++calls;
              return ScriptedAnswer::text(r.method + " " + std::to_string(calls), r.method == "DELETE" ? 400 : 200);
            }));
  server.start();
  httplib::Client client(server.url(""));
  auto missing = client.Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto get = client.Get("/count");
  auto del = client.Delete("/count");
  ASSERT_TRUE(get && del);
  EXPECT_EQ(get->body, "GET 1");
  EXPECT_EQ(del->status, 400);
  EXPECT_EQ(del->body, "DELETE 2");

  // A fallback set after start() applies to later unmatched paths. The four counted requests
  // include the earlier 404 for /nothing.
  server.otherwise([](const RecordedRequest& r) { return ScriptedAnswer::text("fallback " + r.path, 418); });
  auto other = client.Get("/else");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 418);
  EXPECT_EQ(other->body, "fallback /else");
  EXPECT_EQ(server.request_count(), 4u);
}

TEST(TestServer, SendsSizedAndChunkedBodiesWithHeaders) {
  TestServer server;
  ScriptedAnswer sized = ScriptedAnswer::text("hello world");
  sized.headers = {{"X-Test", "1"}, {"Content-Type", "application/yaml"}};
  ScriptedAnswer chunked = ScriptedAnswer::bytes(100);
  // 100 bytes in pieces of 40 go out as chunks of hex 28, 28 and 14.
  chunked.chunked = true;
  chunked.chunk_size = 40;
  server.on("/sized", sized);
  server.on("/chunked", chunked);
  server.start();

  std::string a = raw_exchange(server.port(), "GET /sized HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(a.find("Content-Length: 11\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("Content-Type: application/yaml\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("X-Test: 1\r\n"), std::string::npos) << a;
  // The connection closes after the body, so the reply ends with exactly these 11 bytes.
  EXPECT_EQ(a.substr(a.size() - 11), "hello world");

  std::string b = raw_exchange(server.port(), "GET /chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(b.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("Content-Length"), std::string::npos) << b;
  // 40 + 40 + 20 bytes, then the last chunk.
  EXPECT_NE(b.find("\r\n28\r\n"), std::string::npos) << b;
  EXPECT_NE(b.find("\r\n14\r\n"), std::string::npos) << b;
  EXPECT_NE(b.find("\r\n0\r\n\r\n"), std::string::npos) << b;

  httplib::Client client(server.url(""));
  auto decoded = client.Get("/chunked");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->body, ScriptedAnswer::pattern(100));
}

TEST(TestServer, StreamsPatternBodiesAcrossItsBlocks) {
  // Sizes and pieces that cross the pattern's internal blocks at odd offsets.
  struct Case {
    size_t size;
    size_t chunk_size;
    bool chunked;
  };
  // Case 1 sends 200000 bytes in chunks of 70001 (hex 11171), giving 70001 + 70001 + 59998.
  const Case cases[] = {{3'000'001, 16384, false}, {200'000, 70'001, true}, {1'000, 7, false}, {1, 16384, false}};
  TestServer server;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ScriptedAnswer answer = ScriptedAnswer::bytes(cases[i].size);
    answer.chunk_size = cases[i].chunk_size;
    answer.chunked = cases[i].chunked;
    server.on("/p" + std::to_string(i), answer);
  }
  server.start();
  httplib::Client client(server.url(""));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto got = client.Get("/p" + std::to_string(i));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/octet-stream") << i;
    // Content-Length appears only on unchunked answers.
    EXPECT_EQ(got->has_header("Content-Length"), !cases[i].chunked) << i;
    EXPECT_TRUE(got->body == ScriptedAnswer::pattern(cases[i].size)) << i << ": " << got->body.size() << " bytes";
  }
  // A chunk larger than the pattern's blocks is still one chunk.
  std::string raw = raw_exchange(server.port(), "GET /p1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The first chunk-size line follows the headers directly, and a second 11171 chunk comes later
  // in the body.
  EXPECT_NE(raw.find("\r\n\r\n11171\r\n"), std::string::npos) << raw.substr(0, 300);
  EXPECT_NE(raw.find("\r\n11171\r\n", raw.find("\r\n\r\n") + 4), std::string::npos);
}

TEST(TestServer, SendsAnEndlessBodyUntilTheClientGoesAway) {
  TestServer server;
  ScriptedAnswer endless = ScriptedAnswer::text("0123456789");
  endless.endless = true;
  server.on("/endless", endless);
  server.start();

  httplib::Client client(server.url(""));
  std::string body;
  auto cut = client.Get("/endless", [&](const char* data, size_t n) {
    body.append(data, n);
    // Returning false after 64 KiB (65536 bytes) makes httplib abort the transfer, so Get yields
    // no result.
    return body.size() < (size_t{64} << 10);
  });
  EXPECT_FALSE(cut);  // the client stopped it, not the server
  ASSERT_GE(body.size(), size_t{64} << 10);
  // The first 1000 bytes repeat "0123456789" in order, so the text is sent again and again.
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(body[i], static_cast<char>('0' + i % 10)) << i;
  // A client that cancels on its first data is still recorded as a second request.
  auto again = httplib::Client(server.url("")).Get("/endless", [](const char*, size_t) { return false; });
  EXPECT_FALSE(again);
  EXPECT_EQ(server.requests_for("/endless").size(), 2u);
}

TEST(TestServer, DelaysHeadersAndChunks) {
  TestServer server;
  ScriptedAnswer late = ScriptedAnswer::text("late");
  late.delay_before_headers = 300ms;
  ScriptedAnswer trickle = ScriptedAnswer::bytes(40);
  trickle.chunk_size = 10;
  // 40 bytes in chunks of 10 make four chunks with three 100 ms pauses, so the body takes at least
  // 300 ms while the headers come before 250 ms.
  trickle.delay_between_chunks = 100ms;
  server.on("/late", late);
  server.on("/trickle", trickle);
  server.start();
  httplib::Client client(server.url(""));

  auto start = Clock::now();
  auto first = client.Get("/late");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "late");
  EXPECT_GE(ms_since(start), 300);

  // The headers come at once; the body takes three pauses.
  start = Clock::now();
  long long headers_ms = -1;
  std::string body;
  auto second = client.Get(
      "/trickle", [&](const httplib::Response&) { headers_ms = ms_since(start); return true; },
      [&](const char* data, size_t n) { body.append(data, n); return true; });
  ASSERT_TRUE(second);
  EXPECT_EQ(body, ScriptedAnswer::pattern(40));
  EXPECT_LT(headers_ms, 250);
  EXPECT_GE(ms_since(start), 300);
}

TEST(TestServer, RedirectsToAnotherServer) {
  TestServer target;
  target.on("/final", ScriptedAnswer::text("arrived"));
  target.start();
  TestServer origin;
  origin.on("/start", ScriptedAnswer::redirect(target.url("/final"), 301));
  origin.start();

  httplib::Client client(origin.url(""));
  auto plain = client.Get("/start");
  ASSERT_TRUE(plain);
  // Without following, the client sees the 301 and its Location; with following, the target gets
  // exactly one request.
  EXPECT_EQ(plain->status, 301);
  EXPECT_EQ(plain->get_header_value("Location"), target.url("/final"));

  client.set_follow_location(true);
  auto followed = client.Get("/start");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(target.requests_for("/final").size(), 1u);
}

TEST(TestServer, DropsTheConnectionMidBody) {
  TestServer server;
  ScriptedAnswer cut = ScriptedAnswer::bytes(1000);
  // The answer promises 1000 bytes but the connection closes after 300, sent as 100-byte pieces,
  // so httplib sees a short body and fails.
  cut.close_after_bytes = 300;
  cut.chunk_size = 100;
  server.on("/cut", cut);
  server.start();
  std::string reply = raw_exchange(server.port(), "GET /cut HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find("Content-Length: 1000\r\n"), std::string::npos) << reply;
  size_t body_start = reply.find("\r\n\r\n") + 4;
  EXPECT_EQ(reply.size() - body_start, 300u);

  httplib::Client client(server.url(""));
  EXPECT_FALSE(client.Get("/cut"));
}

TEST(TestServer, StopCutsSlowAnswersShortAndWaitsForRequests) {
  // The unique_ptr lets the server be destroyed only after the client thread has been joined.
  auto server = std::make_unique<TestServer>();
  ScriptedAnswer slow = ScriptedAnswer::bytes(100);
  slow.chunk_size = 10;
  slow.delay_between_chunks = 10s;
  server->on("/slow", slow);
  server->start();
  const uint16_t port = server->port();
  // The client blocks on an answer whose chunks are 10 s apart, so only stop() can end it early.
  std::thread client([port] {
    httplib::Client c("127.0.0.1", port);
    c.Get("/slow");
  });
  ASSERT_TRUE(server->wait_for_requests(1, 5s));
  // The single request must stay single; no second request may arrive within 50 ms.
  EXPECT_FALSE(server->wait_for_requests(2, 50ms));
  auto start = Clock::now();
  server->stop();
  // stop() must return in well under the first 10 s pause, so it cannot wait for the slow answer
  // to finish.
  EXPECT_LT(ms_since(start), 2500);
  EXPECT_FALSE(server->running());
  client.join();
  server.reset();
}

}  // namespace
}  // namespace qorvane::testing
