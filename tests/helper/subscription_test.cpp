// subscription: the address check, the download through curl from a local
// server (link lists, Clash bodies, a 404, redirects, oversized and slow
// bodies), the printed lines, and the update transaction with the stand-in
// core and the service scripts: a core that starts, one that does not, and
// recoveries that cannot finish.
#include "helper/commands/subscription.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helper/runtime_home.h"
#include "model/node_store.h"
#include "model/subscription_body.h"
#include "support/base64.h"
#include "support/fake_core.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;
using Files = std::map<std::string, std::string>;

// 16 MiB (16 × 1024 × 1024), the size that appears in curl's --max-filesize argument and behind
// the 16 MB limit messages.
constexpr size_t kLimit = 16'777'216;

// Five links the parser reads, two it skips (tuic) and a comment.
std::string link_list() {
  // Eight links and a comment line. The two tuic links are skipped and reported, while the comment
  // is passed over without counting as skipped, which gives 5 parsed and 2 skipped.
  return "trojan://pw@127.0.0.1:2001#t1\n"
         "ss://" +
         qt::encode_base64("aes-128-gcm:x") +
         "@127.0.0.1:2002#s1\n"
         "tuic://u:p@127.0.0.1:2010#q1\n"
         "vless://9c1d2e3f-1111-4222-8333-944400000001@127.0.0.1:2003?encryption=none#v1\n"
         "# a comment\n"
         "vmess://" +
         qt::encode_base64(
             R"({"v":"2","ps":"m1","add":"127.0.0.1","port":"2004",)"
             R"("id":"9c1d2e3f-1111-4222-8333-944400000002","aid":"0","net":"tcp"})") +
         "\n"
         "tuic://u:p@127.0.0.1:2011#q2\n"
         "trojan://pw2@127.0.0.1:2005#t2\n";
}

// Three proxies, one of them direct; the mixed-port line is not a node, so parsing reports the 3
// nodes e, f and g.
const char kClash[] =
    "mixed-port: 7890\n"
    "proxies:\n"
    "  - {name: e, type: ss, server: 127.0.0.1, port: 3001, cipher: aes-128-gcm, password: x}\n"
    "  - {name: f, type: trojan, server: 127.0.0.1, port: 3002, password: y}\n"
    "  - {name: g, type: direct}\n";

// Node names in list order, for comparing parsed or loaded lists.
std::vector<std::string> names(const JsonArray& nodes) {
  std::vector<std::string> list;
  for (const JsonValue& node : nodes) list.push_back(node_name(node));
  return list;
}

JsonArray clash_nodes() {
  // value() assumes that kClash parses; these nodes are what the provider files are compared
  // against.
  return parse_subscription(kClash).value().nodes;
}

