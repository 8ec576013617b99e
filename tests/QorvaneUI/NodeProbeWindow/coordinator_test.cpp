/*
 * Tests the node probe coordinator with fakes that make every step manual. A scripted backend
 * answers runs and can change its fingerprint; a job queue runs work and delivers posted steps
 * only when told; a timer fires only when told; and the clock is a field the test moves. round
 * builds latency answers from a short notation. Probes wires the fakes into one coordinator and
 * counts its onChange calls. The scenarios cover rows kept between rounds, fingerprint changes
 * during and between rounds, failed and paused rounds, delay thresholds, one job at a time,
 * download sequences, stop, malformed answers and the timer.
 */
#include "QorvaneUI/NodeProbeWindow/NodeProbeCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "coordinator_fakes.h"
#include "probe_test_util.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::Lang;
using testing::UseLanguage;
using testing::ManualJobs;
using testing::ManualTimer;
using testing::ScriptedBackend;

// A latency answer: names, then "name:delay" results ("name:delay!" for a
// service error; a name alone for an entry without delay), under fingerprint.
std::string round(const std::vector<std::string>& names, const std::vector<std::string>& results,
                  const std::string& fingerprint = "A", const std::string& extra = "") {
  // Example: round({"a"}, {"a:80!"}) gives
  // {"names":["a"],"results":[{"name":"a","delay":80,"error":"","service_error":true}],"fingerprint":"A"}.
  std::string text = "{\"names\":[";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? "," : "") + quote_json_string(names[i]);
  text += "],\"results\":[";
  for (size_t i = 0; i < results.size(); ++i) {
    std::string entry = results[i];
    size_t colon = entry.find(':');
    text += i ? "," : "";
    // A result without a colon becomes an object with only a name and no delay.
    if (colon == std::string::npos) {
      text += "{\"name\":" + quote_json_string(entry) + "}";
      continue;
    }
    bool service = entry.back() == '!';
    // The delay is the text after the colon, minus a trailing "!": "e:50!" gives 50. It is pasted
    // as is, so "h:\"5\"" yields a JSON string and "g:12.0" a decimal.
    std::string delay = entry.substr(colon + 1, entry.size() - colon - 1 - (service ? 1 : 0));
    text += "{\"name\":" + quote_json_string(entry.substr(0, colon)) + ",\"delay\":" + delay +
            ",\"error\":\"\"" + (service ? ",\"service_error\":true" : "") + "}";
  }
  // extra is pasted as is before the closing brace, so it must begin with a comma.
  text += "],\"fingerprint\":" + quote_json_string(fingerprint) + extra + "}";
  return text;
}

struct Probes {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  ManualJobs jobs;
  ManualTimer timer;
  // A fixed start time; tests move it with += to tell results' times apart.
  ProbeTime clock = ProbeTime(std::chrono::seconds(1718000000));
  std::shared_ptr<NodeProbeCoordinator> probes;
  int changes = 0;

  Probes() {
    NodeProbeCoordinatorOptions options;
    // Reads the field on each call, so later changes to clock are seen by the coordinator.
    options.clock = [this] { return clock; };
    options.timer = timer.factory();
    options.jobs = jobs.starter();
    probes = NodeProbeCoordinator::create(backend, std::move(options));
    // Set after create, so changes counts only what happens after construction.
    probes->onChange = [this] { ++changes; };
  }
  // One round answered with text, run to its end.
  void roundWith(const std::string& text) {
    backend->answer(text);
    // detect must accept the round; settle then runs it and any round it starts, to the end.
    ASSERT_TRUE(probes->detect());
    jobs.settle();
  }
  // at() throws when the coordinator has fewer rows than the test expects.
  const NodeMeasurement& row(size_t i) const { return probes->rows().at(i); }
  std::vector<NodeIndicator> indicators() const {
    std::vector<NodeIndicator> list;
    for (const auto& r : probes->rows()) list.push_back(r.indicator);
    return list;
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> list;
    for (const auto& r : probes->rows()) list.push_back(r.title);
    return list;
  }
};

