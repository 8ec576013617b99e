// Every change of the helper that replaces several files, killed at each of
// its renames in turn: a later command finds the whole old or the whole new
// set of files, no journal and no temporaries, and the change tried again
// ends as an unkilled run does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helper/runtime_home.h"
#include "rule_data_fixture.h"
#include "support/crash_point.h"
#include "support/http_server.h"

namespace qorvane {
namespace {

namespace fs = std::filesystem;
namespace qt = qorvane::testing;

const std::string kNewNode =
    R"({"name":"mine","type":"ss","server":"127.0.0.1","port":2001,"cipher":"aes-128-gcm","password":"p"})";

// What the system's temporary folder holds, by name: a test session's or a
// rule-data check's folder left there shows up.
void add_temporary_folder(qt::FolderState& state, const std::string& tmp) {
  for (const auto& entry : fs::directory_iterator(tmp))
    state["$TMPDIR/" + entry.path().filename().string()] = "entry";
}

class HelperCrashPoints : public ::testing::Test {
 protected:
  // The runtime folder but the fixture's programs, scripts, rule data, log
  // and pid file, and the temporary folder.
  qt::FolderState state() const {
    qt::FolderState state = qt::folder_state(rt.home, qt::RuntimeHome::is_fixture_entry);
    add_temporary_folder(state, std::getenv("TMPDIR"));
    return state;
  }

  std::vector<std::string> with_home(std::vector<std::string> words) const {
    words.push_back("--home");
    words.push_back(rt.home);
    return words;
  }

  // The change `words` from the folder as it is now; with_core starts the
  // stand-in before each round and stops it after.
  qt::CrashPointChange change(const std::vector<std::string>& words, const std::string& input = "",
                              bool with_core = false) {
    const qt::FolderState start = qt::folder_state(rt.home, qt::RuntimeHome::is_fixture_entry);
    qt::CrashPointChange c;
    c.prepare = [this, start, with_core] {
      qt::restore_folder_state(rt.home, start, qt::RuntimeHome::is_fixture_entry);
      if (with_core) rt.start_core();
    };
    c.killed = [this, words, input](int n) {
      qt::RunOptions options;
      options.stdin_text = input;
      options.timeout = std::chrono::seconds(60);
      return qt::run_killed_at_rename(qt::helper_program(), with_home(words), n, options);
    };
    c.whole = [this, words, input] { return rt.helper(words, input); };
    c.later = [this] {
      qt::ProgramResult r = rt.helper({"node-manager", "status"});
      EXPECT_TRUE(r.ok()) << r.describe();
    };
    c.state = [this] { return state(); };
    c.finish = [this] { rt.kill_core(); };
    return c;
  }

  void enable_chain(const std::string& exit = "c") {
    qt::ProgramResult r = rt.helper({"chain", "enable", "--entry", "a", "--exit", exit});
    ASSERT_TRUE(r.ok()) << r.describe();
  }
  std::string file(const std::string& name) const {
    return qt::read_file(rt.path(name)).value_or("<absent>");
  }

