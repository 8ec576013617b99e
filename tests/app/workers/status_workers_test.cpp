// The workers that feed the menu (status poll, traffic sample, node choice,
// verification, core version) over a scripted outside world, and what their
// handlers make of the records.
#include "app/status_workers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

#include "QorvaneUI/ui_language.h"
#include "scripted_env.h"
#include "support/temp_dir.h"

namespace qorvane::app {
namespace {

using namespace std::chrono_literals;
using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;
using scripted::http_answer;
using scripted::ScriptedEnv;

// Must equal the exit_ip_url set by ScriptedEnv, because scripted HTTP answers match by URL.
constexpr char kExitUrl[] = "http://exit.test/line/?fields=query,country";

// Parses a literal or fails the current test. On failure it returns a default JsonValue, so the
// test body keeps running.
JsonValue json(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : JsonValue();
}

// With the core stopped, the poll reads only the system-proxy probe. The report lists no names,
// exit IP or nodes, has delay 0 and running false, and shows the probe's true.
TEST(StatusPollWorker, StoppedCoreAsksNoController) {
  ScriptedEnv scripted;
  scripted.system_proxy->enabled = true;
  StatusReport report = status_poll_worker(scripted.env);
  EXPECT_EQ(report, (StatusReport{{}, std::nullopt, std::nullopt, std::nullopt, 0, false, true}));
  EXPECT_TRUE(scripted.controller_calls().empty());
  EXPECT_TRUE(scripted.http_calls().empty());
}

// The poll asks for the group, then the node in use by its escaped name, then the provider list,
// each with 5 s, and it fetches the exit IP once.
TEST(StatusPollWorker, RunningCoreInItsOrder) {
  ScriptedEnv scripted;
  scripted.running->store(true);
  // The leading spaces are trimmed and the two lines are joined with " / ".
  scripted.http(kExitUrl, http_answer(200, "  203.0.113.7\nJapan\n"));
  // The group's own history has delay 0. Since fixed is empty, the node in use is asked, and the
  // delay 123 comes from its last history entry.
  scripted.controller("/proxies/PROXY",
                      json(R"({"now":"Hong Kong 01","fixed":"","history":[{"delay":0}]})"));
  scripted.controller("/proxies/Hong%20Kong%2001",
                      json(R"({"history":[{"delay":99},{"delay":123}]})"));
  // Only object entries with a string name are kept, so 7, the nameless entry and the numeric name
  // are dropped, leaving A and B.
  scripted.controller(
      "/providers/proxies/nodes",
      json(R"({"proxies":[{"name":"A"},7,{"type":"ss"},{"name":2},{"name":"B"}]})"));
  StatusReport report = status_poll_worker(scripted.env);
  EXPECT_EQ(
      report,
      (StatusReport{
          {"A", "B"}, "203.0.113.7 / Japan", "Hong Kong 01", std::nullopt, 123, true, false}));
  std::vector<std::pair<std::string, unsigned>> calls{
      {"/proxies/PROXY", 5}, {"/proxies/Hong%20Kong%2001", 5}, {"/providers/proxies/nodes", 5}};
  EXPECT_EQ(scripted.controller_calls(), calls);
  auto http = scripted.http_calls();
  ASSERT_EQ(http.size(), 1u);
  // Through the core's own mixed port, so the exit of the node in use shows.
  EXPECT_EQ(http[0].proxy, "http://127.0.0.1:7890");
  EXPECT_EQ(http[0].timeout, 12u);
  EXPECT_EQ(http[0].request.method, "GET");
}

// In each case only the group is scripted, so the exit IP and the provider list come back empty in
// every case.
TEST(StatusPollWorker, FailuresDegradeToAbsentValues) {
  // From the cases: no group answer gives no node and no node request. A group without "now"
  // reports "-" and asks no node. A non-empty fixed is reported, and the group's own delay is used
  // without a node request. A failed node request leaves delay 0, and the UTF-8 name is escaped,
  // "-" included.
  const struct {
    const char* what;
    std::optional<JsonValue> group;
    std::optional<std::string> now;
    std::optional<std::string> fixed;
    int64_t delay;
    std::vector<std::string> calls;
  } cases[] = {
      {"no answer from the group",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       0,
       {"/proxies/PROXY", "/providers/proxies/nodes"}},
      {"no now: no node request",
       json(R"({"history":[]})"),
       "-",
       std::nullopt,
       0,
       {"/proxies/PROXY", "/providers/proxies/nodes"}},
      {"pinned with its own delay",
       json(R"({"now":"B","fixed":"A","history":[{"delay":40}]})"),
       "B",
       "A",
       40,
       {"/proxies/PROXY", "/providers/proxies/nodes"}},
      {"node request fails: delay 0",
       json(R"({"now":"节点-1"})"),
       "节点-1",
       std::nullopt,
       0,
       {"/proxies/PROXY", "/proxies/%E8%8A%82%E7%82%B9%2D1", "/providers/proxies/nodes"}},
  };
  for (const auto& c : cases) {
    ScriptedEnv scripted;
    scripted.running->store(true);
    scripted.controller("/proxies/PROXY", c.group);
    StatusReport report = status_poll_worker(scripted.env);
    EXPECT_EQ(report.now_node, c.now) << c.what;
    EXPECT_EQ(report.fixed_node, c.fixed) << c.what;
    EXPECT_EQ(report.delay_ms, c.delay) << c.what;
    EXPECT_FALSE(report.exit_ip.has_value()) << c.what;
    EXPECT_TRUE(report.provider_names.empty()) << c.what;
    std::vector<std::string> paths;
    for (const auto& [path, limit] : scripted.controller_calls()) paths.push_back(path);
    EXPECT_EQ(paths, c.calls) << c.what;
  }
}

// From these cases, exit_ip_text trims spaces and CR from each line, drops blank lines and joins
// the rest with " / ". Blank input gives an empty string.
TEST(StatusPollWorker, ExitIpTextAndDelayReading) {
  const std::pair<std::string, std::string> texts[] = {
      {"203.0.113.7\nJapan\n", "203.0.113.7 / Japan"},
      {"\r\n 198.51.100.1\r\nGermany\r\n", "198.51.100.1 / Germany"},
      {"fail\ninvalid query", "fail / invalid query"},
      {"   ", ""},
  };
  for (const auto& [body, shown] : texts) EXPECT_EQ(exit_ip_text(body), shown) << body;

  // Only a 2xx answer with some text is an exit IP; an error answer (the
  // core's empty 502 when the node cannot reach the service), a blank body or
  // one that is no text is a failed lookup.
  const std::tuple<long, const char*, std::optional<std::string>> answers[] = {
      {200, "203.0.113.7\nJapan\n", "203.0.113.7 / Japan"},
      {299, "198.51.100.1", "198.51.100.1"},
      {502, "", std::nullopt},
      {429, "quota exceeded\n", std::nullopt},
      {199, "203.0.113.7", std::nullopt},
      {300, "203.0.113.7", std::nullopt},
      {200, "", std::nullopt},
      {200, " \r\n\t\n", std::nullopt},
      {204, "", std::nullopt},
      {200, "\xff\xfe", std::nullopt},
  };
  // One env serves every answer; http() replaces the URL's answer before each poll. The statuses
  // 199 and 300 sit just outside the accepted range, and 200 and 299 just inside it.
  ScriptedEnv scripted;
  scripted.running->store(true);
  for (const auto& [status, body, shown] : answers) {
    scripted.http(kExitUrl, http_answer(status, body));
    EXPECT_EQ(status_poll_worker(scripted.env).exit_ip, shown) << status << " " << body;
  }

  // Only the last entry's delay counts, and only as a whole int64: 77 from the last of two, and -3
  // kept negative. The result is 0 when that delay is fractional or one above the int64 maximum,
  // when the last entry is not an object, when the list is empty, when history is not an array, or
  // when history is absent.
  const std::pair<const char*, int64_t> delays[] = {
      {R"({"history":[{"delay":5},{"delay":77}]})", 77},
      {R"({"history":[{"delay":77},{"delay":1.5}]})", 0},
      {R"({"history":[{"delay":9223372036854775808}]})", 0},
      {R"({"history":[{"delay":-3}]})", -3},
      {R"({"history":[{"delay":5},"x"]})", 0},
      {R"({"history":[]})", 0},
      {R"({"history":{"delay":5}})", 0},
      {R"({})", 0},
  };
  for (const auto& [text, delay] : delays) EXPECT_EQ(last_history_delay(json(text)), delay) << text;

  // From these examples, every byte other than letters and digits is percent-encoded in upper-case
  // hex, including - . _ ~ and /. UTF-8 text is encoded byte by byte.
  EXPECT_EQ(escape_node_name("Hong Kong 01"), "Hong%20Kong%2001");
  EXPECT_EQ(escape_node_name("a-b.c_d~e/f"), "a%2Db%2Ec%5Fd%7Ee%2Ff");
  EXPECT_EQ(escape_node_name("日"), "%E6%97%A5");
}

// A running report with two provider names and the system proxy on; only the node fields, delay
// and exit IP vary.
StatusReport running_report(std::optional<std::string> now, std::optional<std::string> fixed,
                            int64_t delay, std::optional<std::string> exit_ip = "1.2.3.4") {
  return {{"A", "B"}, std::move(exit_ip), std::move(now), std::move(fixed), delay, true, true};
}

// From the cases, status_view works as follows. A matching probe row supplies the title, and its
// delay wins when set. An unpinned node goes to auto_node with the auto suffix. A pinned node
// other than the one in use gets the unavailable note. The chain-exit name shows as chain proxy.
// No group answer or a stopped core gives no text and no current node.
TEST(OnStatus, NodeLabelsSuffixesAndDelays) {
  const std::vector<NodeLabel> rows{{"HK", "🇭🇰 Hong Kong", 88}, {"JP", "Japan", std::nullopt}};
  const struct {
    const char* what;
    StatusReport report;
    std::optional<std::string> current, automatic, zh, en;
  } cases[] = {
      {"auto, no probe row", running_report("Hong Kong 01", std::nullopt, 123), std::nullopt,
       "Hong Kong 01", "Hong Kong 01（自动） (123ms)", "Hong Kong 01 (auto) (123ms)"},
      {"pinned node unavailable", running_report("B", "A", 0), "A", std::nullopt,
       "B（所选节点不可用，临时使用）", "B (selected node unavailable, using this)"},
      {"pinned and in use", running_report("B", "B", 7), "B", std::nullopt, "B (7ms)", "B (7ms)"},
      {"probe row's title and delay", running_report("HK", "HK", 5), "HK", std::nullopt,
       "🇭🇰 Hong Kong (88ms)", "🇭🇰 Hong Kong (88ms)"},
      {"probe row without delay: the report's", running_report("JP", std::nullopt, 9), std::nullopt,
       "JP", "Japan（自动） (9ms)", "Japan (auto) (9ms)"},
      {"chain exit", running_report("ZOMRA_CHAIN_EXIT", std::nullopt, 0), std::nullopt,
       "ZOMRA_CHAIN_EXIT", "链式代理", "Chain proxy"},
      {"no group answer", running_report(std::nullopt, std::nullopt, 0), std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"stopped core",
       {{"A"}, std::nullopt, "B", "A", 3, false, false},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    for (Lang lang : {Lang::zh, Lang::en}) {
      UseLanguage use(lang);
      // The previous failure count is 0; exit-IP counting is tested separately.
      StatusView view = status_view(c.report, rows, 0);
      EXPECT_EQ(view.current_node, c.current) << c.what;
      EXPECT_EQ(view.auto_node, c.automatic) << c.what;
      EXPECT_EQ(view.status_text, lang == Lang::en ? c.en : c.zh) << c.what;
      // Provider names pass through unchanged, even for a stopped core.
      EXPECT_EQ(view.poll_names, c.report.provider_names) << c.what;
    }
  }
}

// status_view takes the previous failure count and returns the new one. A missing exit IP adds
// one, showing "fetching" at count 1 and "unavailable" from 2 on. A found IP resets the count to
// 0.
TEST(OnStatus, ExitIpLineCountsFailures) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    bool en = lang == Lang::en;
    StatusReport lost = running_report("A", std::nullopt, 0, std::nullopt);
    StatusView first = status_view(lost, {}, 0);
    EXPECT_EQ(first.exit_ip_failures, 1u);
    EXPECT_EQ(first.exit_ip_title, en ? "Exit IP: fetching…" : "出口 IP: 获取中…");
    StatusView second = status_view(lost, {}, first.exit_ip_failures);
    EXPECT_EQ(second.exit_ip_failures, 2u);
    EXPECT_EQ(second.exit_ip_title, en ? "Exit IP: unavailable (node may be down)"
                                       : "出口 IP: 获取失败（节点可能已失效）");
    StatusView back = status_view(running_report("A", std::nullopt, 0), {}, 2);
    EXPECT_EQ(back.exit_ip_failures, 0u);
    EXPECT_EQ(back.exit_ip_title, en ? "Exit IP: 1.2.3.4" : "出口 IP: 1.2.3.4");
    // A stopped core leaves the count alone.
    StatusView stopped =
        status_view({{}, std::nullopt, std::nullopt, std::nullopt, 0, false, false}, {}, 2);
    EXPECT_EQ(stopped.exit_ip_failures, 2u);
    EXPECT_EQ(stopped.exit_ip_title,
              en ? "Exit IP: — (core not running)" : "出口 IP: —（内核未运行）");
  }
}

// The line depends on both flags: "on" while running and the probe is on, "off" whenever the probe
// is off, and "left on" when the core is stopped but the probe is on. The check mark mirrors the
// probe alone.
TEST(OnStatus, SystemProxyLine) {
  const struct {
    bool running, on;
    const char *zh, *en;
  } cases[] = {
      {true, true, "系统代理: 已开启 ✓", "System proxy: on ✓"},
      {true, false, "系统代理: 未开启（浏览器不会走代理）",
       "System proxy: off (browsers bypass proxy)"},
      {false, true, "系统代理: 残留（内核已停）", "System proxy: left on (core stopped)"},
      {false, false, "系统代理: 未开启（浏览器不会走代理）",
       "System proxy: off (browsers bypass proxy)"},
  };
  for (const auto& c : cases) {
    for (Lang lang : {Lang::zh, Lang::en}) {
      UseLanguage use(lang);
      StatusReport report;
      report.running = c.running;
      report.system_proxy = c.on;
      StatusView view = status_view(report, {}, 0);
      EXPECT_EQ(view.system_proxy_title, lang == Lang::en ? c.en : c.zh);
      EXPECT_EQ(view.system_proxy_checked, c.on);
    }
  }
}

// A sample needs both totals as whole int64 numbers. A missing, fractional, out-of-range or string
// total gives none, and each attempt asks /connections once with 2 s.
TEST(TrafficSampleWorker, ReadsBothTotalsOrNothing) {
  const struct {
    const char* answer;
    bool sample;
  } cases[] = {
      {R"({"downloadTotal":1000000,"uploadTotal":10000,"connections":[]})", true},
      {R"({"downloadTotal":1000000})", false},
      {R"({"downloadTotal":1.5,"uploadTotal":3})", false},
      {R"({"downloadTotal":9223372036854775808,"uploadTotal":3})", false},
      {R"({"downloadTotal":"1","uploadTotal":3})", false},
  };
  for (const auto& c : cases) {
    ScriptedEnv scripted;
    scripted.controller("/connections", json(c.answer));
    // taken_at must be no earlier than this, so the worker stamps the sample during the call.
    auto before = std::chrono::steady_clock::now();
    std::optional<TrafficSample> sample = traffic_sample_worker(scripted.env);
    EXPECT_EQ(sample.has_value(), c.sample) << c.answer;
    if (sample) {
      EXPECT_EQ(sample->download_total, 1000000);
      EXPECT_EQ(sample->upload_total, 10000);
      EXPECT_GE(sample->taken_at, before);
    }
    EXPECT_EQ(scripted.controller_calls(),
              (std::vector<std::pair<std::string, unsigned>>{{"/connections", 2}}));
  }
  // No answer for /connections gives no sample.
  ScriptedEnv unanswered;
  EXPECT_FALSE(traffic_sample_worker(unanswered.env).has_value());
}

// Each rate is a total's growth divided by the time between samples. Any interval under 0.5 s, a
// negative one included, counts as 0.5 s. A total that shrinks gives no rates.
TEST(TrafficSampleWorker, RatesWithTheHalfSecondFloor) {
  // A fixed instant 100 s after the clock's epoch, so t0 - 1s stays representable.
  auto t0 = std::chrono::steady_clock::time_point(100s);
  TrafficSample first{1000000, 10000, t0};
  EXPECT_FALSE(traffic_rates(std::nullopt, first).has_value());

  const struct {
    const char* what;
    TrafficSample next;
    std::optional<std::pair<double, double>> rates;
  } cases[] = {
      {"0.2 s later counts as 0.5 s", {1100000, 10000, t0 + 200ms}, std::pair{200000.0, 0.0}},
      {"2 s later", {1100000, 12000, t0 + 2s}, std::pair{50000.0, 1000.0}},
      {"an earlier instant counts as 0.5 s", {1000500, 10100, t0 - 1s}, std::pair{1000.0, 200.0}},
      {"a total went down: the core restarted", {10, 20000, t0 + 1s}, std::nullopt},
  };
  // Worked: 1100000 - 1000000 = 100000 bytes over 2 s gives 50000 per second. Over 0.2 s the floor
  // gives 100000 / 0.5 = 200000. The earlier instant gives 500 / 0.5 = 1000 down and 100 / 0.5 =
  // 200 up.
  for (const auto& c : cases) {
    std::optional<TrafficRates> rates = traffic_rates(first, c.next);
    ASSERT_EQ(rates.has_value(), c.rates.has_value()) << c.what;
    if (!rates) continue;
    EXPECT_DOUBLE_EQ(rates->down, c.rates->first) << c.what;
    EXPECT_DOUBLE_EQ(rates->up, c.rates->second) << c.what;
  }
}

// Auto selection sends a DELETE for the group straight to the controller, without a proxy and with
// 5 s. The Bearer header is sent only when the secret is non-empty.
TEST(NodeChoiceWorkers, AutoSelectAndNodeSelect) {
  for (const std::string& secret : {std::string("s3cret"), std::string()}) {
    ScriptedEnv scripted;
    scripted.secret = secret;
    auto_select_worker(scripted.env);
    auto calls = scripted.http_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request.method, "DELETE");
    EXPECT_EQ(calls[0].request.url, "http://127.0.0.1:9090/proxies/PROXY");
    EXPECT_EQ(calls[0].proxy, std::nullopt);
    EXPECT_EQ(calls[0].timeout, 5u);
    net::HeaderList headers;
    if (!secret.empty()) headers.emplace_back("Authorization", "Bearer " + secret);
    EXPECT_EQ(calls[0].request.headers, headers);
  }