using NI = NodeIndicator;

// Each scenario starts from a fresh coordinator in English, before any round.
class NodeProbeCoordinatorScenario : public ::testing::Test {
 protected:
  void SetUp() override { EXPECT_EQ(p.probes->message(), "Reading subscription nodes…"); }
  // Pending jobs and posts each hold the coordinator; clearing drops those references left unrun
  // by a scenario.
  void TearDown() override { p.jobs.clear(); }

  UseLanguage language{Lang::en};
  Probes p;
};

TEST_F(NodeProbeCoordinatorScenario, ResultsCoveringOnlySomeNames) {
  // In round 2, "a" gets 500 and turns slow. "b", kept from round 1 with no new result, shows
  // testing but keeps its delay, and the new name "c" is unknown.
  p.roundWith(round({"a", "b"}, {"a:80", "b:90"}));
  p.roundWith(round({"a", "b", "c"}, {"a:500"}));
  EXPECT_EQ(p.indicators(), (std::vector<NI>{NI::slow, NI::testing, NI::unknown}));
  EXPECT_EQ(p.row(1).delay, 90) << "a carried-over row keeps its delay";
  EXPECT_EQ(p.probes->message(), "Round 2 done · auto test every 3 min");
}

TEST_F(NodeProbeCoordinatorScenario, NodeFilesChangeWhileTheRoundRuns) {
  p.roundWith(round({"a"}, {"a:80"}));
  // The run sets the fingerprint to "B", so its result, made under "A", no longer matches when
  // delivered.
  p.backend->answers.push_back({testing::json(round({"a", "b"}, {"a:80"})), "B"});
  ASSERT_TRUE(p.probes->detect());
  p.jobs.runNext();
  int before = p.changes;
  p.jobs.deliver();
  EXPECT_TRUE(p.probes->rows().empty());
  EXPECT_EQ(p.probes->roundCount(), 2) << "the discarded round counts";
  EXPECT_TRUE(p.probes->checking()) << "a new round starts at once";
  // Two changes: the subscription-changed message and the new round's start.
  EXPECT_EQ(p.changes - before, 2);
  ASSERT_EQ(p.jobs.pending(), 1u);
  // The changed message shows before the new round's own.
  EXPECT_EQ(p.probes->message(), "Testing latency and availability…");
  // Queued only now, because the restarted round's job has not run yet.
  p.backend->answer(round({"a", "b"}, {"a:80", "b:20"}, "B"));
  p.jobs.settle();
  EXPECT_EQ(p.probes->message(), "Round 3 done · auto test every 3 min");
  EXPECT_EQ(p.indicators(), (std::vector<NI>{NI::good, NI::good}));
}

TEST_F(NodeProbeCoordinatorScenario, TheChangedMessageItself) {
  std::vector<std::string> seen;
  p.probes->onChange = [&] { seen.push_back(p.probes->message()); };
  p.backend->answers.push_back({testing::json(round({"a"}, {})), "B"});
  ASSERT_TRUE(p.probes->detect());
  p.jobs.runNext();
  p.jobs.deliver();
  // First detect's start, then the change notice, then the restarted round's start.
  EXPECT_EQ(seen, (std::vector<std::string>{"Testing latency and availability…",
                                            "Subscription changed, testing again…",
                                            "Testing latency and availability…"}));
}