  qt::RuntimeHome rt;
};

// The record and one rename for each file replaced, at least.
TEST_F(HelperCrashPoints, NodeManagerSaveOfANewNode) {
  EXPECT_GE(qt::expect_every_crash_point_recovers(change({"node-manager", "save"}, kNewNode)), 4);
  EXPECT_NE(file("custom-nodes.json").find("\"mine\""), std::string::npos);
}

TEST_F(HelperCrashPoints, NodeManagerDeleteOfTheChainExitSwitchesTheChainOff) {
  qt::ProgramResult saved = rt.helper({"node-manager", "save"}, kNewNode);
  ASSERT_TRUE(saved.ok()) << saved.describe();
  enable_chain("mine");
  EXPECT_GE(qt::expect_every_crash_point_recovers(
                change({"node-manager", "delete", "--name", "mine"})),
            4);
  EXPECT_EQ(file("custom-nodes.json").find("\"mine\""), std::string::npos);
  EXPECT_NE(file(".zomra-chain.json").find("\"enabled\":false"), std::string::npos);
  EXPECT_EQ(file("config.yaml"), rt.config_text());
}

TEST_F(HelperCrashPoints, ChainEnable) {
  EXPECT_GE(qt::expect_every_crash_point_recovers(
                change({"chain", "enable", "--entry", "a", "--exit", "c"})),
            4);
  EXPECT_NE(file("config.yaml").find("ZOMRA_CHAIN_EXIT"), std::string::npos);
}

TEST_F(HelperCrashPoints, ChainDisable) {
  enable_chain();
  EXPECT_GE(qt::expect_every_crash_point_recovers(
                change({"chain", "disable", "--entry", "a", "--exit", "c"})),
            4);
  EXPECT_EQ(file("config.yaml"), rt.config_text());
}

class SubscriptionCrashPoints : public HelperCrashPoints {
 protected:
  void SetUp() override { server.start(); }
  qt::TestServer server;
};

TEST_F(SubscriptionCrashPoints, Update) {
  std::string moved = qt::kSubscription;
  moved.replace(moved.find("1002"), 4, "1777");
  server.on("/sub", qt::ScriptedAnswer::text(moved));
  EXPECT_GE(qt::expect_every_crash_point_recovers(
                change({"subscription", "update", server.url("/sub")}, "", true)),
            4);
  EXPECT_EQ(file(".sub-url"), server.url("/sub"));
}

TEST_F(SubscriptionCrashPoints, UpdateThatDropsTheChainEntry) {
  enable_chain();
  std::string without_a = qt::kSubscription;
  const size_t line_a = without_a.find("  - {name: a");
  without_a.erase(line_a, without_a.find("  - {name: b") - line_a);
  server.on("/sub", qt::ScriptedAnswer::text(without_a));
  EXPECT_GE(qt::expect_every_crash_point_recovers(
                change({"subscription", "update", server.url("/sub")}, "", true)),
            7);
  EXPECT_NE(file(".zomra-chain.json").find("\"enabled\":false"), std::string::npos);
  EXPECT_EQ(file("config.yaml"), rt.config_text());
}

// The rule-data install from the local source: three files replaced together.
TEST(GeodataCrashPoints, InstallOfEveryFile) {
  qt::RuleSource source;
  source.serve_all();
  qt::RuleHome home(
      {{"geoip.dat", "truncated"}, {"geosite.dat", "truncated"}, {"country.mmdb", "truncated"}});
  // The lock file stays once made, and the stamp holds the time of the install.
  auto skipped = [](const std::string& relative) {
    return relative == ".geodata-update.lock" || relative == ".geodata-updated-at";
  };
  const qt::FolderState start = qt::folder_state(home.home, skipped);
  qt::RunOptions options;
  options.env = source.env();
  options.env.push_back({"TMPDIR", home.tmp});
  options.env.push_back({"QORVANE_LANG", "en"});
  options.timeout = std::chrono::seconds(60);
  const std::vector<std::string> words{qt::helper_program(), "geodata", "--home", home.home};
  const std::vector<std::string> args(words.begin() + 1, words.end());

  qt::CrashPointChange c;
  c.prepare = [&] {
    qt::restore_folder_state(home.home, start, skipped);
    ::unlink(home.file(".geodata-updated-at").c_str());
  };
  c.killed = [&](int n) { return qt::run_killed_at_rename(words[0], args, n, options); };
  c.whole = [&] { return qt::run_program(words[0], args, options); };
  c.later = [&] {
    qt::ProgramResult r = qt::run_program(words[0], {"node-manager", "status", "--home", home.home},
                                          options);
    EXPECT_TRUE(r.ok()) << r.describe();
  };
  c.state = [&] {
    qt::FolderState state = qt::folder_state(home.home, skipped);
    add_temporary_folder(state, home.tmp);
    return state;
  };
  EXPECT_GE(qt::expect_every_crash_point_recovers(c), 4);
  for (std::string_view name : kRuleDataNames)
    EXPECT_EQ(qt::read_file(home.file(std::string(name))), qt::rule_fixture("good", std::string(name)));
}

}  // namespace
}  // namespace qorvane
