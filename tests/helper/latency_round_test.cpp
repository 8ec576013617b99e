// node-speed --latency: the delay requests against a scripted controller,
// the certificate job's chain record, and whole rounds of the built helper
// over the stand-in core with live and dead local nodes, including the
// session failures and a SIGTERM in the middle of a round.
#include "helper/latency_round.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "helper/speed_home.h"
#include "support/http_server.h"
#include "support/raw_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;
using namespace std::chrono_literals;

// Turns a JSON array into its strings, with "?" standing for any non-string item so a wrong type
// shows up as a mismatch; a null or non-array value gives an empty list.
std::vector<std::string> texts(const JsonValue* list) {
  std::vector<std::string> out;
  if (list != nullptr && list->is_array())
    for (const JsonValue& item : list->as_array())
      out.push_back(item.is_string() ? item.as_string() : "?");
  return out;
}

// Lists an object's keys in iteration order, which the tests compare as exact sequences to check
// field order; a null or non-object value gives an empty list.
std::vector<std::string> keys_of(const JsonValue* object) {
  std::vector<std::string> keys;
  if (object != nullptr && object->is_object())
    for (const auto& [key, value] : object->as_object()) keys.push_back(key);
  return keys;
}

// Finds the first row of the answer's "results" array whose "name" equals the given name; returns
// null when there is no such array or no row matches.
const JsonValue* result_for(const JsonValue& answer, const std::string& name) {
  const JsonValue* results = answer.get("results");
  if (results == nullptr || !results->is_array()) return nullptr;
  for (const JsonValue& row : results->as_array())
    if (const std::string* n = row.get_string("name"); n != nullptr && *n == name) return &row;
  return nullptr;
}