TEST_F(NodeProbeCoordinatorScenario, NewFingerprintBetweenRoundsStartsEveryRowAfresh) {
  p.roundWith(round({"a"}, {"a:80"}, "A",
                    R"(,"certificates":{"a":{"state":"valid","days_left":5}})"));
  // The download gives "a" a speed of 2.5 that the next rounds must keep or drop.
  p.probes->download({"a"});
  p.backend->answer(R"({"megabytes_per_second":2.5})");
  p.jobs.settle();
  ASSERT_EQ(p.row(0).megabytesPerSecond, 2.5);
  // Same fingerprint: speed, dates and certificate stay; the title follows the label.
  p.clock += 60s;
  // "a" has no result this round, so checkedAt keeps the first round's time although the clock
  // moved 60 s.
  p.roundWith(round({"a"}, {}, "A", R"(,"labels":{"a":"A label"})"));
  EXPECT_EQ(p.row(0).megabytesPerSecond, 2.5);
  EXPECT_EQ(p.row(0).certificate.state, "valid");
  EXPECT_EQ(p.row(0).checkedAt, ProbeTime(std::chrono::seconds(1718000000)));
  EXPECT_EQ(p.row(0).title, "A label");
  EXPECT_EQ(p.row(0).indicator, NI::testing);
  // A new fingerprint (the list was edited between rounds): all afresh.
  p.backend->stamp = "B";
  p.roundWith(round({"a"}, {}, "B"));
  EXPECT_EQ(p.row(0), NodeMeasurement::fresh("a", "a"));
  EXPECT_EQ(p.probes->generation(), "B");
}

TEST_F(NodeProbeCoordinatorScenario, FailedRound) {
  // "b:0" is a failed delay; "a" keeps 80, its certificate and checkedAt through the failed round
  // below.
  p.roundWith(round({"a", "b"}, {"a:80", "b:0"}, "A",
                    R"(,"certificates":{"a":{"state":"expired"}})"));
  p.backend->fail("Node test failed.");
  ASSERT_TRUE(p.probes->detect());
  p.jobs.settle();
  // A failed round turns every indicator unknown but keeps each row's last data; the failure text
  // becomes the message and the round still counts.
  EXPECT_EQ(p.indicators(), (std::vector<NI>{NI::unknown, NI::unknown}));
  EXPECT_EQ(p.row(0).delay, 80);
  EXPECT_EQ(p.row(0).certificate.state, "expired");
  EXPECT_TRUE(p.row(0).checkedAt);
  EXPECT_EQ(p.probes->message(), "Node test failed.");
  EXPECT_EQ(p.probes->roundCount(), 2);
  EXPECT_FALSE(p.probes->checking());
}

TEST_F(NodeProbeCoordinatorScenario, DelaysThresholdsAndServiceErrors) {
  // Reading the result: up to 300 is good, 301 is slow, and 0, a missing delay and a string delay
  // fail. A service error is unknown, keeping a positive delay (50) and dropping 0. A decimal 12.0
  // reads as 12.
  p.roundWith(round({"a", "b", "c", "d", "e", "f", "g", "h", "i"},
                    {"a:300", "b:301", "c:0", "d", "e:50!", "f:0!", "g:12.0", "h:\"5\"",
                     "i:1"}));
  EXPECT_EQ(p.indicators(), (std::vector<NI>{NI::good, NI::slow, NI::failed, NI::failed,
                                             NI::unknown, NI::unknown, NI::good, NI::failed,
                                             NI::good}));
  std::vector<std::optional<int64_t>> delays;
  for (const auto& r : p.probes->rows()) delays.push_back(r.delay);
  EXPECT_EQ(delays, (std::vector<std::optional<int64_t>>{300, 301, std::nullopt,
                                                         std::nullopt, 50, std::nullopt, 12,
                                                         std::nullopt, 1}));
  // Every row, failed ones included, is stamped with the round's time.
  for (const auto& r : p.probes->rows()) EXPECT_EQ(r.checkedAt, p.clock) << r.name;
}

TEST_F(NodeProbeCoordinatorScenario, PausedRound) {
  p.roundWith(round({"a", "b"}, {"a:80", "b:90"}));
  p.clock += 60s;
  // A paused round marks every row paused and clears delays even when a result is present. It
  // keeps each row's last checkedAt but still takes new certificates.
  p.roundWith(round({"a", "b"}, {"a:70"}, "A",
                    R"(,"paused":true,"certificates":{"b":{"state":"expiring","days_left":3}})"));
  EXPECT_EQ(p.indicators(), (std::vector<NI>{NI::paused, NI::paused}));
  EXPECT_FALSE(p.row(0).delay || p.row(1).delay);
  EXPECT_EQ(p.row(0).checkedAt, p.clock - 60s) << "the last result's time stays";
  EXPECT_EQ(p.row(1).certificate.text(), "Expiring · 3 days");
  EXPECT_EQ(p.probes->message(),
            "Proxy is off, so auto testing is paused; you can still measure download speed "
            "manually.");
}