class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.env().set("QORVANE_LANG", "en");
    // Routes shared by the tests; a path with no route, such as /nothing-here, gets the server's
    // 404.
    server.on("/links", qt::ScriptedAnswer::text(link_list()));
    server.on("/clash", qt::ScriptedAnswer::text(kClash));
    server.on("/same", qt::ScriptedAnswer::text(qt::kSubscription));
    server.on("/redirect", qt::ScriptedAnswer::redirect("/clash"));
    server.on("/page", qt::ScriptedAnswer::text("<html><body>Sign in</body></html>"));
    server.on("/empty", qt::ScriptedAnswer::text(""));
    // Sent whole, with an announced size one byte over the limit.
    server.on("/huge", qt::ScriptedAnswer::bytes(kLimit + 1));
    // The same size sent chunked in 1 MiB pieces, so no size is announced and curl cannot refuse
    // the body up front.
    qt::ScriptedAnswer unannounced = qt::ScriptedAnswer::bytes(kLimit + 1);
    unannounced.chunked = true;
    unannounced.chunk_size = 1 << 20;
    server.on("/huge-chunked", unannounced);
    // kClash followed by '#' and padded with spaces to exactly kLimit bytes; the '#' turns the
    // padding into a comment, so the body still parses.
    qt::ScriptedAnswer exact = qt::ScriptedAnswer::text(std::string(kClash) + "#");
    exact.body.resize(kLimit, ' ');
    exact.chunked = true;
    server.on("/exact-chunked", exact);
    // Several 40-byte chunks 1.5 s apart take longer than the 2 s curl limit the /slow case uses.
    qt::ScriptedAnswer slow = qt::ScriptedAnswer::text(kClash);
    slow.chunked = true;
    slow.chunk_size = 40;
    slow.delay_between_chunks = std::chrono::milliseconds(1500);
    server.on("/slow", slow);
    server.start();
  }

  // Short limits: a slow body ends in seconds.
  static FetchOptions quick() {
    // curl's own limit is 2 s and the outer deadline 6 s, so curl's time limit fires first.
    FetchOptions options;
    options.max_time_seconds = 2;
    options.deadline_seconds = 6;
    return options;
  }

  // fetch_subscription in this process: its result and the lines it printed.
  std::pair<Result<FetchedNodes, std::string>, std::string> fetch(
      const std::string& url, const FetchOptions& options = quick()) {
    ::testing::internal::CaptureStdout();
    // Runs in this process with stdout captured, so the printed progress lines can be compared
    // exactly.
    auto result = fetch_subscription(rt.home, url, options);
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
  }

  // One action in this process with the given operations.
  std::pair<Outcome, std::string> act(const SubscriptionOps& ops, SubscriptionAction action,
                                      const std::optional<std::string>& url) {
    ::testing::internal::CaptureStdout();
    // The command runs in this process against ops that a test may replace, and its printed lines
    // are captured.
    Outcome outcome = subscription_command(ops, action, url);
    return {std::move(outcome), ::testing::internal::GetCapturedStdout()};
  }

  qt::ProgramResult helper(const std::vector<std::string>& words,
                           const qt::EnvChanges& extra = {}) {
    return rt.helper(words, "", extra);
  }

  // True while any entry named .sub-stage-… remains in the home; rfind at position 0 is a prefix
  // test. Every fetch, failed or not, must remove its staging folder.
  bool stage_left() const {
    for (const auto& entry : std::filesystem::directory_iterator(rt.home))
      if (entry.path().filename().string().rfind(".sub-stage-", 0) == 0) return true;
    return false;
  }

  // The runtime folder's core replaced by one whose next run (not a check) fails.
  void core_fails_to_start_once() {
    // The runtime core is replaced by a script. A run that is not a check (-t) deletes the marker
    // and exits 1 while the marker exists; every other run execs the bundled core.
    std::filesystem::remove(rt.path("mihomo"));
    qt::write_file(marker, "");
    qt::write_script(rt.home, "mihomo",
                     "if [ \"$1\" != -t ] && [ -e '" + marker + "' ]; then rm -f '" + marker +
                         "'; exit 1; fi\nexec '" + qt::bundle_file("MacOS/mihomo") + "' \"$@\"\n");
  }

  qt::RuntimeHome rt;
  qt::TestServer server;
  qt::TempDir scratch{"subscription-test"};
  // Its absence afterwards shows that the failing start was attempted.
  std::string marker = scratch.file("fail-next-start");
};

// Printed first by every fetch whose address passes the check.
const char kFetching[] = "→ Fetching subscription…\n";

TEST_F(SubscriptionTest, DownloadsAndTheirFailures) {
  // A template with a placeholder for curl's exit status, filled in by format_text.
  const std::string curl_failed =
      "Subscription download failed (curl {}). Check your network or the server certificate.";
  struct Case {
    std::string path;
    std::string lines;  // after the fetching line
    std::string error;  // empty: success
    qt::EnvChanges env = {};
    // curl's limit: room for 16 MiB on a loaded machine, except where it is the test.
    unsigned max_time_seconds = 30;
  } cases[] = {
      {"/links",
       "✓ Plain links: parsed 5 nodes\n! Skipped 2 unsupported or invalid links\n✓ Core node check "
       "passed\n",
       ""},
      {"/clash", "✓ Clash YAML: parsed 3 nodes\n✓ Core node check passed\n", ""},
      {"/redirect", "✓ Clash YAML: parsed 3 nodes\n✓ Core node check passed\n", ""},
      // Exactly at the limit, without an announced size.
      {"/exact-chunked", "✓ Clash YAML: parsed 3 nodes\n✓ Core node check passed\n", ""},
      {"/nothing-here", "", "The subscription server returned HTTP 404."},
      {"/page", "",
       "The response is not a valid Clash config or link subscription. Check whether the URL "
       "returns "
       "a web page or an error."},
      {"/empty", "", "The subscription is empty or over the 16 MB limit."},
      // Announced as too large: curl refuses it itself.
      {"/huge", "", format_text(curl_failed, {"63"})},
      // Not announced: the size of the file curl writes decides.
      {"/huge-chunked", "", "The subscription is empty or over the 16 MB limit."},
      // curl's own time limit.
      {"/slow", "", format_text(curl_failed, {"28"}), {}, 2},
      {"/clash",
       "✓ Clash YAML: parsed 3 nodes\n",
       "The node config failed the core check. Check the protocol, port or credentials.",
       {{"MIHOMO_STANDIN_CHECK_FAIL", "1"}}},
  };
  // Each case may set environment variables for its own run only; they are restored when env goes
  // out of scope.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    qt::EnvOverride env;
    env.apply(c.env);
    FetchOptions options = quick();
    options.max_time_seconds = c.max_time_seconds;
    // The outer deadline stays 4 s beyond curl's limit, so the /slow case ends on curl's own
    // timeout and not on the deadline.
    options.deadline_seconds = c.max_time_seconds + 4;
    auto [result, printed] = fetch(server.url(c.path), options);
    EXPECT_EQ(printed, kFetching + c.lines);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
    // No case, whether it succeeds or fails, leaves a staging folder behind.
    EXPECT_FALSE(stage_left());
  }
  auto [links, printed] = fetch(server.url("/links"));
  // The parsed order follows the link order, with the two tuic links left out.
  EXPECT_EQ(names(links->nodes), (std::vector<std::string>{"t1", "s1", "v1", "m1", "t2"}));
  // The text the core checked is the one the provider files get.
  EXPECT_EQ(links->text, node_list_proxies(links->nodes));
}