  // The node name is one argument, so its quote and space appear unescaped in the key. The first
  // group's run fails here, and a second run follows under the other group name.
  ScriptedEnv scripted;
  scripted.answer("mihomoctl.sh use PROXY Tokyo 'x'", {"✗ no such group\n", 1});
  select_node_worker(scripted.env, "Tokyo 'x'");
  auto runs = scripted.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (scripted::RunCall{
                         "/bin/bash", {"/rt/mihomoctl.sh", "use", "PROXY", "Tokyo 'x'"}, 25}));
  EXPECT_EQ(runs[1], (scripted::RunCall{
                         "/bin/bash", {"/rt/mihomoctl.sh", "use", "手动选择", "Tokyo 'x'"}, 25}));
}

// The script gets the mixed port, the controller address, an empty third argument although
// scripted.secret is set, and the group name.
TEST(VerifyNodeWorker, TheSecretNeverOnTheCommandLine) {
  ScriptedEnv scripted;
  // The empty argument shows as two spaces because run_key joins with single spaces.
  scripted.answer("verify_node.sh 7890 127.0.0.1:9090  手动选择", {"Node: A\n✗ exit\n", 1});
  CommandOutput output = verify_node_worker(scripted.env);
  EXPECT_EQ(output.output, "Node: A\n✗ exit\n");
  EXPECT_EQ(output.status, 1);
  auto runs = scripted.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(
      runs[0],
      (scripted::RunCall{
          "/bin/bash", {"/rt/verify_node.sh", "7890", "127.0.0.1:9090", "", "手动选择"}, 25}));
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    EXPECT_EQ(node_verification_title(), lang == Lang::en ? "Node Verification" : "节点验证结果");
  }
}