TEST_F(NodeProbeCoordinatorScenario, OneThingAtATime) {
  p.roundWith(round({"a"}, {"a:80"}));
  // A download occupies the coordinator: detect and download are refused below, with no change
  // call and no new message.
  ASSERT_TRUE(p.probes->download({"a"}));
  int before = p.changes;
  std::string message = p.probes->message();
  EXPECT_FALSE(p.probes->detect());
  EXPECT_FALSE(p.probes->download({"a"}));
  EXPECT_EQ(p.changes, before);
  EXPECT_EQ(p.probes->message(), message);
  p.jobs.settle();
  ASSERT_TRUE(p.probes->detect());
  // Once a round is pending, download is refused as well, and no second job is queued.
  EXPECT_FALSE(p.probes->download({"a"}));
  EXPECT_FALSE(p.probes->detect());
  EXPECT_EQ(p.jobs.pending(), 1u);
}

TEST_F(NodeProbeCoordinatorScenario, DownloadOfNamesWithoutRows) {
  p.roundWith(round({"a"}, {"a:80"}));
  int before = p.changes;
  // Names without rows and an empty list are refused without any change call.
  EXPECT_FALSE(p.probes->download({"x", "y"}));
  EXPECT_FALSE(p.probes->download({}));
  EXPECT_EQ(p.changes, before);
  EXPECT_EQ(p.probes->message(), "Round 1 done · auto test every 3 min");
  EXPECT_FALSE(p.probes->downloading());
}

TEST_F(NodeProbeCoordinatorScenario, DownloadsOneNodeAtATimeWithTheirMessages) {
  p.roundWith(round({"a", "b", "c"}, {"a:80", "b:80", "c:80"}));
  std::vector<std::string> seen;
  p.probes->onChange = [&] { seen.push_back(p.probes->message()); };
  // "x" has no row and is skipped; "c" and "a" are measured in the order given, one node per run.
  ASSERT_TRUE(p.probes->download({"c", "x", "a"}));
  EXPECT_TRUE(p.row(0).downloading && !p.row(1).downloading && p.row(2).downloading);
  EXPECT_EQ(p.row(0).speedText(), "Measuring…");
  EXPECT_EQ(p.row(0).displayIndicator(), NI::testing);
  // The first answer goes to "c": 0 MB/s with bytes reads as an incomplete download. The second
  // gives "a" 3.1.
  p.backend->answer(R"({"megabytes_per_second":0,"bytes":1000000})");
  p.backend->answer(R"({"megabytes_per_second":3.1})");
  p.jobs.settle();
  EXPECT_EQ(p.backend->calls.back(), (std::vector<std::string>{"--node", "a"}));
  EXPECT_EQ(p.backend->calls.at(p.backend->calls.size() - 2),
            (std::vector<std::string>{"--node", "c"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"Measuring real download speed…",
                                            "Download test 1/2 done",
                                            "Download test 2/2 done",
                                            "Download test done · 1 MB sample per node"}));
  EXPECT_TRUE(p.row(2).downloadError);
  EXPECT_EQ(p.row(2).speedText(), "Incomplete");
  EXPECT_EQ(p.row(0).speedText(), "3.10 MB/s");
  EXPECT_EQ(p.row(0).downloadedAt, p.clock);
  EXPECT_FALSE(p.probes->downloading());
  // A failed run hides the old speed behind the error; a new start clears it.
  ASSERT_TRUE(p.probes->download({"a"}));
  EXPECT_FALSE(p.row(0).downloadError);
  p.backend->fail("Download sample incomplete");
  p.jobs.settle();
  EXPECT_TRUE(p.row(0).downloadError);
  EXPECT_EQ(p.row(0).megabytesPerSecond, 3.1);
}

