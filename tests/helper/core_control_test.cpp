// Core control: the pid test, the controller requests against a scripted
// controller, the service script and the configuration checks.
#include "helper/core_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "helper/runtime_home.h"
#include "model/node_store.h"
#include "support/fake_core.h"
#include "support/http_server.h"
#include "support/raw_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;
using namespace std::chrono_literals;

// Parses a JSON array written in this file and takes the value unchecked, so it is only for
// literals known to be arrays.
JsonArray nodes(std::string_view text) {
  return parse_json(text).value().as_array();
}

// Two nodes named a then b, in that order; tests that expect the node list to match script the
// controller to answer with a and b in that same order.
const JsonArray kTwoNodes = nodes(R"([{"name":"a","type":"ss"},{"name":"b","type":"ss"}])");

// Short limits so failing paths stay fast.
CoreLimits quick() {
  // Each limit is shortened so the failing paths in this file finish in seconds; the passing paths
  // are not meant to reach these limits.
  CoreLimits limits;
  limits.service_script_seconds = 5;
  // The core's check itself may take seconds on a loaded machine.
  limits.validate_nodes_seconds = 8;
  limits.validate_with_core_seconds = 8;
  // The node-list wait uses a per-request limit, a pause between requests and an overall check
  // limit; with these values a list that never matches is given up on after a few requests.
  limits.node_list_request = 1s;
  limits.node_list_pause = 10ms;
  limits.reload = 2s;
  limits.group_check = 2s;
  limits.node_list_check = 2s;
  return limits;
}

// A scripted controller: the two reload requests and the node list.
class ControllerTest : public ::testing::Test {
 protected:
  // The server must be started before its port is read; MIHOMO_API aims every controller request
  // at it, and QORVANE_LANG fixes the messages to English unless a test switches language.
  void SetUp() override {
    server.start();
    env_.env().set("MIHOMO_API", "127.0.0.1:" + std::to_string(server.port()));
    env_.env().set("QORVANE_LANG", "en");
    home = env_.runtime();
  }
  // Scripts the group query that reload_core makes after a reload to read which member the PROXY
  // group has selected.
  void answer_group(const std::string& body) {
    server.on("/proxies/PROXY", qt::ScriptedAnswer::json(body));
  }
  void answer_nodes(const std::string& body) {
    server.on("/providers/proxies/nodes", qt::ScriptedAnswer::json(body));
  }
  // An empty JSON body with the given status stands in for the answer to the reload PUT; 204 is
  // success and 500 is a refusal.
  void answer_reload(int status) { server.on("/configs", qt::ScriptedAnswer::json("", status)); }

  // The isolated environment keeps the variables set here from leaking into other tests.
  qt::IsolatedEnv env_;
  qt::TestServer server;
  std::string home;
};

TEST_F(ControllerTest, ControllerAddress) {
  EXPECT_EQ(controller_address(), "127.0.0.1:" + std::to_string(server.port()));
  env_.env().unset("MIHOMO_API");
  EXPECT_EQ(controller_address(), "127.0.0.1:9090");
  env_.env().set("MIHOMO_API", "");
  EXPECT_EQ(controller_address(), "");
  // An empty address: every request fails before reaching anything.
  Outcome reload = reload_core(home, home + "/.run-config.yaml", JsonValue::object(), quick());
  // With no address the request cannot reach any host, and reload_core reports the transport
  // failure, not a refused reload.
  ASSERT_FALSE(reload.ok());
  EXPECT_EQ(reload.error(), "request failed");
}