TEST_F(SubscriptionTest, DeadlineAndRunsThatGiveNoStatus) {
  FetchOptions patient = quick();
  patient.max_time_seconds = 30;
  // A 1 s deadline cuts the slow body off long before curl's 30 s, which gives the generic
  // timed-out message instead of a curl status.
  patient.deadline_seconds = 1;
  auto [late, printed] = fetch(server.url("/slow"), patient);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(),
            "Subscription download failed or timed out. Check your network and try again.");
  EXPECT_FALSE(stage_left());

  FetchOptions silent = quick();
  // A run that reports an exit but produced no HTTP code leaves the status unknown, and the
  // message says so.
  silent.run = [](const std::string&, const std::vector<std::string>&, unsigned,
                  const std::function<bool()>&) {
    RunOutcome run;
    run.exited = true;
    return run;
  };
  auto [unknown, out] = fetch(server.url("/clash"), silent);
  EXPECT_EQ(unknown.error(), "The subscription server returned HTTP unknown.");
  // The language override stays active for the remaining checks, so the messages that follow are
  // the Chinese ones.
  qt::EnvOverride zh{{"QORVANE_LANG", "zh"}};
  EXPECT_EQ(fetch(server.url("/clash"), silent).first.error(), "订阅服务器返回 HTTP 未知。");
  FetchOptions unstartable = quick();
  unstartable.run = [](const std::string&, const std::vector<std::string>&, unsigned,
                       const std::function<bool()>&) { return RunOutcome{}; };
  EXPECT_EQ(fetch(server.url("/clash"), unstartable).first.error(),
            "订阅下载失败或超时，请检查网络后重试。");
}

// A body without an announced size is cut off once the file passes the
// limit, not downloaded whole first.
TEST_F(SubscriptionTest, AnUnannouncedBodyIsCutOffAtTheLimit) {
  // Eight 4 MiB chunks, 32 MiB in all, 200 ms apart: twice the limit, and slow enough that the
  // file can be seen passing it.
  qt::ScriptedAnswer endless = qt::ScriptedAnswer::bytes(8 * (4 << 20));
  endless.chunked = true;
  endless.chunk_size = 4 << 20;
  endless.delay_between_chunks = std::chrono::milliseconds(200);
  server.on("/endless", endless);
  FetchOptions watched = quick();
  watched.max_time_seconds = 20;
  watched.deadline_seconds = 20;
  bool cancelled = false;
  // Wraps the real runner to record whether the stop callback cancelled it; cancelled shows that
  // the run was cut off, not completed and then rejected.
  watched.run = [&cancelled](const std::string& program, const std::vector<std::string>& arguments,
                             unsigned deadline, const std::function<bool()>& stop) {
    RunOutcome run = run_with_deadline(program, arguments, deadline, stop);
    cancelled = run.cancelled;
    return run;
  };
  auto [result, printed] = fetch(server.url("/endless"), watched);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The subscription is empty or over the 16 MB limit.");
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(stage_left());
}