TEST_F(NodeProbeCoordinatorScenario, NodeFilesChangeDuringADownloadJob) {
  p.roundWith(round({"a", "b", "c"}, {"a:80", "b:80", "c:80"}));
  ASSERT_TRUE(p.probes->download({"a", "b", "c"}));
  std::vector<std::string> seen;
  p.probes->onChange = [&] { seen.push_back(p.probes->message()); };
  // The first node's run changes the fingerprint, so the job stops before the next node.
  p.backend->answers.push_back({testing::json(R"({"megabytes_per_second":2})"), "B"});
  size_t callsBefore = p.backend->calls.size();
  p.jobs.runNext();
  EXPECT_EQ(p.backend->calls.size(), callsBefore + 1) << "the job stops before its next node";
  p.jobs.deliver();
  // Delivery clears every downloading flag, drops the result and starts a latency round, which is
  // the only message seen.
  for (const auto& r : p.probes->rows()) EXPECT_FALSE(r.downloading) << r.name;
  EXPECT_FALSE(p.row(0).megabytesPerSecond) << "a result under the old list is dropped";
  EXPECT_EQ(seen, (std::vector<std::string>{"Testing latency and availability…"}));
  EXPECT_TRUE(p.probes->checking());
  EXPECT_FALSE(p.probes->downloading());
  EXPECT_EQ(p.backend->calls.size(), callsBefore + 1);
  p.jobs.runNext();
  // The queued job is the new round's run, called with "--latency".
  EXPECT_EQ(p.backend->calls.back(), (std::vector<std::string>{"--latency"}));
}

TEST_F(NodeProbeCoordinatorScenario, LateResultsAfterStopChangeNothing) {
  p.roundWith(round({"a"}, {"a:80"}));
  ASSERT_TRUE(p.probes->detect());
  p.backend->answer(round({"a"}, {"a:500"}));
  p.jobs.runNext();
  // stop lands after the run but before delivery: the backend is stopped, and the steps delivered
  // below change nothing.
  p.probes->stop();
  EXPECT_TRUE(p.backend->stopped);
  int before = p.changes;
  p.jobs.deliver();
  EXPECT_EQ(p.changes, before);
  EXPECT_TRUE(p.probes->checking());
  EXPECT_EQ(p.row(0).indicator, NI::testing);
  // After stop, detect and download are refused even though checking still reads true.
  EXPECT_FALSE(p.probes->detect());
  EXPECT_FALSE(p.probes->download({"a"}));
}

TEST_F(NodeProbeCoordinatorScenario, LateDownloadResultsAfterStopChangeNothing) {
  p.roundWith(round({"a", "b"}, {"a:80", "b:80"}));
  ASSERT_TRUE(p.probes->download({"a", "b"}));
  p.backend->answer(R"({"megabytes_per_second":2})");
  p.backend->answer(R"({"megabytes_per_second":2})");
  // Only the first node's run happens; the test then stops the coordinator and delivers the
  // leftover post.
  p.jobs.runNext();
  p.probes->stop();
  int before = p.changes;
  p.jobs.deliver();
  EXPECT_EQ(p.changes, before);
  EXPECT_TRUE(p.probes->downloading());
  EXPECT_TRUE(p.row(0).downloading);
  EXPECT_FALSE(p.row(0).megabytesPerSecond);
}