// From these cases, version_word picks a whitespace-separated word made of "v" and a digit onward.
// No-break and ideographic spaces count as separators, and no such word gives nullopt.
TEST(CoreVersionWorker, VersionWordAndItsFailures) {
  const std::pair<const char*, std::optional<std::string>> words[] = {
      {"Mihomo Meta v1.19.0 linux amd64 with go1.22", "v1.19.0"},
      {"version v vx v2\n", "v2"},
      {"\u00a0v1.2\u3000next", "v1.2"},
      {"Mihomo Meta 1.19.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, word] : words) EXPECT_EQ(version_word(output), word) << output;

  qorvane::testing::TempDir root("version");
  ScriptedEnv scripted;
  // Points dir at a temp folder, so the core path is real and its mode can be changed.
  scripted.env.dir = root.path();
  const std::string core = root.path() + "/mihomo";
  // Not installed when the path is missing, when it is a directory (even with execute bits), or
  // when it is a file without execute permission.
  EXPECT_EQ(core_version_worker(scripted.env).kind, CoreVersion::Kind::not_installed);
  root.mkdir("mihomo");  // a folder is no core
  ::chmod(core.c_str(), 0755);
  EXPECT_EQ(core_version_worker(scripted.env).kind, CoreVersion::Kind::not_installed);
  ::rmdir(core.c_str());
  root.write("mihomo", "#!/bin/sh\n");
  ::chmod(core.c_str(), 0644);
  EXPECT_EQ(core_version_worker(scripted.env).kind, CoreVersion::Kind::not_installed);
  // None of the three checks reached the runner.
  EXPECT_TRUE(scripted.runs().empty());
  ::chmod(core.c_str(), 0744);

  // With -v output, status 0 plus a version word gives found, -2 gives timed out, and a non-zero
  // status or a missing word gives unreadable.
  const struct {
    CommandOutput output;
    CoreVersion version;
    const char *zh, *en;
  } cases[] = {
      {{"Mihomo Meta v1.19.0 linux\n", 0},
       {CoreVersion::Kind::found, "v1.19.0"},
       "mihomo v1.19.0",
       "mihomo v1.19.0"},
      {{"Command timed out", -2}, {CoreVersion::Kind::timed_out, ""}, "读取超时", "timed out"},
      {{"Mihomo Meta v1.19.0 linux\n", 1},
       {CoreVersion::Kind::unreadable, ""},
       "无法读取",
       "unreadable"},
      {{"garbage", 0}, {CoreVersion::Kind::unreadable, ""}, "无法读取", "unreadable"},
  };
  for (const auto& c : cases) {
    // The key is the full core path plus -v, because the core lies outside kDir.
    scripted.answer(core + " -v", c.output);
    CoreVersion version = core_version_worker(scripted.env);
    EXPECT_EQ(version, c.version) << c.output.output;
    for (Lang lang : {Lang::zh, Lang::en}) {
      UseLanguage use(lang);
      EXPECT_EQ(core_version_text(version), lang == Lang::en ? c.en : c.zh);
    }
  }
  // The core runs directly, not through bash, with a 5-second limit.
  EXPECT_EQ(scripted.runs().back(), (scripted::RunCall{core, {"-v"}, 5}));
  UseLanguage english(Lang::en);
  EXPECT_EQ(core_version_text({CoreVersion::Kind::not_installed, ""}), "not installed");
}

// The header shows an unknown build when none is given. about_text adds the core line, then a
// tail: the offered app version with or without a number, a rule-data note when updates exist
// without one, or nothing. The second button offers upgrading only when there are updates.
TEST(About, HeaderTextAndSecondButton) {
  const CoreVersion found{CoreVersion::Kind::found, "v1.19.0"};
  const struct {
    const char* what;
    std::optional<std::string> app_version;
    bool has_updates;
    const char *zh_tail, *en_tail, *zh_button, *en_button;
  } cases[] = {
      {"nothing new", std::nullopt, false, "", "", "升级中心…", "Upgrade Center…"},
      {"a named version", "1.3.0", true, "\n\n🆕 发现新版本 1.3.0，可在升级中心升级。",
       "\n\n🆕 Version 1.3.0 is available in the Upgrade Center.", "立即升级…", "Upgrade Now…"},
      {"an unnamed version", "", true, "\n\n🆕 发现新版本，可在升级中心升级。",
       "\n\n🆕 A new version is available in the Upgrade Center.", "立即升级…", "Upgrade Now…"},
      {"rule data only", std::nullopt, true, "\n\n🆕 规则库有可用更新。",
       "\n\n🆕 Rule data updates are available.", "立即升级…", "Upgrade Now…"},
  };
  for (const auto& c : cases) {
    for (Lang lang : {Lang::zh, Lang::en}) {
      UseLanguage use(lang);
      bool en = lang == Lang::en;
      std::string header = about_header("1.2.0", std::nullopt);
      EXPECT_EQ(header, en ? "App version: 1.2.0 (build unknown)" : "应用版本：1.2.0（构建 未知）");
      EXPECT_EQ(about_text(header, found, c.app_version, c.has_updates),
                header + (en ? "\nCore version: mihomo v1.19.0" : "\n内核版本：mihomo v1.19.0") +
                    (en ? c.en_tail : c.zh_tail))
          << c.what;
      EXPECT_EQ(about_second_button(c.has_updates), en ? c.en_button : c.zh_button) << c.what;
    }
  }
}

}  // namespace
}  // namespace qorvane::app