TEST_F(SubscriptionTest, CurlArguments) {
  std::vector<std::string> seen;
  FetchOptions recording;
  recording.run = [&seen](const std::string& program, const std::vector<std::string>& arguments,
                          unsigned deadline, const std::function<bool()>& cancelled) {
    EXPECT_EQ(program, "/usr/bin/curl");
    // The default options give the run a 35 s deadline, above curl's own 30 s --max-time.
    EXPECT_EQ(deadline, 35u);
    seen = arguments;
    return run_with_deadline(program, arguments, deadline, cancelled);
  };
  ASSERT_TRUE(fetch(server.url("/clash"), recording).first.ok());
  // There are twenty arguments; the -o value at index 15 is a response file inside a fresh staging
  // folder under the home.
  ASSERT_EQ(seen.size(), 20u);
  std::string response = seen[15];
  EXPECT_EQ(response.rfind(rt.home + "/.sub-stage-", 0), 0u) << response;
  EXPECT_EQ(response.substr(response.size() - 9), "/response");
  EXPECT_EQ(seen, (std::vector<std::string>{"-sS",
                                            "-L",
                                            "--proto",
                                            "=http,https",
                                            "--proto-redir",
                                            "=http,https",
                                            "--connect-timeout",
                                            "8",
                                            "--max-time",
                                            "30",
                                            "--max-filesize",
                                            "16777216",
                                            "-A",
                                            "mihomo/1.19.32",
                                            "-o",
                                            response,
                                            "-w",
                                            "%{http_code}",
                                            "--globoff",
                                            server.url("/clash")}));
  // Index 5 is the --proto-redir value. An https address, with its scheme matched in any case, may
  // only be redirected to https; an http address may go to either.
  EXPECT_EQ(subscription_curl_arguments("HTTPS://example.com/s", "r")[5], "=https");
  EXPECT_EQ(subscription_curl_arguments("http://example.com/s", "r")[5], "=http,https");

  // Braces and brackets are part of the address, not a list of addresses.
  server.clear_requests();
  ASSERT_TRUE(fetch(server.url("/clash?a={x,y}&b=[1-3]")).first.ok());
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/clash?a={x,y}&b=[1-3]");
}

TEST_F(SubscriptionTest, HttpsIsNeverRedirectedToPlainHttp) {
  qt::TestCa ca;
  qt::TestServer secure{ca.leaf(qt::LeafKind::valid)};
  secure.start();
  secure.on("/to-http", qt::ScriptedAnswer::redirect(server.url("/clash")));
  secure.on("/to-https", qt::ScriptedAnswer::redirect(secure.url("/clash")));
  secure.on("/clash", qt::ScriptedAnswer::text(kClash));
  // curl trusts the test CA only through this variable, and only while this test runs.
  qt::EnvOverride trust{{"CURL_CA_BUNDLE", ca.write_pem(scratch.path())}};

  auto [refused, printed] = fetch(secure.url("/to-http"));
  ASSERT_FALSE(refused.ok());
  // The redirect to plain http is refused with curl status 1, and the plain server never sees a
  // request for /clash.
  EXPECT_EQ(refused.error(),
            "Subscription download failed (curl 1). Check your network or the server certificate.");
  EXPECT_TRUE(server.requests_for("/clash").empty());
  EXPECT_TRUE(fetch(secure.url("/to-https")).first.ok());
  // A plain address may still move to https.
  server.on("/up", qt::ScriptedAnswer::redirect(secure.url("/clash")));
  // The restriction runs one way only: an http address may move to https.
  EXPECT_TRUE(fetch(server.url("/up")).first.ok());
}