// The verdict comes from two inputs: the chain setting `enabled` and the group's "now" after the
// reload.
TEST_F(ControllerTest, ReloadCoreRequestsAndVerdicts) {
  answer_reload(204);
  struct Case {
    const char* enabled;  // the chain settings' `enabled`
    std::string group;    // GET /proxies/PROXY body
    std::string error;    // "" = ok
  };
  // When enabled is true, only "now" equal to ZOMRA_CHAIN_EXIT passes, and a missing "now" fails.
  // When it is anything else, even the string "yes", only that exit fails, and any other answer,
  // unparseable text included, passes.
  const Case cases[] = {
      {"true", R"({"now":"ZOMRA_CHAIN_EXIT"})", ""},
      {"true", R"({"now":"a"})", "The core did not switch to the chain exit."},
      {"true", R"({"name":"PROXY"})", "The core did not switch to the chain exit."},
      {"false", R"({"now":"ZOMRA_CHAIN_EXIT"})", "The core has not left chain proxy mode."},
      {"\"yes\"", R"({"now":"ZOMRA_CHAIN_EXIT"})", "The core has not left chain proxy mode."},
      {"false", "not json", ""},
      {"false", R"({"now":"a"})", ""},
  };
  for (const Case& c : cases) {
    answer_group(c.group);
    JsonValue settings = parse_json(std::string(R"({"enabled":)") + c.enabled + "}").value();
    // The path is relative on purpose: the PUT body checked below must carry it made absolute
    // against the working directory.
    Outcome r = reload_core(home, ".run-config.yaml", settings, quick());
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.enabled << " " << c.group;
  }
  // Both headers always, the empty secret included, and an absolute path to load.
  auto puts = server.requests_for("/configs");
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].target, "/configs?force=true");
  // HTTP drops the trailing space of "Bearer " on the receiving side.
  EXPECT_EQ(puts[0].header("Authorization"), "Bearer");
  EXPECT_EQ(puts[0].header("Content-Type"), "application/json");
  // Buffer for the working directory, used to build the absolute path expected in the PUT body.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(puts[0].body,
            "{\"path\":" + quote_json_string(std::string(cwd) + "/.run-config.yaml") + "}");
  auto gets = server.requests_for("/proxies/PROXY");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer");

  // A reachable controller that answers with an error status gives "reload failed". Once the
  // server is stopped, the same call gives "request failed", so refusal and unreachability are
  // told apart.
  answer_reload(500);
  Outcome refused = reload_core(home, home + "/x.yaml", JsonValue::object(), quick());
  EXPECT_EQ(refused.ok() ? "" : refused.error(), "reload failed");
  server.stop();
  Outcome unreachable = reload_core(home, home + "/x.yaml", JsonValue::object(), quick());
  EXPECT_EQ(unreachable.ok() ? "" : unreachable.error(), "request failed");
}

TEST_F(ControllerTest, ReloadRunConfigAlwaysNamesTheFile) {
  // The secret is written with a trailing newline, and the header checked below is "Bearer
  // s3cret", so the newline is not sent.
  qt::write_file(home + "/.api-secret", "s3cret\n");
  answer_reload(204);
  // The nameless middle entry is ignored: with only a and b named, both scopes still pass against
  // the two expected nodes.
  answer_nodes(R"({"proxies":[{"name":"a"},{"alive":true},{"name":"b"}]})");
  // Both scopes must send exactly one PUT, and it names the run config by its path under home.
  for (ReloadScope scope : {ReloadScope::node_list, ReloadScope::run_config}) {
    server.clear_requests();
    Outcome r = reload_run_config(home, kTwoNodes, scope, quick());
    EXPECT_TRUE(r.ok()) << r.error();
    auto puts = server.requests_for("/configs");
    ASSERT_EQ(puts.size(), 1u);
    // The real core answers an empty body with 400 "Body invalid".
    EXPECT_EQ(puts[0].body, "{\"path\":" + quote_json_string(home + "/.run-config.yaml") + "}");
    EXPECT_EQ(puts[0].header("Authorization"), "Bearer s3cret");
  }
  // The same names in another order fail, so the loaded list is compared in order, not as a set.
  answer_nodes(R"({"proxies":[{"name":"b"},{"name":"a"}]})");
  Outcome reordered = reload_run_config(home, kTwoNodes, ReloadScope::node_list, quick());
  EXPECT_EQ(reordered.ok() ? "" : reordered.error(),
            "The core did not load the updated node list.");
  // An empty expected list passes even when the answer is a bare array with no "proxies" key.
  answer_nodes("[]");
  Outcome empty = reload_run_config(home, JsonArray{}, ReloadScope::node_list, quick());
  EXPECT_TRUE(empty.ok());
}