// Each scripted controller answer must map to one exact result row, and every request must carry
// the expected method, header and escaping.
TEST(MeasureLatencies, ControllerAnswersMapToResults) {
  qt::EnvOverride env{{"QORVANE_LANG", "en"},
                      {"QORVANE_LATENCY_TEST_URL", "https://t.example/204?a=1"}};
  struct Case {
    const char* name;
    qt::ScriptedAnswer answer;
    const char* result;
  };
  // Only a positive integer delay counts as success. Zero and -3 keep their value but fail. 12.5
  // and 18446744073709551615, which is past int64's range, fail with delay 0. 401 and 404 are
  // service errors, while 503 and 504 are node failures with service_error false.
  const Case cases[] = {
      {"ok", qt::ScriptedAnswer::json(R"({"delay":120})"),
       R"({"name":"ok","delay":120,"error":""})"},
      {"one", qt::ScriptedAnswer::json(R"({"delay":1})"), R"({"name":"one","delay":1,"error":""})"},
      {"zero", qt::ScriptedAnswer::json(R"({"delay":0})"),
       R"({"name":"zero","delay":0,"error":"Test failed"})"},
      {"negative", qt::ScriptedAnswer::json(R"({"delay":-3})"),
       R"({"name":"negative","delay":-3,"error":"Test failed"})"},
      {"fraction", qt::ScriptedAnswer::json(R"({"delay":12.5})"),
       R"({"name":"fraction","delay":0,"error":"Test failed"})"},
      {"huge", qt::ScriptedAnswer::json(R"({"delay":18446744073709551615})"),
       R"({"name":"huge","delay":0,"error":"Test failed"})"},
      {"missing", qt::ScriptedAnswer::json(R"({"message":"x"})"),
       R"({"name":"missing","delay":0,"error":"Test failed"})"},
      {"not json", qt::ScriptedAnswer::text("fine"),
       R"({"name":"not json","delay":0,"error":"Test failed"})"},
      {"unauthorized", qt::ScriptedAnswer::json(R"({"message":"Unauthorized"})", 401),
       R"({"name":"unauthorized","delay":0,"error":"Node updating","service_error":true})"},
      {"a b/c", qt::ScriptedAnswer::json(R"({"message":"Resource not found"})", 404),
       R"({"name":"a b/c","delay":0,"error":"Node updating","service_error":true})"},
      {"unavailable", qt::ScriptedAnswer::json(R"({"message":"An error occurred"})", 503),
       R"({"name":"unavailable","delay":0,"error":"Timed out or connection failed","service_error":false})"},
      {"timeout", qt::ScriptedAnswer::json(R"({"message":"Timeout"})", 504),
       R"({"name":"timeout","delay":0,"error":"Timed out or connection failed","service_error":false})"},
  };
  qt::TestServer controller;
  std::vector<std::string> names;
  for (const Case& c : cases) {
    names.push_back(c.name);
    // Routes are registered on decoded paths, so "a b/c" answers at "/proxies/a b/c/delay" even
    // though the wire target escapes the slash.
    controller.on(std::string("/proxies/") + c.name + "/delay", c.answer);
  }
  controller.start();
  // Results come back one per name, in the same order as the names, which the index-by-index
  // comparison below relies on.
  JsonArray results =
      measure_latencies(names, "127.0.0.1:" + std::to_string(controller.port()), "s3cret");
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(to_json_text(results[i]), cases[i].result);

  // Every request: the name escaped as one path segment, the core's own
  // budget and the test URL escaped whole, the session's secret.
  for (const qt::RecordedRequest& request : controller.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Authorization"), "Bearer s3cret");
  }
  // The raw target keeps the escaping: the space becomes %20 and the slash in the name becomes
  // %2F. The query carries timeout=6000 and the whole test URL, with its own ?, = and / escaped.
  auto escaped = controller.requests_for("/proxies/a b/c/delay");
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_EQ(escaped[0].target,
            "/proxies/a%20b%2Fc/delay?timeout=6000&url=https%3A%2F%2Ft.example%2F204%3Fa%3D1");

  // A name that is a dot segment reaches its own node, not a step in the path.
  {
    qt::TestServer dots;
    // "." and ".." are sent as %2E and %2E%2E so that path normalisation cannot fold them away;
    // "..." is not a dot segment and goes unescaped.
    dots.on("/proxies/%2E/delay", qt::ScriptedAnswer::json(R"({"delay":11})"));
    dots.on("/proxies/%2E%2E/delay", qt::ScriptedAnswer::json(R"({"delay":12})"));
    dots.on("/proxies/.../delay", qt::ScriptedAnswer::json(R"({"delay":13})"));
    dots.start();
    JsonArray rows =
        measure_latencies({".", "..", "..."}, "127.0.0.1:" + std::to_string(dots.port()), "s");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(to_json_text(rows[0]), R"({"name":".","delay":11,"error":""})");
    EXPECT_EQ(to_json_text(rows[1]), R"({"name":"..","delay":12,"error":""})");
    EXPECT_EQ(to_json_text(rows[2]), R"({"name":"...","delay":13,"error":""})");
  }

  // Chinese texts when the language is not exactly "en".
  qt::EnvOverride zh{{"QORVANE_LANG", "EN"}};
  EXPECT_EQ(*measure_latencies({"zero", "unauthorized", "unavailable"},
                               "127.0.0.1:" + std::to_string(controller.port()), "s3cret")[1]
                 .get_string("error"),
            "节点更新中");
}

// Every way of getting no HTTP answer, whether the connection drops, is refused or goes silent,
// gives the same "Lost connection to the core" row flagged as a service error.
TEST(MeasureLatencies, NoAnswerIsALostCore) {
  qt::EnvOverride env{{"QORVANE_LANG", "en"}};
  const char* lost =
      R"({"name":"n","delay":0,"error":"Lost connection to the core","service_error":true})";
  {
    SCOPED_TRACE("dropped connection");
    qt::RawServer dropping("");
    EXPECT_EQ(to_json_text(
                  measure_latencies({"n"}, "127.0.0.1:" + std::to_string(dropping.port()), "s")[0]),
              lost);
  }
  {
    SCOPED_TRACE("refused");
    qt::ClosedPort closed;
    EXPECT_EQ(to_json_text(
                  measure_latencies({"n"}, "127.0.0.1:" + std::to_string(closed.port()), "s")[0]),
              lost);
  }
  {
    SCOPED_TRACE("no answer within the request's limit");
    // The server accepts but never replies. With delay_request set to 300ms, the call must give up
    // well inside two seconds instead of waiting for the core's own 6000 ms budget.
    qt::RawServer silent("", 0, qt::AfterReply::stay_silent);
    LatencyOptions options;
    options.delay_request = 300ms;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(to_json_text(measure_latencies({"n"}, "127.0.0.1:" + std::to_string(silent.port()),
                                             "s", options)[0]),
              lost);
    EXPECT_LT(qt::seconds_since(start), 2.0);
  }
}

