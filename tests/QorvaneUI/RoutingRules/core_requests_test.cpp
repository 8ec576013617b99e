/*
 * Tests the routing config's round trip with the proxy core. It covers masking and trimming of
 * check output, running a fake core script from a temporary home folder to check a config,
 * comparing the rules and mode the core reports with a parsed routing document, and HTTP requests
 * to the controller on its fixed port. The controller tests point every proxy environment variable
 * at a second server and then assert it got no requests. Messages are checked in both UI languages
 * through UseLanguage scopes.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "QorvaneUI/RoutingRules/CoreRequests.h"
#include "QorvaneUI/ui_language.h"
#include "base/json.h"
#include "support/fake_core.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoreOptions;
using testing::Lang;
using testing::RawServer;
using testing::ScriptedAnswer;
using testing::TempDir;
using testing::TestServer;
using testing::UseLanguage;

// 汉字 and an ideographic comma: three bytes each, one character each.
std::string cjk(size_t characters) {
  // The two characters alternate, and each is three UTF-8 bytes, so n characters take 3n bytes.
  std::string out;
  for (size_t i = 0; i < characters; ++i) out += i % 2 ? "字" : "汉";
  return out;
}

size_t characters(const std::string& text) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each code point counts
  // once; "汉字" is 6 bytes and counts 2.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(CheckOutput, MasksSecretAndAddressesThenKeepsTheTail) {
  UseLanguage english(Lang::en);
  // The secret is masked wherever it stands alone. Bare and quoted http(s) URLs become [url], so a
  // secret inside a URL goes with it.
  EXPECT_EQ(sanitizeCheckOutput(
                "secret: s3 at https://example.com/a?x=s3 'http://example.com/q' done", "s3"),
            "secret: [secret] at [url] '[url]' done");
  // With an empty secret, the __API_SECRET__ placeholder is still masked.
  EXPECT_EQ(sanitizeCheckOutput("secret: __API_SECRET__\n", ""), "secret: [secret]\n");
  // Only http and https addresses are masked.
  EXPECT_EQ(sanitizeCheckOutput("ftp://example.com stays", "zz"), "ftp://example.com stays");
  {
    UseLanguage chinese(Lang::zh);
    // In Chinese the mask words are translated, and the URL ends before the double quote, which
    // stays.
    EXPECT_EQ(sanitizeCheckOutput("密钥 s3 地址 http://example.com\"后", "s3"),
              "密钥 [密钥] 地址 [地址]\"后");
  }
  // 2,000 characters of CJK output: the last 700 characters, none cut in half.
  std::string output = "head https://example.com/" + cjk(10) + " " + cjk(2000);
  std::string shown = sanitizeCheckOutput(output, "s3");
  EXPECT_EQ(characters(shown), 700u);
  EXPECT_EQ(shown, cjk(2000).substr(2000 * 3 - 700 * 3));
  EXPECT_EQ(sanitizeCheckOutput("short", "s3"), "short");
}

// A runtime folder with a fake core in it.
class CoreCheck : public ::testing::Test {
 protected:
  // The fake cores are bash scripts: a locale the machine lacks would add
  // bash's warning to their output.
  CoreCheck() { env.set("LC_ALL", "C.UTF-8"); }

  // Only home is set, and the core is looked up in that folder.
  CoreOptions options() const {
    CoreOptions o;
    o.home = home.path();
    return o;
  }
  // Writes a minimal rules file into home and returns its path.
  std::string config() const { return home.write(".zomra-validate-X.yaml", "rules: []\n"); }

  testing::EnvOverride env;
  TempDir home;
};

TEST_F(CoreCheck, NotInstalled) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    // A missing core gives a localised error, and the check does not run.
    auto missing = checkConfigWithCore(config(), options());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              lang == Lang::en
                  ? "The mihomo core isn't installed, so the routing config can't be checked."
                  : "尚未安装 mihomo 内核，无法检查分流配置。");
  }
  // Mode 0644 has no execute bit, so this file counts the same as a missing core.
  home.write("mihomo", "#!/bin/sh\nexit 0\n", 0644);  // not executable
  EXPECT_FALSE(checkConfigWithCore(config(), options()).ok());
}

TEST_F(CoreCheck, PassesArgumentsAndSucceedsOnZero) {
  FakeCoreOptions core;
  core.args_log = home.file("calls");
  testing::write_fake_core(home.path(), core);
  std::string file = config();
  auto checked = checkConfigWithCore(file, options());
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  // The fake core logs its arguments. The call passes exactly five: the home folder after -d and
  // the config path after -f.
  EXPECT_EQ(testing::read_fake_core_calls(home.file("calls")),
            (std::vector<std::vector<std::string>>{{"-t", "-d", home.path(), "-f", file}}));
}

TEST_F(CoreCheck, FailureShowsTheMaskedTail) {
  // The secret comes from .api-secret in home; its trailing newline is trimmed, since the masked
  // text below matches s3cret.
  home.write(".api-secret", "s3cret\n");
  FakeCoreOptions core;
  core.stdout_text = "level=error msg=\"rules[3] [DOMAIN,x,NOPE] error: proxy [NOPE] not found\"\n";
  core.stderr_text = "controller secret s3cret, see https://example.com/docs\n";
  core.exit_code = 1;
  testing::write_fake_core(home.path(), core);
  UseLanguage english(Lang::en);
  auto checked = checkConfigWithCore(config(), options());
  ASSERT_FALSE(checked.ok());
  // After the fixed first line, stdout follows unchanged because it has no secret or URL, and then
  // the masked stderr.
  EXPECT_EQ(checked.error().message, "Config check failed; nothing was saved.\n" +
                                         core.stdout_text +
                                         "controller secret [secret], see [url]\n");

  // A core that exits with 1 and prints nothing leaves only the first line.
  testing::write_exiting_core(home.path(), 1);
  auto silent = checkConfigWithCore(config(), options());
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message, "Config check failed; nothing was saved.\n");
}

TEST_F(CoreCheck, TimeOutShowsNoOutput) {
  FakeCoreOptions core;
  core.stdout_text = "partial output";
  core.sleep_seconds = 20;
  testing::write_fake_core(home.path(), core);
  CoreOptions o = options();
  // A 0.3 s limit against a 20 s sleep; the partial stdout is not shown in the time-out message.
  o.checkLimitSeconds = 0.3;
  UseLanguage chinese(Lang::zh);
  auto checked = checkConfigWithCore(config(), o);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message, "配置检查超时，本次未保存。");
}

// Rules of a document, the core's answer, and what the check says.
struct VerifyCase {
  std::string name;
  std::vector<std::string> rules;  // the applied file's rules, the fallback last
  std::string answer;              // GET /rules
  std::string expected;            // "" for success, else a message key
};

// Builds {"rules":[...]} with type always "X", so only payload and proxy differ between cases.
std::string rulesJson(const std::vector<std::pair<std::string, std::string>>& rows) {
  JsonValue rules = JsonValue::array();
  for (const auto& [proxy, payload] : rows) {
    JsonValue r = JsonValue::object();
    r.set("type", json_string("X"));
    r.set("payload", json_string(payload));
    r.set("proxy", json_string(proxy));
    rules.push_back(r);
  }
  JsonValue body = JsonValue::object();
  body.set("rules", rules);
  return to_json_text(body);
}

// Keys match VerifyCase::expected; the texts are the English messages.
const std::map<std::string, std::string> kVerifyMessages = {
    {"mismatch", "The rules reported by the core don't match what was saved."},
    {"policy", "The policy in the core wasn't updated."},
    {"target", "The match target in the core wasn't updated."},
    {"mode", "The proxy mode wasn't updated."},
};

TEST(CoreVerification, RulesTable) {
  // From these cases: a different count, a last entry that differs, or an answer that is not an
  // object with a rules array of objects gives mismatch. Policies are compared case-sensitively.
  // Domain and geo payloads are compared after trimming, lower-casing and IDNA conversion.
  // IP-CIDR6 and DOMAIN-KEYWORD rules, and rules with an empty payload, are not compared.
  const VerifyCase cases[] = {
      {"all agree",
       {"DOMAIN-SUFFIX,example.com,DIRECT", "GEOIP,CN,DIRECT,no-resolve", "MATCH,PROXY"},
       rulesJson({{"DIRECT", "example.com"}, {"DIRECT", "anything"}, {"PROXY", ""}}),
       ""},
      {"one element more",
       {"DOMAIN,example.com,DIRECT", "MATCH,PROXY"},
       rulesJson({{"DIRECT", "example.com"}, {"DIRECT", "x"}, {"PROXY", ""}}),
       "mismatch"},
      {"last policy differs",
       {"DOMAIN,example.com,DIRECT", "MATCH,PROXY"},
       rulesJson({{"DIRECT", "example.com"}, {"DIRECT", ""}}),
       "mismatch"},
      {"empty last element", {"MATCH,PROXY"}, R"({"rules":[{}]})", "mismatch"},
      {"empty list", {"MATCH,PROXY"}, R"({"rules":[]})", "mismatch"},
      {"not objects", {"MATCH,PROXY"}, R"({"rules":["PROXY"]})", "mismatch"},
      {"no rules key", {"MATCH,PROXY"}, R"({"rule":[{"proxy":"PROXY"}]})", "mismatch"},
      {"not an object", {"MATCH,PROXY"}, R"([{"proxy":"PROXY"}])", "mismatch"},
      {"policy differs",
       {"DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,PROXY"},
       rulesJson({{"PROXY", "example.com"}, {"PROXY", ""}}),
       "policy"},
      {"policy case differs",
       {"GEOIP,CN,DIRECT", "MATCH,PROXY"},
       rulesJson({{"direct", "cn"}, {"PROXY", ""}}),
       "policy"},
      {"target differs",
       {"DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,PROXY"},
       rulesJson({{"DIRECT", "example.org"}, {"PROXY", ""}}),
       "target"},
      {"payload missing",
       {"GEOSITE,cn,DIRECT", "MATCH,PROXY"},
       R"({"rules":[{"proxy":"DIRECT"},{"proxy":"PROXY"}]})",
       "target"},
      {"other kinds are not compared",
       {"IP-CIDR6,2001:db8::/32,REJECT", "DOMAIN-KEYWORD,ads,REJECT", "MATCH,PROXY"},
       rulesJson({{"DIRECT", "x"}, {"DIRECT", "y"}, {"PROXY", ""}}),
       ""},
      {"two non-empty pieces are skipped",
       {"DOMAIN,,DIRECT", "MATCH,PROXY"},
       rulesJson({{"REJECT", "x"}, {"PROXY", ""}}),
       ""},
      // As the core reads rules: trimmed pieces, payloads in lower case and IDNA form.
      {"capitalised suffix",
       {"DOMAIN-SUFFIX,Example.com,DIRECT", "MATCH,PROXY"},
       rulesJson({{"DIRECT", "example.com"}, {"PROXY", ""}}),
       ""},
      {"spaces around pieces",
       {"GEOIP, CN, DIRECT", "DOMAIN, www.example.com ,PROXY", "MATCH, PROXY"},
       rulesJson({{"DIRECT", "cn"}, {"PROXY", "www.example.com"}, {"PROXY", ""}}),
       ""},
      {"international domain",
       {"DOMAIN,Bücher.example,DIRECT", "MATCH,PROXY"},
       rulesJson({{"DIRECT", "xn--bcher-kva.example"}, {"PROXY", ""}}),
       ""},
      {"geosite code case",
       {"GEOSITE,CN,DIRECT", "MATCH,PROXY"},
       rulesJson({{"DIRECT", "cn"}, {"PROXY", ""}}),
       ""},
      {"normalised but different",
       {"DOMAIN,Bücher.example,DIRECT", "MATCH,PROXY"},
       rulesJson({{"DIRECT", "xn--bcher-kva.example.org"}, {"PROXY", ""}}),
       "target"},
  };
  UseLanguage english(Lang::en);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "rules:\n";
    // Each rule is single-quoted so its commas and spaces reach the parser intact.
    for (const auto& rule : c.rules) text += "  - '" + rule + "'\n";
    auto document = parseRoutingDocument(text);
    ASSERT_TRUE(document.ok()) << document.error().message;
    // The document and its parsed state are both passed, and the answer is the raw body of GET
    // /rules.
    auto verified = verifyCoreRules(*document, document->state, c.answer);
    if (c.expected.empty()) {
      EXPECT_TRUE(verified.ok()) << verified.error().message;
    } else {
      ASSERT_FALSE(verified.ok());
      EXPECT_EQ(verified.error().message, kVerifyMessages.at(c.expected));
    }
  }
  auto document = parseRoutingDocument("rules:\n  - MATCH,PROXY\n");
  // An unreadable answer fails with a prefixed message; rfind(prefix, 0) == 0 checks only the
  // prefix.
  auto broken = verifyCoreRules(*document, document->state, "{");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message.rfind("The core's answer could not be read: ", 0), 0u);
}

TEST(CoreVerification, ModeIsComparedExactly) {
  auto document = parseRoutingDocument("mode: rule\nrules:\n  - MATCH,PROXY\n");
  ASSERT_TRUE(document.ok());
  // Fields other than mode are ignored.
  EXPECT_TRUE(verifyCoreMode(*document, R"({"mode":"rule","port":0})").ok());
  UseLanguage chinese(Lang::zh);
  // Another case, a number, a missing key and another mode all give the same message.
  for (const char* answer :
       {R"({"mode":"Rule"})", R"({"mode":1})", R"({})", R"({"mode":"global"})"}) {
    auto verified = verifyCoreMode(*document, answer);
    ASSERT_FALSE(verified.ok()) << answer;
    EXPECT_EQ(verified.error().message, "代理的运行模式未更新。");
  }
}

// The controller on its fixed port, the runtime folder's secret, and a proxy
// named by the environment that must see nothing.
class ControllerFixedPorts : public ::testing::Test {
 protected:
  // Going by the test below: passing requestTimeout makes the core unreachable, and passing
  // requestWait makes it time out.
  CoreOptions options() const {
    CoreOptions o;
    o.home = home.path();
    o.requestTimeout = 2s;
    o.requestWait = 3s;
    return o;
  }
  void nameAProxy() {
    // Any request that went through the proxy would get this answer and bump its request count.
    proxy.otherwise(
        [](const testing::RecordedRequest&) { return ScriptedAnswer::text("from the proxy"); });
    proxy.start();
    // Every common spelling is set, and NO_PROXY is cleared so no host is exempt.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      env.set(name, proxy.url());
    env.set("NO_PROXY", "");
  }

  TempDir home;
  TestServer proxy;
  testing::EnvOverride env;
};

TEST_F(ControllerFixedPorts, RequestAnswersAndFailures) {
  QORVANE_FIXED_PORTS_TEST();
  nameAProxy();
  TestServer controller;
  controller.on("/configs", ScriptedAnswer::text("", 204));
  controller.on("/rules", ScriptedAnswer::json(R"({"rules":[]})"));
  controller.on("/choice", ScriptedAnswer::text("pick one", 300));
  // A 100000-byte body cut off after 10 bytes.
  ScriptedAnswer dropped = ScriptedAnswer::bytes(100000);
  dropped.close_after_bytes = 10;
  controller.on("/dropped", dropped);
  ScriptedAnswer silent = ScriptedAnswer::text("late");
  // 4 s is longer than both default limits, so each test narrows one limit to choose which failure
  // it sees.
  silent.delay_before_headers = 4s;
  controller.on("/silent", silent);
  controller.start_on(testing::kControllerPort);
  UseLanguage english(Lang::en);

  // The bearer goes only with a secret; the body is the JSON object.
  JsonValue body = JsonValue::object();
  body.set("path", json_string("/x/.run-config.yaml"));
  // There is no .api-secret yet, so no Authorization header is sent.
  auto put = coreRequest("PUT", "/configs?force=true", body, options());
  ASSERT_TRUE(put.ok()) << put.error().message;
  EXPECT_EQ(*put, "");
  // The secret is written with spaces and a newline, and the header below shows it trimmed.
  home.write(".api-secret", " s3cret \n");
  auto get = coreRequest("GET", "/rules", std::nullopt, options());
  ASSERT_TRUE(get.ok()) << get.error().message;
  EXPECT_EQ(*get, R"({"rules":[]})");
  auto seen = controller.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/configs?force=true");
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"path":"/x/.run-config.yaml"})");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer s3cret");
  EXPECT_TRUE(seen[1].body.empty());

  // 204 and 200 succeed, but 300 is reported as a rejection with its code.
  auto choice = coreRequest("GET", "/choice", std::nullopt, options());
  ASSERT_FALSE(choice.ok());
  EXPECT_EQ(choice.error().message, "The core rejected the routing settings (HTTP 300).");
  auto cut = coreRequest("GET", "/dropped", std::nullopt, options());
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message.rfind("Could not reach the proxy core: ", 0), 0u)
      << cut.error().message;

  // Silence: past the request time-out the core is unreachable, past the wait it timed out.
  CoreOptions idle = options();
  // Only the request time-out is shortened, so it fires first and reads as unreachable.
  idle.requestTimeout = 300ms;
  auto stalled = coreRequest("GET", "/silent", std::nullopt, idle);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().message.rfind("Could not reach the proxy core: ", 0), 0u)
      << stalled.error().message;
  CoreOptions wait = options();
  // Only the wait is shortened, so it fires first and gives the time-out message.
  wait.requestWait = 300ms;
  {
    UseLanguage chinese(Lang::zh);
    auto late = coreRequest("GET", "/silent", std::nullopt, wait);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message, "内核响应超时，请稍后重试。");
  }
  controller.stop();
  // None of the requests above reached the proxy.
  EXPECT_EQ(proxy.request_count(), 0u);

  {
    // An informational status and a close is the answer's status.
    RawServer informational("HTTP/1.1 199 Odd\r\n\r\n", testing::kControllerPort);
    UseLanguage chinese(Lang::zh);
    auto odd = coreRequest("GET", "/configs", std::nullopt, options());
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error().message, "内核未接受分流设置（HTTP 199）。");
  }
  {
    // A reply that is not HTTP reads as unreachable.
    RawServer garbage("not http at all\r\n\r\n", testing::kControllerPort);
    auto strange = coreRequest("GET", "/configs", std::nullopt, options());
    ASSERT_FALSE(strange.ok());
    EXPECT_EQ(strange.error().message.rfind("Could not reach the proxy core: ", 0), 0u);
  }
  // Both raw servers are gone, so nothing listens on the port.
  auto nobody = coreRequest("GET", "/configs", std::nullopt, options());
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().message.rfind("Could not reach the proxy core: ", 0), 0u);
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST_F(ControllerFixedPorts, ApplyPutsThePathThenReadsRulesAndMode) {
  QORVANE_FIXED_PORTS_TEST();
  std::mutex lock;
  std::string mode = "Rule";
  int putStatus = 204;
  TestServer controller;
  // Guarded by the mutex because the server answers on its own thread while the test changes mode
  // and putStatus.
  controller.on("/configs", [&](const testing::RecordedRequest& r) {
    std::lock_guard guard(lock);
    if (r.method == "PUT") return ScriptedAnswer::text("", putStatus);
    return ScriptedAnswer::json(R"({"mode":")" + mode + R"("})");
  });
  controller.on("/rules",
                ScriptedAnswer::json(rulesJson({{"DIRECT", "example.com"}, {"PROXY", ""}})));
  controller.start_on(testing::kControllerPort);
  std::string file =
      home.write(".run-config.yaml",
                 "mode: rule\nrules:\n  - DOMAIN-SUFFIX,example.com,DIRECT\n  - MATCH,PROXY\n");
  // The expected state is parsed from the same file that is applied.
  auto state = parseRoutingDocument(*home.read(".run-config.yaml"))->state;
  UseLanguage english(Lang::en);

  // A core that reports its mode capitalised fails the check.
  auto capitalised = applyConfigToCore(file, state, options());
  ASSERT_FALSE(capitalised.ok());
  EXPECT_EQ(capitalised.error().message, "The proxy mode wasn't updated.");
  auto seen = controller.requests();
  // The order is PUT, then GET /rules, then GET /configs, so the rules are checked before the
  // mode.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "PUT /configs?force=true");
  EXPECT_EQ(*parse_json(seen[0].body)->get_string("path"), file);
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "GET /rules");
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "GET /configs");

  {
    std::lock_guard guard(lock);
    mode = "rule";
  }
  auto applied = applyConfigToCore(file, state, options());
  EXPECT_TRUE(applied.ok()) << applied.error().message;

  // A refused load reads nothing back.
  controller.clear_requests();
  {
    std::lock_guard guard(lock);
    putStatus = 400;
  }
  auto refused = applyConfigToCore(file, state, options());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "The core rejected the routing settings (HTTP 400).");
  // Only the PUT was sent; after a refusal nothing is read back.
  EXPECT_EQ(controller.request_count(), 1u);

  // An applied file that does not parse stops before any request.
  controller.clear_requests();
  // The file does not parse as a routing document, so the apply stops before any request.
  std::string broken = home.write("broken.yaml", "rules: [x]\n");
  EXPECT_FALSE(applyConfigToCore(broken, state, options()).ok());
  EXPECT_EQ(controller.request_count(), 0u);
}

}  // namespace
}  // namespace qorvane::ui