TEST_F(ControllerTest, WaitForNodeList) {
  // Two nodes of one name: the count is 2, the name set has one element.
  const JsonArray twins = nodes(R"([{"name":"x"},{"name":"x"}])");
  // The printed count follows the expected nodes (2), not the distinct names, so duplicate names
  // do not shorten the message.
  answer_nodes(R"({"proxies":[{"name":"x"},{"name":"x"}]})");
  ::testing::internal::CaptureStdout();
  Outcome r = wait_for_node_list(home, twins, quick());
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(printed, "✓ Core loaded 2 nodes\n");
  // No secret: no Authorization header.
  EXPECT_FALSE(server.requests_for("/providers/proxies/nodes").front().has_header("Authorization"));

  // A one-node answer never matches the two expected nodes; under the quick limits the wait asks
  // three times before giving up, and the error follows QORVANE_LANG, here Chinese.
  server.clear_requests();
  answer_nodes(R"({"proxies":[{"name":"x"}]})");
  env_.env().set("QORVANE_LANG", "zh");
  Outcome short_list = wait_for_node_list(home, twins, quick());
  EXPECT_EQ(short_list.ok() ? "" : short_list.error(), "内核未能加载完整节点列表。");
  EXPECT_EQ(server.requests_for("/providers/proxies/nodes").size(), 3u);
}

// The request line and the controller's two headers of each request, in
// the order they were sent.
std::vector<std::string> sent_headers(const std::vector<std::string>& heads) {
  // For each raw request head, keeps the request line and appends only the Authorization and
  // Content-Type lines, in the order they were sent.
  std::vector<std::string> sent;
  for (const std::string& head : heads) {
    std::string line = head.substr(0, head.find("\r\n"));
    // Each pass takes the text between one CRLF and the next. The blank line that ends a head
    // yields an empty header, which is skipped. For example, "GET / HTTP/1.1\r\nAuthorization:
    // Bearer x\r\nHost: h\r\n\r\n" gives "GET / HTTP/1.1 | Authorization: Bearer x".
    for (size_t at = head.find("\r\n"); at != std::string::npos;) {
      size_t next = head.find("\r\n", at + 2);
      // When no CRLF follows, npos as the length takes the rest of the head.
      std::string header = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
      if (header.starts_with("Authorization:") || header.starts_with("Content-Type:"))
        line += " | " + header;
      at = next;
    }
    sent.push_back(line);
  }
  return sent;
}