TEST(MeasureLatencies, AtMostThreeRequestsAtOnceResultsInNameOrder) {
  std::atomic<int> running{0}, most{0};
  qt::TestServer controller;
  // Each handler call bumps `running` and raises `most` to the highest concurrency seen, using a
  // compare-exchange loop so that racing threads never lower it. The 120ms sleep makes requests
  // overlap, so a limit above three would show.
  controller.otherwise([&](const qt::RecordedRequest& request) {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(120ms);
    --running;
    // The node's number, as its delay.
    std::string name = request.path.substr(std::string("/proxies/").size());
    name = name.substr(0, name.find('/'));
    return qt::ScriptedAnswer::json(R"({"delay":)" + name + "}");
  });
  controller.start();
  std::vector<std::string> names;
  for (int i = 1; i <= 8; ++i) names.push_back(std::to_string(i));
  JsonArray results =
      measure_latencies(names, "127.0.0.1:" + std::to_string(controller.port()), "s");
  ASSERT_EQ(results.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(results[i].get("delay")->to_int64(), static_cast<int64_t>(i + 1));
  // With eight names and each request held for 120ms, the highest overlap reached must be exactly
  // three.
  EXPECT_EQ(most.load(), 3);
  // An empty name list gives an empty result, even with a port (1) where nothing is expected to
  // answer.
  EXPECT_TRUE(measure_latencies({}, "127.0.0.1:1", "s").empty());
}

// The certificate job in this process: records keyed by name in file order
// and the chain's record from the entry's and the exit's.
TEST(CheckCertificates, NamesAndTheChainRecord) {
  qt::IsolatedEnv isolated;
  qt::EnvOverride env{{"QORVANE_LANG", "en"}};
  std::string home = isolated.runtime();
  qt::ClosedPort closed;
  // There are three nodes: an ss node without TLS, a tuic node using QUIC, and a trojan node
  // pointed at a closed port, so its certificate cannot be read.
  qt::write_file(home + "/providers/nodes.yaml",
                 "proxies:\n"
                 "  - {name: e, type: ss, server: 127.0.0.1, port: 1, cipher: c, password: p}\n"
                 "  - {name: q, type: tuic, server: 127.0.0.1, port: 1}\n"
                 "  - {name: t, type: trojan, server: 127.0.0.1, password: p, port: " +
                     std::to_string(closed.port()) + "}\n");
  auto records = check_certificates(home);
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ(to_json_text(*records->get("e")),
            R"({"state":"not_applicable","reason":"This node does not use TLS"})");
  EXPECT_EQ(to_json_text(*records->get("q")),
            R"({"state":"unsupported","reason":"QUIC certificate checks are not supported yet"})");
  EXPECT_EQ(*records->get("t")->get_string("reason"), "Could not read the server certificate");

  // The entry is not a node: its record counts as unknown, which is more
  // urgent than the exit's "not applicable".
  qt::write_file(home + "/.zomra-chain.json", R"({"enabled":true,"entry":"gone","exit":"e"})");
  records = check_certificates(home);
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ(keys_of(&*records), (std::vector<std::string>{"e", "q", "t", "ZOMRA_CHAIN_EXIT"}));
  EXPECT_EQ(
      to_json_text(*records->get("ZOMRA_CHAIN_EXIT")),
      R"({"state":"unknown","chain":true,"reason":"The more urgent certificate of the entry and exit"})");

  // "true" as text leaves the chain off.
  qt::write_file(home + "/.zomra-chain.json", R"({"enabled":"true","entry":"q","exit":"e"})");
  records = check_certificates(home);
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(records->get("ZOMRA_CHAIN_EXIT"), nullptr);

  // A chain file that is not an object makes the whole job fail, as does a missing node file
  // below.
  qt::write_file(home + "/.zomra-chain.json", "[]");
  EXPECT_FALSE(check_certificates(home).ok());
  std::filesystem::remove(home + "/providers/nodes.yaml");
  EXPECT_FALSE(check_certificates(home).ok());
}

class LatencyRoundTest : public ::testing::Test {
 protected:
  // A prepared helper home shared by every test in this fixture; `s.rt` runs the user's core and
  // the helper, and `s.speed` runs node-speed against it.
  qt::SpeedHome s;
};

TEST_F(LatencyRoundTest, RoundOverLiveAndDeadNodes) {
  s.rt.start_core();
  // The user's core is started first and its pid saved, so the end of the test can show the
  // latency session never stopped or replaced it.
  std::optional<pid_t> user_core = s.rt.core_pid();
  // --latency wins over --list and --node.
  qt::ProgramResult run = s.speed({"--list", "--latency", "--node", qt::kLiveTls});
  ASSERT_EQ(run.exit_code, 0) << run.describe();
  EXPECT_EQ(run.err, "");
  JsonValue answer = qt::SpeedHome::answer(run);
  // The report's top-level fields must appear exactly in this order. The names follow the node
  // file's order.
  EXPECT_EQ(keys_of(&answer), (std::vector<std::string>{"fingerprint", "names", "labels", "chain",
                                                        "paused", "results", "certificates"}));
  EXPECT_EQ(texts(answer.get("names")),
            (std::vector<std::string>{qt::kLiveTls, qt::kLivePlain, qt::kDeadTls}));
  EXPECT_FALSE(answer.get("paused")->as_bool());

  ASSERT_EQ(answer.get("results")->size(), 3u);
  for (const char* live : {qt::kLiveTls, qt::kLivePlain}) {
    const JsonValue* row = result_for(answer, live);
    ASSERT_NE(row, nullptr) << live;
    // A live node must report a delay of at least 1 with an empty error, and no service_error
    // field.
    EXPECT_GE(row->get("delay")->to_int64().value_or(0), 1) << to_json_text(*row);
    EXPECT_EQ(keys_of(row), (std::vector<std::string>{"name", "delay", "error"}));
    EXPECT_EQ(*row->get_string("error"), "");
  }
  // The stand-in answers 503 for a node it cannot reach: a node failure.
  EXPECT_EQ(
      to_json_text(*result_for(answer, qt::kDeadTls)),
      R"({"name":"dead tls/1","delay":0,"error":"Timed out or connection failed","service_error":false})");

  const JsonValue* certificates = answer.get("certificates");
  EXPECT_EQ(keys_of(certificates),
            (std::vector<std::string>{qt::kLiveTls, qt::kLivePlain, qt::kDeadTls}));
  const JsonValue* live = certificates->get(qt::kLiveTls);
  EXPECT_EQ(*live->get_string("state"), "valid") << to_json_text(*live);
  EXPECT_TRUE(live->get("trusted")->as_bool());
  // The live TLS node's certificate must be valid, trusted and have at least 364 days left.
  EXPECT_GE(live->get("days_left")->to_int64().value_or(0), 364);
  EXPECT_EQ(to_json_text(*certificates->get(qt::kLivePlain)),
            R"({"state":"not_applicable","reason":"This node does not use TLS"})");
  EXPECT_EQ(*certificates->get(qt::kDeadTls)->get_string("reason"),
            "Could not read the server certificate");

  // After the round, no session folder and no session core may remain, while the user's core keeps
  // its pid and its loaded node list.
  EXPECT_TRUE(s.leftovers().empty());
  EXPECT_TRUE(s.session_cores().empty());
  // The user's core ran on beside the session, untouched.
  EXPECT_EQ(s.rt.core_pid(), user_core);
  EXPECT_TRUE(core_is_running(s.rt.home));
  EXPECT_EQ(s.rt.loaded_names(),
            (std::vector<std::string>{qt::kLiveTls, qt::kLivePlain, qt::kDeadTls}));
}

TEST_F(LatencyRoundTest, ChainRowIsMeasuredThroughTheChainProxies) {
  // Sets the chain with the plain node as entry and the TLS node as exit. The chain row then comes
  // last in names and certificates, with a label built as "Chain proxy · entry → exit".
  s.chain_on(qt::kLivePlain, qt::kLiveTls);
  qt::ProgramResult run = s.speed({"--latency"});
  ASSERT_EQ(run.exit_code, 0) << run.describe();
  JsonValue answer = qt::SpeedHome::answer(run);
  EXPECT_EQ(texts(answer.get("names")).back(), "ZOMRA_CHAIN_EXIT");
  EXPECT_EQ(*answer.get("labels")->get_string("ZOMRA_CHAIN_EXIT"),
            "Chain proxy · live plain → live-tls");
  const JsonValue* chain = result_for(answer, "ZOMRA_CHAIN_EXIT");
  ASSERT_NE(chain, nullptr);
  EXPECT_GE(chain->get("delay")->to_int64().value_or(0), 1) << to_json_text(*chain);
  // Entry not applicable, exit valid: the exit's record is the more urgent one.
  const JsonValue* certificates = answer.get("certificates");
  EXPECT_EQ(keys_of(certificates).back(), "ZOMRA_CHAIN_EXIT");
  const JsonValue* record = certificates->get("ZOMRA_CHAIN_EXIT");
  // The entry's not_applicable and the exit's valid merge to valid, flagged as a chain record,
  // with "reason" as the record's last field.
  EXPECT_EQ(*record->get_string("state"), "valid") << to_json_text(*record);
  EXPECT_TRUE(record->get("chain")->as_bool());
  EXPECT_EQ(keys_of(record).back(), "reason");

  // An exit that is no longer a node: build_chain_proxies refuses, no core starts.
  s.chain_on(qt::kLivePlain, "gone");
  run = s.speed({"--latency"});
  EXPECT_EQ(run.exit_code, 1) << run.describe();
  EXPECT_FALSE(qt::SpeedHome::answer(run).get("ok")->as_bool());
  EXPECT_TRUE(s.leftovers().empty());
}

TEST_F(LatencyRoundTest, SessionFailures) {
  {
    SCOPED_TRACE("the session core never opens its controller");
    auto start = std::chrono::steady_clock::now();
    // The core never opens its controller, so the helper waits for it at least five seconds before
    // reporting a start-up timeout, then removes the core and its folder.
    qt::ProgramResult run = s.speed({"--latency"}, {{"MIHOMO_STANDIN_NO_CONTROLLER", "1"}});
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.out, R"({"ok":false,"error":"The test session timed out while starting"})"
                       "\n");
    EXPECT_GE(qt::seconds_since(start), 5.0);
    EXPECT_TRUE(s.session_cores().empty());
    EXPECT_TRUE(s.leftovers().empty());
  }
  {
    SCOPED_TRACE("the session core exits at once, in Chinese");
    // A core that exits at once is reported with the same start-up timeout error, here in Chinese
    // because QORVANE_LANG is "zh".
    qt::ProgramResult run = s.rt.helper({"node-speed", "--latency"}, "",
                                        {{"MIHOMO_STANDIN_EXIT", "3"}, {"QORVANE_LANG", "zh"}});
    EXPECT_EQ(run.out, R"({"ok":false,"error":"检测会话启动超时"})"
                       "\n")
        << run.describe();
    EXPECT_TRUE(s.leftovers().empty());
  }
  {
    SCOPED_TRACE("no core installed");
    // Without the core program the session cannot start, which gives a distinct error from the
    // timeout.
    std::filesystem::remove(s.rt.path("mihomo"));
    qt::ProgramResult run = s.speed({"--latency"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, R"({"ok":false,"error":"Could not start the test session"})"
                       "\n")
        << run.describe();
    EXPECT_TRUE(s.leftovers().empty());
  }
  {
    SCOPED_TRACE("no node file: the report's error before anything starts");
    // Without the node file, the run fails with some error before any session is created, so no
    // folder is left.
    std::filesystem::remove(s.rt.path("providers/nodes.yaml"));
    qt::ProgramResult run = s.speed({"--latency"});
    EXPECT_EQ(run.exit_code, 1);
    JsonValue answer = qt::SpeedHome::answer(run);
    EXPECT_FALSE(answer.get("ok")->as_bool());
    EXPECT_NE(answer.get_string("error"), nullptr);
    EXPECT_TRUE(s.leftovers().empty());
  }
}

// A signal to the helper while its session core runs (never ready) takes
// the core down: SIGTERM through the helper's own clean-up, with no report,
// and the session folder (its secret, the nodes' passwords) goes with it,
// even when the core holds out until the SIGKILL and the round is still
// waiting for it when the helper ends; SIGKILL, which the helper never sees,
// through the kernel, so the core does not run on with nobody to stop it,
// and the session folder it leaves goes with the next helper run.
TEST_F(LatencyRoundTest, SignalDuringARoundLeavesNoSessionCore) {
  struct Row {
    const char* name;
    int sig;
    bool core_ignores_sigterm;
  };
  // There are three cases: a plain SIGTERM, a SIGTERM while the core ignores SIGTERM, and a
  // SIGKILL that the helper cannot catch.
  const Row rows[] = {{"SIGTERM", SIGTERM, false},
                      {"SIGTERM, the core ignoring it", SIGTERM, true},
                      {"SIGKILL", SIGKILL, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qt::RunOptions options;
    options.env = {{"MIHOMO_STANDIN_NO_CONTROLLER", "1"}, {"QORVANE_LANG", "en"}};
    if (row.core_ignores_sigterm) options.env.push_back({"MIHOMO_STANDIN_IGNORE_SIGTERM", "1"});
    qt::BackgroundProcess helper(qt::helper_program(),
                                 {"node-speed", "--latency", "--home", s.rt.home}, options);
    std::vector<pid_t> cores;
    // Polls for up to five seconds until the helper's session core appears, so the signal lands
    // while the round is running.
    auto until = std::chrono::steady_clock::now() + 5s;
    while ((cores = s.session_cores()).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(cores.size(), 1u) << helper.output();
    if (row.core_ignores_sigterm) {
      // Signalled only once the core ignores SIGTERM, not while it starts.
      auto ignoring = [&] {
        // Reads the core's SigIgn hex mask from /proc. The offset 8 skips "\nSigIgn:", and SIGTERM
        // (15) is bit 14, mask 0x4000. Signalling before this bit is set would test a core that
        // still obeys SIGTERM.
        auto status = qt::read_file("/proc/" + std::to_string(cores[0]) + "/status");
        size_t at = status ? status->find("\nSigIgn:") : std::string::npos;
        return at != std::string::npos &&
               (std::stoull(status->substr(at + 8), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
      };
      const auto by = std::chrono::steady_clock::now() + 5s;
      while (!ignoring() && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(ignoring()) << helper.output();
    }
    ASSERT_TRUE(helper.signal(row.sig));
    ASSERT_TRUE(helper.wait_exit(3s));
    if (row.sig == SIGTERM) {
      qt::ProgramResult result = helper.result();
      // 143 is 128 plus SIGTERM's number 15. No report may be printed after a SIGTERM.
      EXPECT_EQ(result.exit_code, 143) << result.describe();
      EXPECT_EQ(result.out, "") << "no report after a SIGTERM";
    }
    // The core gets one second to vanish after a SIGTERM and ten after a SIGKILL. A survivor is
    // killed here so that it cannot outlast the test, and the check still fails.
    bool gone = qt::wait_gone(cores[0], row.sig == SIGTERM ? 1s : 10s);
    if (!gone) ::kill(cores[0], SIGKILL);
    EXPECT_TRUE(gone) << "the session core outlived its helper";
    // The run's own output folder (qorvane-bg-) lives as long as `helper`.
    auto session_folders = [&] {
      std::vector<std::string> folders;
      for (const std::string& name : s.leftovers())
        if (name.starts_with("zomra-")) folders.push_back(name);
      return folders;
    };
    // After SIGKILL the helper cannot clean up, so exactly one "zomra-latency-" folder remains.
    // The next helper run, even a plain status call, must remove it.
    if (row.sig == SIGKILL) {
      const std::vector<std::string> left = session_folders();
      ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
      EXPECT_TRUE(left[0].starts_with("zomra-latency-")) << left[0];
      qt::ProgramResult next = s.rt.helper({"node-manager", "status"});
      EXPECT_TRUE(next.ok()) << next.describe();
    }
    // In every case, no session folder may remain by this point.
    EXPECT_EQ(session_folders(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qorvane