TEST_F(NodeProbeCoordinatorScenario, LabelsChainRepeatedNamesAndMalformedParts) {
  // "a" is listed twice, and both rows take the later result 120. The label sets the second row's
  // title, and the chain object reads as enabled.
  p.roundWith(round(
      {"a", "ZOMRA_CHAIN_EXIT", "a"}, {"a:80", "a:120"}, "A",
      R"(,"labels":{"ZOMRA_CHAIN_EXIT":"hk → jp"},"chain":{"enabled":true,"entry":"hk"})"));
  EXPECT_EQ(p.titles(), (std::vector<std::string>{"a", "hk → jp", "a"}));
  EXPECT_EQ(p.row(0).delay, 120) << "the later result of one name wins";
  EXPECT_EQ(p.row(2).delay, 120);
  EXPECT_TRUE(p.probes->chainEnabled());
  // A labels object with a number, results with a non-object, certificates with a
  // non-object: each counts as absent.
  std::string malformed =
      round({"a"}, {"a:10"}, "A",
            R"(,"labels":{"a":"x","b":1},"certificates":{"a":{"state":"valid"},"b":3},"chain":[1])");
  // Inserts a non-object 7 at the head of results; a results list holding it is ignored whole, as
  // are labels with a number and certificates with a non-object.
  malformed.replace(malformed.find("\"results\":["), 11, "\"results\":[7,");
  p.roundWith(malformed);
  EXPECT_EQ(p.titles(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(p.row(0).indicator, NI::testing);
  EXPECT_EQ(p.row(0).certificate.state, "unknown");
  // A chain that is not an object reads as disabled, yet chain() still returns an object.
  EXPECT_FALSE(p.probes->chainEnabled());
  EXPECT_TRUE(p.probes->chain().is_object());
  // No names list at all: no rows.
  p.roundWith(R"({"names":["a",1],"fingerprint":"A"})");
  EXPECT_TRUE(p.probes->rows().empty());
}

TEST(NodeProbeCoordinatorTest, TimerStartStopAndMessagesInChinese) {
  UseLanguage language(Lang::zh);
  Probes p;
  EXPECT_EQ(p.probes->message(), "正在读取订阅节点…");
  p.backend->answer(round({"a"}, {"a:80"}));
  // start creates a 180 s timer and runs a round at once.
  p.probes->start();
  EXPECT_TRUE(p.timer.alive());
  EXPECT_EQ(p.timer.interval(), 180s);
  EXPECT_TRUE(p.probes->checking()) << "start runs a round at once";
  EXPECT_EQ(p.probes->message(), "正在检测延迟与可用性…");
  // The tick finds a round running and queues nothing: the pending count stays at 1.
  p.timer.fire();  // a tick during a round does nothing
  EXPECT_EQ(p.jobs.pending(), 1u);
  p.jobs.settle();
  EXPECT_EQ(p.probes->message(), "已完成第 1 轮检测 · 每 3 分钟自动检测");
  p.backend->answer(round({"a"}, {"a:80"}));
  // With no round running, a tick starts round 2.
  p.timer.fire();
  EXPECT_TRUE(p.probes->checking());
  p.jobs.settle();
  EXPECT_EQ(p.probes->roundCount(), 2);

  ASSERT_TRUE(p.probes->download({"a"}));
  EXPECT_EQ(p.probes->message(), "正在进行实际下载测速…");
  p.backend->answer(R"({"megabytes_per_second":1})");
  p.jobs.runNext();
  p.jobs.deliver();
  EXPECT_EQ(p.probes->message(), "下载测速已完成 · 每节点使用 1 MB 样本");

  // stop destroys the timer handle, stops the backend and refuses later rounds.
  p.probes->stop();
  EXPECT_FALSE(p.timer.alive());
  EXPECT_TRUE(p.backend->stopped);
  EXPECT_FALSE(p.probes->detect());

  // The timer holds the coordinator weakly: a tick after it is gone does nothing.
  auto tick = p.timer.tick();
  std::weak_ptr<NodeProbeCoordinator> watch = p.probes;
  p.probes.reset();
  // The weak pointer expires, so neither the timer nor its tick keeps the coordinator alive, and
  // calling the tick afterwards is harmless.
  EXPECT_TRUE(watch.expired());
  tick();
}

}  // namespace
}  // namespace qorvane::ui