// Reloads and their checks send both headers, always and in this order;
// the wait for the node list sends the bearer header only for a secret.
TEST(ControllerHeaders, EachHelperRequestSendsItsHeaders) {
  // One canned body serves every request: "now":"a" satisfies the group check when chain mode is
  // off, and the proxies a, b match kTwoNodes.
  const std::string body = R"({"now":"a","proxies":[{"name":"a"},{"name":"b"}]})";
  struct Case {
    const char* what;
    const char* secret;  // .api-secret; none when null
    std::function<Outcome(const std::string& home)> request;
    std::vector<std::string> sent;
  };
  // The raw server records the exact bytes, so the empty secret shows as "Bearer " with its
  // trailing space, which the HTTP test server drops.
  const std::vector<Case> cases = {
      {"reload_core",
       nullptr,
       [](const std::string& home) {
         return reload_core(home, home + "/.run-config.yaml", JsonValue::object(), quick());
       },
       {"PUT /configs?force=true HTTP/1.1 | Authorization: Bearer  | Content-Type: "
        "application/json",
        "GET /proxies/PROXY HTTP/1.1 | Authorization: Bearer  | Content-Type: application/json"}},
      {"reload_run_config",
       "s3cret",
       [](const std::string& home) {
         return reload_run_config(home, kTwoNodes, ReloadScope::node_list, quick());
       },
       {"PUT /configs?force=true HTTP/1.1 | Authorization: Bearer s3cret | Content-Type: "
        "application/json",
        "GET /providers/proxies/nodes HTTP/1.1 | Authorization: Bearer s3cret | Content-Type: "
        "application/json"}},
      {"wait_for_node_list with a secret",
       "s3cret",
       [](const std::string& home) { return wait_for_node_list(home, kTwoNodes, quick()); },
       {"GET /providers/proxies/nodes HTTP/1.1 | Authorization: Bearer s3cret"}},
      {"wait_for_node_list without one",
       nullptr,
       [](const std::string& home) { return wait_for_node_list(home, kTwoNodes, quick()); },
       {"GET /providers/proxies/nodes HTTP/1.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh environment, runtime folder and one-answer controller, so a secret
    // file from one case cannot reach the next.
    qt::IsolatedEnv env;
    qt::RawServer controller(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    env.env().set("MIHOMO_API", "127.0.0.1:" + std::to_string(controller.port()));
    const std::string home = env.runtime();
    if (c.secret != nullptr) qt::write_file(home + "/.api-secret", c.secret);
    ::testing::internal::CaptureStdout();
    // Stdout is captured only to keep the node-list success line out of the test output.
    Outcome done = c.request(home);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(sent_headers(controller.heads()), c.sent);
  }
}

TEST_F(ControllerTest, HttpRequestAnswersAndLimits) {
  // A body of 10'485'760 bytes is kept whole; one byte more still gives status 200 and ok(), but
  // with an empty body.
  server.on("/big", qt::ScriptedAnswer::bytes(10'485'761));
  server.on("/fits", qt::ScriptedAnswer::bytes(10'485'760));
  server.on("/err", qt::ScriptedAnswer::text("boom", 503));
  auto get = [&](const std::string& path) {
    runtime::ControllerRequest request;
    request.address = "127.0.0.1:" + std::to_string(server.port());
    request.path = path;
    return ask_controller(request, 5s);
  };
  // An error status is not a request failure: the call succeeds and hands back the status and body
  // for the caller to judge.
  auto err = get("/err");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err->status, 503);
  EXPECT_EQ(err->body, "boom");
  auto big = get("/big");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body, "");
  auto fits = get("/fits");
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->body.size(), 10'485'760u);

  // A proxy from the environment never sees a loopback request, so the secret never reaches it.
  qt::TestServer proxy;
  proxy.start();
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"})
    env_.env().set(variable, proxy.url());
  // An empty NO_PROXY exempts nothing through the environment, so the zero count below must come
  // from the loopback requests bypassing the proxy.
  env_.env().set("NO_PROXY", "");
  answer_group(R"({"now":"a"})");
  answer_reload(204);
  Outcome reloaded = reload_core(home, home + "/c.yaml", JsonValue::object(), quick());
  EXPECT_TRUE(reloaded.ok()) << reloaded.error();
  EXPECT_EQ(proxy.request_count(), 0u);

  qt::ClosedPort closed;
  runtime::ControllerRequest nowhere;
  nowhere.address = "127.0.0.1:" + std::to_string(closed.port());
  nowhere.path = "/";
  // A refused connection gives the same "request failed" as an unreachable controller.
  auto refused = ask_controller(nowhere, 2s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "request failed");
}

// A missing pid file means not running. Each case below rewrites the file and checks the verdict.
TEST(CoreIsRunning, PidFileRules) {
  qt::TempDir home("pid");
  const std::string pid_file = home.file(".mihomo.pid");
  EXPECT_FALSE(core_is_running(home.path()));
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string text;
    bool running;
  };
  // One leading "+" and surrounding whitespace are accepted, while any other sign, trailing text
  // or a doubled "+" is rejected. For example, 2147483648 is one past the largest signed 32-bit
  // value.
  const Case cases[] = {
      {self, true},
      {"+" + self, true},
      {" \n" + self + "\n", true},
      {"", false},
      {"+", false},
      {"-5", false},
      {"abc", false},
      {self + "x", false},
      {"++" + self, false},
      // 0 and numbers past the pid range would probe whole process groups.
      {"0", false},
      {"4294967295", false},
      {"2147483648", false},
      {"4294967296", false},
      {"99999999999999999999", false},
  };
  for (const Case& c : cases) {
    qt::write_file(pid_file, c.text);
    EXPECT_EQ(core_is_running(home.path()), c.running) << "[" << c.text << "]";
  }
  // A process that has ended.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  qt::write_file(pid_file, std::to_string(child));
  EXPECT_FALSE(core_is_running(home.path()));
}

