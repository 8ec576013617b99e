/*
 * Tests the controller client end to end against a local TestServer. They cover the fixed address
 * and URL building, the helper's address taken from MIHOMO_API, and how a ControllerRequest
 * becomes an HTTP request for each caller. controller_get then sends requests through
 * net::http_request to show three things: every HTTP status comes back as an answer, transport
 * failures come back as errors, and proxy environment variables have no effect.
 */
#include "runtime/controller.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/http_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::EnvOverride;
using testing::ScriptedAnswer;
using testing::TestServer;

// The application's request: a GET of url with the bearer header only for a
// secret it has, straight to the controller.
Result<net::HttpResponse, net::HttpError> controller_get(const std::string& url,
                                                         const std::string& secret,
                                                         std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.url = url;
  // With Bearer::when_present an empty secret adds no Authorization header at all, as
  // BearerHeaderOnlyWithASecret checks.
  request.headers = bearer_header(secret, Bearer::when_present);
  // The limit bounds the whole wait: FailuresAreNoAnswer gives up after 300ms on a reply delayed
  // by 3s.
  return net::http_request(request, direct_controller_options(limit));
}

TEST(Controller, AddressAndUrls) {
  EXPECT_STREQ(kControllerAddress, "127.0.0.1:9090");
  EXPECT_EQ(controller_url(kControllerAddress, "/version"), "http://127.0.0.1:9090/version");
  EXPECT_EQ(controller_url(kControllerAddress, "/proxies/a%20b"),
            "http://127.0.0.1:9090/proxies/a%20b");
  // The helper's address: MIHOMO_API when it is set, even empty.
  {
    // An unset variable falls back to the fixed controller address.
    EnvOverride env({{"MIHOMO_API", std::nullopt}});
    EXPECT_EQ(helper_controller_address(), "127.0.0.1:9090");
  }
  {
    EnvOverride env({{"MIHOMO_API", "127.0.0.1:19090"}});
    EXPECT_EQ(helper_controller_address(), "127.0.0.1:19090");
  }
  {
    // Set but empty still counts as set, so the result is empty rather than the default.
    EnvOverride env({{"MIHOMO_API", ""}});
    EXPECT_EQ(helper_controller_address(), "");
  }
}

TEST(Controller, RequestsAsEachCallerSendsThem) {
  struct Case {
    const char* what;
    ControllerRequest request;
    net::HeaderList headers;
    std::optional<std::string> body;
  };
  // Bearer::always with no secret sends the header with an empty token ("Bearer "), and json_body
  // adds the Content-Type header after it.
  ControllerRequest reload;
  reload.method = "PUT";
  reload.path = "/configs?force=true";
  reload.json_body = R"({"path":"/h/.run-config.yaml"})";
  reload.bearer = Bearer::always;
  // The method and bearer rule are left at their defaults, so a secret yields the header and no
  // secret yields none.
  ControllerRequest listing;
  listing.path = "/providers/proxies/nodes";
  listing.secret = "s3cret";
  const Case cases[] = {
      {"helper reload, empty secret", reload,
       {{"Authorization", "Bearer "}, {"Content-Type", "application/json"}},
       R"({"path":"/h/.run-config.yaml"})"},
      {"application, no secret", ControllerRequest{}, {}, std::nullopt},
      {"application, a secret", listing, {{"Authorization", "Bearer s3cret"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    net::HttpRequest http = http_request_for(c.request);
    // The path is appended to the fixed address unchanged, query string included.
    EXPECT_EQ(http.url, "http://127.0.0.1:9090" + c.request.path) << c.what;
    EXPECT_EQ(http.method, c.request.method) << c.what;
    EXPECT_EQ(http.headers, c.headers) << c.what;
    // Without json_body the request carries no body at all, not an empty one.
    EXPECT_EQ(http.body, c.body) << c.what;
  }
}

TEST(Controller, BearerHeaderOnlyWithASecret) {
  TestServer server;
  server.on("/version", ScriptedAnswer::json(R"({"version":"v1"})"));
  server.start();
  ASSERT_TRUE(controller_get(server.url("/version"), "s3cret", 2s).ok());
  ASSERT_TRUE(controller_get(server.url("/version"), "", 2s).ok());
  // Requests are recorded in arrival order, so index 0 is the call made with the secret.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3cret");
  EXPECT_FALSE(seen[1].has_header("Authorization"));
}

TEST(Controller, EveryStatusIsAnAnswer) {
  TestServer server;
  server.on("/ok", ScriptedAnswer::json("{}"));
  server.on("/empty", ScriptedAnswer::text("", 204));
  server.on("/denied", ScriptedAnswer::json(R"({"message":"Unauthorized"})", 401));
  server.start();
  const std::pair<const char*, long> cases[] = {
      {"/ok", 200}, {"/empty", 204}, {"/denied", 401}, {"/missing", 404}};
  for (const auto& [path, status] : cases) {
    auto answer = controller_get(server.url(path), "", 2s);
    // 401 and 404 are still ok(): the error side of the Result is kept for transport failures.
    ASSERT_TRUE(answer.ok()) << path;
    EXPECT_EQ(answer->status, status) << path;
  }
}

TEST(Controller, FailuresAreNoAnswer) {
  TestServer server;
  ScriptedAnswer dropped = ScriptedAnswer::text(std::string(1000, 'x'));
  // The server closes after 10 of the 1000 body bytes, so the truncated reply must be an error.
  dropped.close_after_bytes = 10;
  server.on("/dropped", dropped);
  ScriptedAnswer slow = ScriptedAnswer::text("late");
  slow.delay_before_headers = 3s;
  server.on("/slow", slow);
  server.start();
  EXPECT_FALSE(controller_get(server.url("/dropped"), "", 2s).ok());
  auto started = std::chrono::steady_clock::now();
  auto late = controller_get(server.url("/slow"), "", 300ms);
  EXPECT_FALSE(late.ok());
  // Finishing well under 2s shows the 300ms limit ended the call instead of waiting out the 3s
  // delay.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // A port with no listener, so the connection is refused.
  testing::ClosedPort closed;
  EXPECT_FALSE(
      controller_get("http://127.0.0.1:" + std::to_string(closed.port()) + "/version", "", 2s)
          .ok());
  EXPECT_FALSE(controller_get("not a url", "", 2s).ok());
}

TEST(Controller, ProxyVariablesAreIgnored) {
  TestServer server;
  server.on("/version", ScriptedAnswer::json("{}"));
  server.start();
  testing::ClosedPort closed;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed.port());
  // Every proxy points at the closed port and NO_PROXY is unset, so honouring any of them would
  // make the request fail.
  EnvOverride env({{"http_proxy", proxy},
                   {"HTTP_PROXY", proxy},
                   {"ALL_PROXY", proxy},
                   {"all_proxy", proxy},
                   {"NO_PROXY", std::nullopt},
                   {"no_proxy", std::nullopt}});
  auto answer = controller_get(server.url("/version"), "", 2s);
  // gtest streams the message only when the assertion fails, so error() is read only when there is
  // one.
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace qorvane::runtime