TEST_F(SubscriptionTest, AddressCheck) {
  struct Case {
    std::string url;
    bool valid;
  } cases[] = {
      {"http://example.com/s", true},
      {"HTTPS://example.com:8443/s?token=a", true},
      {"http://[::1]:8080/s", true},
      {"http://example.com/s ", false},
      {" http://example.com/s", false},
      {"http://example.com/a\u3000b", false},
      {"http://exa\tmple.com/", false},
      {"ftp://example.com/s", false},
      {"http://", false},
      {"http:///", false},
      {"http://:80/", false},
      {"http://example.com:0/s", false},
      {"http://example.com:000/s", false},
      {"http://example.com:65536/s", false},
      {"example.com/s", false},
      {"", false},
  };
  // The rejected cases are surrounding spaces, a tab or an ideographic space inside, schemes other
  // than http and https, a missing host, and the ports 0, 000 and anything over 65535.
  for (const Case& c : cases) EXPECT_EQ(is_valid_subscription_url(c.url), c.valid) << c.url;

  // Invalid addresses stop before any output or request: nothing is printed, nothing is sent and
  // no staging folder is made.
  server.clear_requests();
  for (const char* url : {"http://example.com/s ", "ftp://127.0.0.1/", "http://127.0.0.1:0/"}) {
    auto [refused, printed] = fetch(url);
    EXPECT_EQ(refused.error(), "Enter a valid http:// or https:// subscription URL.");
    EXPECT_EQ(printed, "");
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(stage_left());
}

TEST_F(SubscriptionTest, TestChangesNothing) {
  // A snapshot of the runtime folder; the test command must leave it identical, on success and on
  // failure alike.
  const Files before = rt.files();
  qt::ProgramResult r = helper({"subscription", "test", server.url("/links")});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out,
            std::string(kFetching) +
                "✓ Plain links: parsed 5 nodes\n! Skipped 2 unsupported or invalid links\n"
                "✓ Core node check passed\n"
                "✓ Subscription test passed; the URL, nodes and proxy state were not changed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "");

  qt::ProgramResult zh =
      helper({"subscription", "test", server.url("/clash")}, {{"QORVANE_LANG", "zh"}});
  EXPECT_EQ(zh.out,
            "→ 拉取订阅…\n✓ Clash YAML，解析出 3 个节点\n✓ 内核节点检查通过\n"
            "✓ 订阅测试通过；订阅地址、节点和代理状态均未修改\n");
  qt::ProgramResult missing = helper({"subscription", "test", server.url("/nothing")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, kFetching);
  // The failure line goes to stderr, after the fetching line on stdout.
  EXPECT_EQ(missing.err, "✗ The subscription server returned HTTP 404.\n");
  EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "");
}

TEST_F(SubscriptionTest, SavedAddress) {
  qt::ProgramResult none = helper({"subscription", "test"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "✗ No subscription URL set yet.\n");
  EXPECT_EQ(none.out, "");
  // The saved address is trimmed; one given on the command line is not.
  qt::write_file(rt.path(".sub-url"), "\t" + server.url("/clash").append("\n"));
  EXPECT_TRUE(helper({"subscription", "test"}).ok());
  // The same address given on the command line with a trailing space fails the address check.
  qt::ProgramResult spaced = helper({"subscription", "test", server.url("/clash") + " "});
  EXPECT_EQ(spaced.err, "✗ Enter a valid http:// or https:// subscription URL.\n");
}

TEST_F(SubscriptionTest, FetchWritesTheProviderFilesOnly) {
  // The custom node named e clashes with subscription node e and is not loaded; mine is appended
  // after the subscription nodes.
  qt::write_file(
      rt.path("custom-nodes.json"),
      R"({"added":[{"name":"e","type":"ss","server":"127.0.0.1","port":4001,"cipher":"aes-128-gcm","password":"p"},)"
      R"({"name":"mine","type":"ss","server":"127.0.0.1","port":4002,"cipher":"aes-128-gcm","password":"p"}],"edited":{}})");
  Files before = rt.files();
  qt::ProgramResult r = helper({"subscription", "fetch", server.url("/clash")});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(
      r.out,
      std::string(kFetching) +
          "✓ Clash YAML: parsed 3 nodes\n✓ Core node check passed\n"
          "! These custom nodes share a name with subscription nodes and were not loaded: e\n");
  Files after = rt.files();
  JsonArray downloaded = clash_nodes();
  // In the files snapshot, the text of a regular file carries a file: prefix.
  EXPECT_EQ(after["providers/subscription.yaml"], "file:" + node_list_proxies(downloaded));
  EXPECT_EQ(names(load_node_file(rt.path("providers/nodes.yaml")).value()),
            (std::vector<std::string>{"e", "f", "g", "mine"}));
  // Apart from the two provider files, fetch changes nothing: no saved address and no started
  // service.
  after.erase("providers/subscription.yaml");
  after.erase("providers/nodes.yaml");
  before.erase("providers/subscription.yaml");
  before.erase("providers/nodes.yaml");
  EXPECT_EQ(qt::RuntimeHome::differences(before, after), "") << "no .sub-url, no service";
  EXPECT_FALSE(core_is_running(rt.home));

  qt::ProgramResult zh =
      helper({"subscription", "fetch", server.url("/clash")}, {{"QORVANE_LANG", "zh"}});
  EXPECT_NE(zh.out.find("! 以下自定义节点与订阅节点重名，本次未加载：e\n"), std::string::npos)
      << zh.out;

  // A write that fails keeps what was written before it.
  std::filesystem::remove(rt.path("providers/subscription.yaml"));
  std::filesystem::remove(rt.path("providers/nodes.yaml"));
  // A folder where nodes.yaml must go makes that write fail, while subscription.yaml, written
  // before it, keeps its new text.
  std::filesystem::create_directory(rt.path("providers/nodes.yaml"));
  qt::ProgramResult blocked = helper({"subscription", "fetch", server.url("/clash")});
  EXPECT_EQ(blocked.err, "✗ Could not write the config file.\n");
  EXPECT_EQ(qt::read_file(rt.path("providers/subscription.yaml")), node_list_proxies(downloaded));
}

TEST_F(SubscriptionTest, FetchCarriesTheChainOver) {
  // Chain proxy from a to b, both of them names in the stock subscription.
  ASSERT_TRUE(helper({"chain", "enable", "--entry", "a", "--exit", "b"}).ok());
  server.on("/without-b", qt::ScriptedAnswer::text(
                              "proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1001, "
                              "cipher: aes-128-gcm, password: x}\n"));
  // Both still there: the chain is rebuilt from the new nodes.
  std::string moved = qt::kSubscription;
  // Changes the first 1002 in the stock subscription to 1777; with both chain nodes still present,
  // the config is rebuilt and shows the new port.
  moved.replace(moved.find("1002"), 4, "1777");
  server.on("/moved", qt::ScriptedAnswer::text(moved));
  ASSERT_TRUE(helper({"subscription", "fetch", server.url("/moved")}).ok());
  std::string config = qt::read_file(rt.path("config.yaml")).value();
  EXPECT_NE(config.find("port: 1777"), std::string::npos) << config;
  EXPECT_NE(qt::read_file(rt.path(".zomra-chain.json"))->find("\"enabled\":true"),
            std::string::npos);
  // The exit is gone: chain proxy goes off and keeps the names.
  ASSERT_TRUE(helper({"subscription", "fetch", server.url("/without-b")}).ok());
  // With b gone, the chain file is rewritten as disabled but keeps the same entry and exit names,
  // and the config drops every ZOMRA_CHAIN part.
  EXPECT_EQ(qt::read_file(rt.path(".zomra-chain.json")),
            R"({"enabled":false,"entry":"a","exit":"b"})");
  EXPECT_EQ(qt::read_file(rt.path("config.yaml")).value().find("ZOMRA_CHAIN"), std::string::npos);
}

TEST_F(SubscriptionTest, UpdateStartsTheServiceAndRefreshUsesTheSavedAddress) {
  qt::ProgramResult r = helper({"subscription", "update", server.url("/clash")});
  // The core log is added to the failure message to show why the service did not come up.
  ASSERT_EQ(r.exit_code, 0) << r.describe() << qt::read_file(rt.path("mihomo.log")).value_or("");
  EXPECT_EQ(r.out, std::string(kFetching) +
                       "✓ Clash YAML: parsed 3 nodes\n✓ Core node check passed\n"
                       "✓ Core loaded 3 nodes\n✓ Subscription saved; new nodes are active\n");
  EXPECT_EQ(qt::read_file(rt.path(".sub-url")), server.url("/clash"));
  EXPECT_EQ(qt::read_file(rt.path("providers/subscription.yaml")),
            node_list_proxies(clash_nodes()));
  EXPECT_TRUE(core_is_running(rt.home));
  EXPECT_EQ(rt.loaded_names(), (std::vector<std::string>{"e", "f", "g"}));
  // Kept to show that refresh restarts the core under a new pid.
  const pid_t first = rt.core_pid().value();

  // The server now answers with links; the service restarts with them.
  server.on("/clash", qt::ScriptedAnswer::text(link_list()));
  // refresh downloads again from the saved address, and the /clash route now serves the link list.
  qt::ProgramResult refreshed = rt.script("mihomoctl.sh", {"refresh"});
  ASSERT_EQ(refreshed.exit_code, 0) << refreshed.describe();
  EXPECT_EQ(rt.loaded_names(), (std::vector<std::string>{"t1", "s1", "v1", "m1", "t2"}));
  EXPECT_NE(rt.core_pid().value(), first);
  EXPECT_FALSE(stage_left());

  // save is update; sub takes a new address.
  ASSERT_TRUE(helper({"subscription", "save", server.url("/same")}).ok());
  // save behaves as update with the new address and loads the stock nodes a to d.
  EXPECT_EQ(rt.loaded_names(), (std::vector<std::string>{"a", "b", "c", "d"}));
  server.on("/clash", qt::ScriptedAnswer::text(kClash));
  // The script's sub action saves the new address, and the redirect leads to kClash again.
  ASSERT_TRUE(rt.script("mihomoctl.sh", {"sub", server.url("/redirect")}).ok());
  EXPECT_EQ(qt::read_file(rt.path(".sub-url")), server.url("/redirect"));
  EXPECT_EQ(rt.loaded_names(), (std::vector<std::string>{"e", "f", "g"}));
  // The script's test action leaves the saved address as it was.
  qt::ProgramResult tested = rt.script("mihomoctl.sh", {"test", server.url("/links")});
  EXPECT_TRUE(tested.ok()) << tested.describe();
  EXPECT_EQ(qt::read_file(rt.path(".sub-url")), server.url("/redirect"));
}

TEST_F(SubscriptionTest, AFailedStartPutsTheOldServiceBack) {
  // The service runs with the stock nodes a to d and an old saved address, and the snapshot
  // includes both.
  rt.start_core();
  qt::write_file(rt.path(".sub-url"), "http://old.example/s");
  const Files before = rt.files();
  // The new core's first real start fails; the marker is then gone, so restarting the old
  // configuration succeeds.
  core_fails_to_start_once();
  qt::ProgramResult r = helper({"subscription", "update", server.url("/clash")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.err,
      "✗ The subscription update did not take effect; the previous subscription and nodes were "
      "restored. Check the proxy config or port conflicts.\n");
  // The files are restored exactly, and the old service runs again with its old nodes.
  EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "");
  EXPECT_TRUE(core_is_running(rt.home));
  EXPECT_EQ(rt.loaded_names(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(SubscriptionTest, AFailedStartOfAStoppedServiceLeavesItStopped) {
  const Files before = rt.files();
  core_fails_to_start_once();
  qt::ProgramResult r =
      helper({"subscription", "update", server.url("/clash")}, {{"QORVANE_LANG", "zh"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "✗ 订阅更新未生效，已恢复原订阅与节点，请检查代理配置或端口占用。\n");
  EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "");
  // A service that was stopped before the update is still stopped after the roll-back.
  EXPECT_FALSE(core_is_running(rt.home));
  EXPECT_FALSE(qt::path_exists(marker)) << "the new service was tried";
}

// Operations that record the service actions and fail the chosen ones.
struct ScriptedService {
  // Every action in order, wait entries included. An action's index is calls.size() at the moment
  // of its call, so the positions in results count the wait entries too.
  std::vector<std::string> calls;
  std::vector<bool> results;  // per call, in order; missing entries succeed
  bool running = true;
  bool node_list_loads = true;
  // Runs before the action's result is chosen, so a test can alter files at that point of the
  // transaction.
  std::function<void(const std::string& action)> side_effect;

  SubscriptionOps ops(const std::string& home, JsonArray nodes) {
    SubscriptionOps ops = subscription_operations(home);
    // The fetch is replaced by one that returns the given nodes with their provider text, so no
    // download happens.
    ops.fetch_subscription = [nodes](const std::string&) -> Result<FetchedNodes, std::string> {
      return FetchedNodes{nodes, node_list_proxies(nodes)};
    };
    ops.core_is_running = [this] { return running; };
    ops.run_service_script = [this](const std::string& action,
                                    const runtime::WriterLock*) -> Outcome {
      size_t index = calls.size();
      calls.push_back(action);
      if (side_effect) side_effect(action);
      if (index < results.size() && !results[index]) return fail(std::string("script failed"));
      return {};
    };
    // Stands in for the wait until the core has loaded the nodes; with node_list_loads false it
    // fails, and the update then rolls back just as it does after a failed start.
    ops.wait_for_node_list = [this](const JsonArray&) -> Outcome {
      calls.push_back("wait");
      if (!node_list_loads) return fail(std::string("not loaded"));
      return {};
    };
    return ops;
  }
};

TEST_F(SubscriptionTest, RecoveryStepsAndTheirMessages) {
  const std::string url = "http://127.0.0.1:1/s";
  const std::string clean =
      "The subscription update did not take effect; the previous subscription and nodes were "
      "restored. Check the proxy config or port conflicts.";
  struct Case {
    const char* name;
    bool running;
    std::vector<bool> results;
    bool node_list_loads;
    std::vector<std::string> calls;
    std::string error;
  } cases[] = {
      {"stop fails", true, {false}, true, {"stop"}, clean},
      {"start fails", true, {true, false}, true, {"stop", "start", "stop", "start"}, clean},
      {"nodes not loaded", true, {}, false, {"stop", "start", "wait", "stop", "start"}, clean},
      {"stopped, start fails", false, {false}, true, {"start", "stop"}, clean},
      {"new service will not stop, old one will not start",
       true,
       {true, false, false, false},
       true,
       {"stop", "start", "stop", "start"},
       "Update failed and automatic recovery was incomplete: stopping the new service, restoring "
       "the previous service."},
      {"success", true, {}, true, {"stop", "start", "wait"}, ""},
  };
  const JsonArray nodes = clash_nodes();
  // With results {true, false}, the stop succeeds, the new start fails, and the recovery's stop
  // and start fall past the list and so succeed: stop, start, stop, start and the clean message.
  // With {true, false, false, false}, both recovery steps fail as well, and the message names each
  // of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Files before = rt.files();
    ScriptedService service;
    service.running = c.running;
    service.results = c.results;
    service.node_list_loads = c.node_list_loads;
    // A service that was not running (running false) is not stopped first, so its first call is
    // start.
    auto [outcome, printed] = act(service.ops(rt.home, nodes), SubscriptionAction::update, url);
    EXPECT_EQ(service.calls, c.calls);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.ok());
      EXPECT_EQ(printed, "✓ Subscription saved; new nodes are active\n");
      EXPECT_EQ(qt::read_file(rt.path(".sub-url")), url);
      // Success also saves the address.
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.error);
    // Every failure, even one whose recovery is incomplete, leaves the snapshot files as they
    // were.
    EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "");
  }

  qt::EnvOverride zh{{"QORVANE_LANG", "zh"}};
  ScriptedService both;
  both.results = {true, false, false, false};
  // The incomplete-recovery message in Chinese names the same two steps.
  EXPECT_EQ(act(both.ops(rt.home, nodes), SubscriptionAction::update, url).first.error(),
            "更新失败，自动恢复未完成：停止新服务、恢复原服务。");
}

TEST_F(SubscriptionTest, NodeListFileIsTheMergedListsText) {
  // The subscription nodes are e, f and g.
  const std::string mine =
      R"({"name":"mine","type":"ss","server":"127.0.0.1","port":4002,"cipher":"aes-128-gcm","password":"p"})";
  const std::string edited_f =
      R"({"name":"f2","type":"ss","server":"127.0.0.1","port":4003,"cipher":"aes-128-gcm","password":"p"})";
  struct Case {
    const char* name;
    const char* custom;  // custom-nodes.json, or none
  };
  const std::string added = R"({"added":[)" + mine + R"(],"edited":{}})";
  const std::string edit = R"({"added":[)" + mine + R"(],"edited":{"f":)" + edited_f + "}}";
  const std::string taken = R"({"added":[)" + mine + "," + mine + R"(],"edited":{}})";
  const Case cases[] = {
      {"no own nodes", nullptr},
      {"own nodes follow", added.c_str()},
      {"an edit in place", edit.c_str()},
      {"a name taken twice", taken.c_str()},
  };
  // For each custom file, nodes.yaml holds the text of the merged list and subscription.yaml only
  // the subscription nodes; a duplicated name and an edit in place are left to merge_node_lists to
  // resolve.
  const JsonArray nodes = clash_nodes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, so the no-own-nodes case runs without a file left by the previous case.
    std::filesystem::remove(rt.path("custom-nodes.json"));
    if (c.custom != nullptr) qt::write_file(rt.path("custom-nodes.json"), c.custom);
    ScriptedService service;
    ASSERT_TRUE(act(service.ops(rt.home, nodes), SubscriptionAction::fetch, "http://127.0.0.1:1/s")
                    .first.ok());
    auto custom = load_custom_nodes(rt.home);
    ASSERT_TRUE(custom.ok());
    EXPECT_EQ(qt::read_file(rt.path("providers/nodes.yaml")),
              node_list_proxies(merge_node_lists(nodes, *custom).nodes));
    EXPECT_EQ(qt::read_file(rt.path("providers/subscription.yaml")), node_list_proxies(nodes));
  }
}

TEST_F(SubscriptionTest, ARestoreThatFailsIsNamedAlone) {
  rt.env().set("QORVANE_LANG", "en");
  ScriptedService service;
  service.running = false;
  service.results = {false};
  // The failed start leaves a folder where the node file must go back.
  service.side_effect = [this](const std::string& action) {
    if (action != "start") return;
    std::filesystem::remove(rt.path("providers/nodes.yaml"));
    std::filesystem::create_directory(rt.path("providers/nodes.yaml"));
  };
  auto [outcome, printed] =
      act(service.ops(rt.home, clash_nodes()), SubscriptionAction::update, "http://127.0.0.1:1/s");
  ASSERT_FALSE(outcome.ok());
  // Only the restore step is named. The service was stopped before, so no restart is tried, and
  // the calls are just the failed start and its stop.
  EXPECT_EQ(outcome.error(),
            "Update failed and automatic recovery was incomplete: restoring config files.");
  EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(SubscriptionTest, AWriteThatFailsRestartsTheOldService) {
  const Files before = rt.files();
  ScriptedService service;
  // Once the service is down, a folder stands where the address must go.
  service.side_effect = [this](const std::string& action) {
    // After the stop, a folder at .sub-url makes writing the address fail, so the old service is
    // started again and no new start is attempted.
    if (action == "stop") std::filesystem::create_directory(rt.path(".sub-url"));
  };
  auto [outcome, printed] =
      act(service.ops(rt.home, clash_nodes()), SubscriptionAction::update, "http://127.0.0.1:1/s");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(service.calls, (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "");
}

// A file that exists but cannot be read would be lost by a roll-back that
// takes it for absent: the update stops before the service is touched.
TEST_F(SubscriptionTest, AFileThatCannotBeBackedUpStopsTheUpdateFirst) {
  // A folder with content at .sub-url exists but cannot be read as a file.
  std::filesystem::create_directories(rt.path(".sub-url/inside"));
  const Files before = rt.files();
  ScriptedService service;
  auto [outcome, printed] =
      act(service.ops(rt.home, clash_nodes()), SubscriptionAction::update, "http://127.0.0.1:1/s");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "Could not write the config file.");
  // The backup fails before any service action runs.
  EXPECT_TRUE(service.calls.empty());
  EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "");
}

}  // namespace
}  // namespace qorvane