TEST(CoreIsRunning, ProcessOfAnotherUserCounts) {
  qt::TempDir home("pid-other");
  // Pid 1 always exists; a non-root caller may not signal it, yet the process must still count as
  // running.
  qt::write_file(home.file(".mihomo.pid"), "1");
  if (::geteuid() != 0) {
    EXPECT_TRUE(core_is_running(home.path()));  // init, another user's process
    return;
  }
  // As root every probe is allowed: ask from a child that runs as nobody.
  ::chmod(home.path().c_str(), 0755);
  ::chmod(home.file(".mihomo.pid").c_str(), 0644);
  pid_t child = ::fork();
  if (child == 0) {
    // Exit code 3 marks a failure to drop privileges, kept apart from 1, which means the probe
    // said not running.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(core_is_running(home.path()) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become nobody; 1: not running";
}

TEST(ServiceScript, StatusesAndMessages) {
  qt::IsolatedEnv env;
  env.env().set("QORVANE_LANG", "en");
  const std::string home = env.runtime();
  // The script exits 0 for start, sleeps five seconds for slow and exits 1 for anything else.
  qt::write_script(home, "mihomoctl.sh",
                   "[ \"$1\" = start ] && exit 0\n[ \"$1\" = slow ] && exec sleep 5\nexit 1\n");
  Outcome started = run_service_script(home, "start", quick());
  EXPECT_TRUE(started.ok());
  // Exit 1 means "failed to start" for either action.
  Outcome stopped = run_service_script(home, "stop", quick());
  EXPECT_EQ(stopped.ok() ? "" : stopped.error(),
            "The proxy service failed to start. Check for port conflicts or the current config.");
  // A one-second limit against the five-second sleep forces the timeout path, which has its own
  // message.
  CoreLimits one_second = quick();
  one_second.service_script_seconds = 1;
  Outcome slow = run_service_script(home, "slow", one_second);
  EXPECT_EQ(slow.ok() ? "" : slow.error(), "The proxy service operation timed out or failed.");
  ::unlink((home + "/mihomoctl.sh").c_str());
  env.env().set("QORVANE_LANG", "zh");
  // With the script removed, start fails with the same failed-to-start message as an exit of 1,
  // here in Chinese.
  Outcome missing = run_service_script(home, "start", quick());
  EXPECT_EQ(missing.ok() ? "" : missing.error(), "代理服务启动失败，请检查端口占用或当前配置。");

  // The subscription operations carry their own home.
  SubscriptionOps ops = subscription_operations(home, quick());
  EXPECT_EQ(ops.home, home);
  EXPECT_FALSE(ops.core_is_running());
  EXPECT_FALSE(ops.run_service_script("start", nullptr).ok());
}

class CoreCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.env().set("QORVANE_LANG", "en"); }
  // Entries of home whose names start with prefix (leftover check folders).
  std::vector<std::string> leftovers(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(rt.home)) {
      std::string name = entry.path().filename().string();
      // rfind with position 0 matches only at the start, so this is a prefix test.
      if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
  }
  qt::RuntimeHome rt;
};

TEST_F(CoreCheckTest, ValidateNodes) {
  const JsonArray good = nodes(
      R"([{"name":"a","type":"ss","server":"127.0.0.1","port":1,"cipher":"aes-128-gcm","password":"x"}])");
  EXPECT_TRUE(validate_nodes(rt.home, good, quick()).ok());
  const JsonArray bad = nodes(
      R"([{"name":"a","type":"ss","server":"127.0.0.1","port":1,"cipher":"rot13","password":"x"}])");
  Outcome rejected = validate_nodes(rt.home, bad, quick());
  EXPECT_EQ(rejected.ok() ? "" : rejected.error(),
            "The node config failed the core check. Check the protocol, port or credentials.");
  {
    qt::EnvOverride slow{{"MIHOMO_STANDIN_CHECK_SLEEP", "30"}};
    Outcome timed_out = validate_nodes(rt.home, good, quick());
    EXPECT_EQ(timed_out.ok() ? "" : timed_out.error(),
              "Node config check failed or timed out; nothing was saved.");
  }
  EXPECT_TRUE(leftovers(".node-validate-").empty());
  ::unlink(rt.path("mihomo").c_str());
  Outcome missing = validate_nodes(rt.home, good, quick());
  EXPECT_EQ(missing.ok() ? "" : missing.error(),
            "The mihomo core is missing, so the node config cannot be checked.");
  EXPECT_TRUE(leftovers(".node-validate-").empty());
}

