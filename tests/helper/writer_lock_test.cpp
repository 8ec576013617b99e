// Changes of one runtime folder that overlap: each holds the folder's writer
// lock from its first read to its commit, so the second waits and reads
// afresh, and nothing either of them reported is lost. A writer that waits
// too long fails before writing; readers never wait.
#include "runtime/writer_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "helper/runtime_home.h"
#include "model/subscription_body.h"
#include "rule_data_fixture.h"
#include "runtime/journal.h"
#include "support/http_server.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;
using namespace std::chrono_literals;

const char kBusyEn[] = "Another configuration change is in progress. Please try again later.";

std::string own_node(const std::string& name, int port) {
  return R"({"name":")" + name + R"(","type":"ss","server":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"cipher":"aes-128-gcm","password":"p"})";
}

// Whether another process holds the writer lock of home now.
bool lock_held(const std::string& home) {
  auto lock = runtime::WriterLock::take(home, runtime::kTryOnce);
  return !lock && lock.error() == EWOULDBLOCK;
}

// Waits until a writer holds the lock (two probes in a row), at most limit.
bool wait_until_locked(const std::string& home, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int seen = 0;
  while (std::chrono::steady_clock::now() < end) {
    seen = lock_held(home) ? seen + 1 : 0;
    if (seen >= 2) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One command of a pair: the helper's words (or another program) and its input.
struct Step {
  std::vector<std::string> words;
  std::string input = {};
  std::string program = {};  // empty: the helper, with --home
};

class OverlappingChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    server.on("/sub", qt::ScriptedAnswer::text(qt::kSubscription));
    server.start();
    rule_source.serve_all();
  }

  qt::ProgramResult run(const Step& step, const qt::EnvChanges& extra) {
    qt::RunOptions options;
    options.stdin_text = step.input;
    options.timeout = std::chrono::seconds(90);
    options.env = rule_source.env();
    options.env.push_back({"QORVANE_LANG", "en"});
    options.env.push_back({"QORVANE_WRITER_WAIT", "60"});
    for (const auto& change : extra) options.env.push_back(change);
    std::vector<std::string> args = step.words;
    if (!step.program.empty()) return qt::run_program(step.program, args, options);
    args.push_back("--home");
    args.push_back(rt.home);
    return qt::run_program(qt::helper_program(), args, options);
  }

  // The first step with a slow core check inside its lock, the second once
  // the first holds the lock.
  std::pair<qt::ProgramResult, qt::ProgramResult> overlap(const Step& first, const Step& second) {
    qt::ProgramResult a, b;
    std::thread slow([&] { a = run(first, {{"MIHOMO_STANDIN_CHECK_SLEEP", "2"}}); });
    EXPECT_TRUE(wait_until_locked(rt.home, 30s));
    b = run(second, {});
    slow.join();
    return {a, b};
  }

  std::string file(const std::string& name) const {
    return qt::read_file(rt.path(name)).value_or("<absent>");
  }
  // Whether the node store file (JSON) or the provider file (YAML) lists node.
  bool has_node(const std::string& file_name, const std::string& node) const {
    if (file_name.ends_with(".json"))
      return file(file_name).find("\"name\":\"" + node + "\"") != std::string::npos;
    auto nodes = load_node_file(rt.path(file_name));
    if (!nodes) return false;
    for (const JsonValue& entry : *nodes)
      if (const std::string* name = entry.get_string("name"); name != nullptr && *name == node)
        return true;
    return false;
  }

  // Every own node is in the store and in the core's list, which is the
  // subscription followed by the own nodes; the chain flag agrees with config.yaml.
  void expect_whole_store(const std::vector<std::string>& own_nodes) {
    for (const std::string& node : own_nodes) {
      EXPECT_TRUE(has_node("custom-nodes.json", node)) << node;
      EXPECT_TRUE(has_node("providers/nodes.yaml", node)) << node;
    }
    auto subscription = load_node_file(rt.path("providers/subscription.yaml"));
    auto effective = load_node_file(rt.path("providers/nodes.yaml"));
    ASSERT_TRUE(subscription.ok() && effective.ok());
    EXPECT_EQ(effective->size(), subscription->size() + own_nodes.size());
    EXPECT_EQ(chain_flag(), file("config.yaml").find("ZOMRA_CHAIN_EXIT") != std::string::npos);
  }
  bool chain_flag() const {
    return file(".zomra-chain.json").find("\"enabled\":true") != std::string::npos;
  }

  qt::RuntimeHome rt;
  qt::TestServer server;
  qt::RuleSource rule_source;
};