// Both entry points hand the core the same file: the check head, the nodes
// as providers/nodes.yaml holds them, the rule.
TEST_F(CoreCheckTest, ValidateNodeListChecksTheSameFileAsValidateNodes) {
  const std::string kept = rt.path("checked.yaml");
  ::unlink(rt.path("mihomo").c_str());
  // The core is replaced by a script that copies its fifth argument, the file it is asked to
  // check, to kept, so the exact text handed to the core can be compared.
  qt::write_file(rt.path("mihomo"), "#!/bin/sh\ncp \"$5\" '" + kept + "'\n", 0755);
  // The fixed check head, the nodes with nested maps written as nested YAML, and a single
  // MATCH,DIRECT rule.
  const std::string expected =
      "mixed-port: 0\nmode: \"rule\"\nallow-lan: false\ndns:\n  enable: false\n"
      "proxies:\n  - name: \"a\"\n    type: \"ss\"\n    ws-opts:\n      path: \"/x\"\n"
      "  - name: \"b\"\n    type: \"ss\"\n"
      "rules: [\"MATCH,DIRECT\"]\n";
  const JsonArray list = nodes(
      R"([{"name":"a","type":"ss","ws-opts":{"path":"/x"}},{"name":"b","type":"ss"}])");
  ASSERT_TRUE(validate_nodes(rt.home, list, quick()).ok());
  EXPECT_EQ(qt::read_file(kept).value_or("<absent>"), expected);
  ::unlink(kept.c_str());
  // The node-list entry point, given the same nodes in its own form, must produce byte-for-byte
  // the same file.
  ASSERT_TRUE(validate_node_list(rt.home, node_list_proxies(list), quick()).ok());
  EXPECT_EQ(qt::read_file(kept).value_or("<absent>"), expected);

  // No nodes: an empty list, as emit_yaml writes one.
  ASSERT_TRUE(validate_nodes(rt.home, JsonArray{}, quick()).ok());
  EXPECT_EQ(qt::read_file(kept).value_or("<absent>"),
            "mixed-port: 0\nmode: \"rule\"\nallow-lan: false\ndns:\n  enable: false\n"
            "proxies: []\nrules: [\"MATCH,DIRECT\"]\n");
  ::unlink(rt.path("mihomo").c_str());
  Outcome missing = validate_node_list(rt.home, node_list_proxies(list), quick());
  EXPECT_EQ(missing.ok() ? "" : missing.error(),
            "The mihomo core is missing, so the node config cannot be checked.");
  EXPECT_TRUE(leftovers(".node-validate-").empty());
}

TEST_F(CoreCheckTest, ValidateWithCoreSeesTheRuleDataButCannotChangeIt) {
  // The config is built from the runtime home's config and secret, as the run config would be.
  const std::string config = run_config_text(rt.config_text(), rt.secret);
  const std::string installed = qt::read_file(rt.path("geoip.dat")).value();
  {
    // A core that rewrites rule data it dislikes writes into its own copy.
    qt::EnvOverride rewrite{{"MIHOMO_STANDIN_CHECK_REPLACE", "country.mmdb"}};
    Outcome checked = validate_with_core(rt.home, config, quick());
    EXPECT_TRUE(checked.ok()) << checked.error();
  }
  EXPECT_EQ(qt::read_file(rt.path("country.mmdb")),
            qt::read_file(std::string(QORVANE_TEST_DATA) + "/geodata/good/country.mmdb"));
  EXPECT_TRUE(leftovers(".chain-validate-").empty());

  // Without rule data in the runtime folder the GEOIP rule cannot load.
  ::unlink(rt.path("country.mmdb").c_str());
  Outcome without = validate_with_core(rt.home, config, quick());
  EXPECT_EQ(without.ok() ? "" : without.error(),
            "The chain config failed the core check; nothing was saved.");
  ::unlink(rt.path("mihomo").c_str());
  // Unlike validate_nodes, a missing core gives the same message as a failed check.
  Outcome missing = validate_with_core(rt.home, config, quick());
  EXPECT_EQ(missing.ok() ? "" : missing.error(),
            "The chain config failed the core check; nothing was saved.");
  EXPECT_TRUE(leftovers(".chain-validate-").empty());
  // geoip.dat is compared with its content from before the checks, so none of them may change
  // installed rule data.
  EXPECT_EQ(qt::read_file(rt.path("geoip.dat")).value(), installed);
}

}  // namespace
}  // namespace qorvane