TEST_F(OverlappingChanges, EveryReportedChangeStands) {
  const Step save_a1{{"node-manager", "save"}, own_node("a1", 2101)};
  const Step save_a2{{"node-manager", "save"}, own_node("a2", 2102)};
  const Step chain_on{{"chain", "enable", "--entry", "a", "--exit", "c"}};
  const Step update{{"subscription", "update", server.url("/sub")}};
  const Step geodata{{"geodata", "--files", "geoip.dat"}};
  const Step routing{{rt.home}, "", QORVANE_ROUTING_SAVE};
  struct Row {
    const char* name;
    Step first, second;
    std::vector<std::string> own_nodes;  // expected in custom-nodes.json and providers/nodes.yaml
    bool rule_data_new = false;
  } rows[] = {
      {"two saves", save_a1, save_a2, {"a1", "a2"}},
      {"save, then chain enable", save_a1, chain_on, {"a1"}},
      {"chain enable, then save", chain_on, save_a2, {"a2"}},
      {"save, then subscription update", save_a1, update, {"a1"}},
      {"chain enable, then routing save", chain_on, routing, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rt.kill_core();
    for (const char* name : {"custom-nodes.json", ".zomra-chain.json", ".sub-url",
                             ".config.yaml.notun", ".zomra-rules-backup.yaml"})
      ::unlink(rt.path(name).c_str());
    qt::write_file(rt.path("config.yaml"), rt.config_text(), 0600);
    qt::write_file(rt.path("providers/subscription.yaml"), qt::kSubscription, 0600);
    qt::write_file(rt.path("providers/nodes.yaml"), qt::kSubscription, 0600);

    auto [a, b] = overlap(row.first, row.second);
    // Whatever reported success is there; a failure wrote nothing of its own.
    for (const auto* result : {&a, &b}) {
      if (result->ok()) continue;
      // Only the routing save may fail: config.yaml changed since it loaded it.
      EXPECT_EQ(result, &b) << result->describe();
      EXPECT_EQ(row.second.program, QORVANE_ROUTING_SAVE) << result->describe();
    }
    expect_whole_store(row.own_nodes);
    const bool chain_asked =
        row.first.words == chain_on.words || row.second.words == chain_on.words;
    EXPECT_EQ(chain_flag(), chain_asked);
    EXPECT_FALSE(qt::path_exists(rt.path(runtime::kJournalFolder)));
  }
}

// A subscription update and another change, both started while a third
// writer (this test) holds the lock: each downloads or checks what it can
// outside it, then they run back to back on the lock, whichever comes first.
TEST_F(OverlappingChanges, QueuedBehindAThirdWriter) {
  struct Row {
    const char* name;
    Step other;
    std::vector<std::string> own_nodes;
    bool rule_data_new;
  } rows[] = {
      {"subscription update and a save",
       {{"node-manager", "save"}, own_node("a2", 2102)},
       {"a1", "a2"},
       false},
      {"subscription update and a rule-data install",
       {{"geodata", "--files", "geoip.dat"}},
       {"a1"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rt.kill_core();
    ::unlink(rt.path("custom-nodes.json").c_str());
    qt::write_file(rt.path("providers/nodes.yaml"), qt::kSubscription, 0600);
    ASSERT_TRUE(run({{"node-manager", "save"}, own_node("a1", 2101)}, {}).ok());
    qt::write_file(rt.path("geoip.dat"), "old rule data", 0644);
    qt::ProgramResult update, other;
    {
      auto taken = runtime::WriterLock::take(rt.home, runtime::kTryOnce);
      ASSERT_TRUE(taken.ok());
      std::optional<runtime::WriterLock> held(std::move(taken).value());
      std::thread first([&] {
        update = run({{"subscription", "update", server.url("/sub")}}, {});
      });
      std::thread second([&] { other = run(row.other, {}); });
      // Long enough for the download and the checks; each then waits for the lock.
      std::this_thread::sleep_for(4s);
      held.reset();
      first.join();
      second.join();
    }
    EXPECT_TRUE(update.ok()) << update.describe();
    EXPECT_TRUE(other.ok()) << other.describe();
    EXPECT_EQ(file(".sub-url"), server.url("/sub"));
    expect_whole_store(row.own_nodes);
    EXPECT_EQ(qt::read_file(rt.path("geoip.dat")),
              row.rule_data_new ? qt::rule_fixture("good", "geoip.dat") : "old rule data");
    EXPECT_FALSE(qt::path_exists(rt.path(runtime::kJournalFolder)));
  }
}

// Another writer holds the lock past the wait: every writer fails in its
// own form with the busy message and writes nothing; readers answer at once.
TEST_F(OverlappingChanges, AWriterPastTheWaitFailsAndReadersDoNot) {
  auto held = runtime::WriterLock::take(rt.home, runtime::kTryOnce);
  ASSERT_TRUE(held.ok());
  const auto before = rt.files();
  const std::string json_error = std::string("{\"error\":\"") + kBusyEn + "\"}\n";
  struct Row {
    Step step;
    std::string out, err;
  } rows[] = {
      {{{"node-manager", "save"}, own_node("a1", 2101)}, json_error, ""},
      {{{"node-manager", "delete", "--name", "a"}}, json_error, ""},
      {{{"chain", "enable", "--entry", "a", "--exit", "c"}}, json_error, ""},
      {{{"chain", "disable"}}, json_error, ""},
      {{{"subscription", "update", server.url("/sub")}}, "", std::string("✗ ") + kBusyEn + "\n"},
      {{{"subscription", "fetch", server.url("/sub")}}, "", std::string("✗ ") + kBusyEn + "\n"},
      {{{"geodata", "--json", "--files", "geoip.dat"}},
       std::string("{\"event\":\"error\",\"message\":\"") + kBusyEn + "\"}\n",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step.words[0] + " " + row.step.words[1]);
    const auto start = std::chrono::steady_clock::now();
    qt::ProgramResult r = run(row.step, {{"QORVANE_WRITER_WAIT", "0.5"}});
    EXPECT_GE(qt::seconds_since(start), 0.5);
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    // The lines before the failure (download and check) stay; the last is the failure.
    EXPECT_TRUE(r.out.ends_with(row.out)) << r.out;
    EXPECT_TRUE(r.err.ends_with(row.err)) << r.err;
    auto after = rt.files();
    after.erase(".geodata-update.lock");  // the rule-data update's own lock, taken first
    EXPECT_TRUE(qt::RuntimeHome::differences(before, after).empty())
        << qt::RuntimeHome::differences(before, after);
  }
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"node-manager", "status"}, {"chain", "status"}}) {
    const auto start = std::chrono::steady_clock::now();
    qt::ProgramResult r = run({words}, {{"QORVANE_WRITER_WAIT", "60"}});
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_LT(qt::seconds_since(start), 20.0);
  }
}

}  // namespace
}  // namespace qorvane
