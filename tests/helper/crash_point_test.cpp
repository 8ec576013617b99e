// Every change of the helper that replaces several files, killed at each of
// its renames in turn: a later command finds the whole old or the whole new
// set of files, no journal and no temporaries, and the change tried again
// ends as an unkilled run does.
#include "support/crash_point.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helper/runtime_home.h"
#include "rule_data_fixture.h"
#include "support/http_server.h"

namespace qorvane {
namespace {

namespace fs = std::filesystem;
namespace qt = qorvane::testing;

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
  EXPECT_GE(
      qt::expect_every_crash_point_recovers(change({"node-manager", "save"}, qt::kCustomNode)), 4);
  EXPECT_NE(file("custom-nodes.json").find("\"mine\""), std::string::npos);
}

TEST_F(HelperCrashPoints, NodeManagerDeleteOfTheChainExitSwitchesTheChainOff) {
  qt::ProgramResult saved = rt.helper({"node-manager", "save"}, qt::kCustomNode);
  ASSERT_TRUE(saved.ok()) << saved.describe();
  enable_chain("mine");
  EXPECT_GE(
      qt::expect_every_crash_point_recovers(change({"node-manager", "delete", "--name", "mine"})),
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

// A runtime file kept in a folder of its own outside the runtime folder and
// linked in, as people keep dotfiles: a change killed at any rename is
// recovered too, the link put back as that link, and the file it names is
// never written through it.
struct LinkedFileChange {
  const char* what;
  const char* linked;
  std::vector<std::string> words;
  std::string input;
};

void PrintTo(const LinkedFileChange& row, std::ostream* out) {
  *out << row.what;
}

const LinkedFileChange kLinkedFileChanges[] = {
    {"ChainEnableOverALinkedConfig",
     "config.yaml",
     {"chain", "enable", "--entry", "a", "--exit", "c"},
     ""},
    {"NodeManagerSaveOverLinkedCustomNodes",
     "custom-nodes.json",
     {"node-manager", "save"},
     qt::kCustomNode},
};

class LinkedFileCrashPoints : public HelperCrashPoints,
                              public ::testing::WithParamInterface<LinkedFileChange> {};

TEST_P(LinkedFileCrashPoints, EveryKillPointRecovers) {
  const LinkedFileChange& row = GetParam();
  // The node store holds a node already, as it does once the user has one.
  const std::string other = R"({"name":"other","type":"ss","server":"127.0.0.1","port":2002,)"
                            R"("cipher":"aes-128-gcm","password":"p"})";
  qt::ProgramResult saved = rt.helper({"node-manager", "save"}, other);
  ASSERT_TRUE(saved.ok()) << saved.describe();
  qt::TempDir dotfiles;
  const std::string kept = dotfiles.file(row.linked);
  fs::rename(rt.path(row.linked), kept);
  fs::create_symlink(kept, rt.path(row.linked));
  const std::optional<std::string> old_text = qt::read_file(kept);

  EXPECT_GE(qt::expect_every_crash_point_recovers(change(row.words, row.input)), 4);
  EXPECT_EQ(qt::read_file(kept), old_text);
  EXPECT_NE(file(row.linked), *old_text);
}

INSTANTIATE_TEST_SUITE_P(Changes, LinkedFileCrashPoints, ::testing::ValuesIn(kLinkedFileChanges),
                         [](const auto& info) { return std::string(info.param.what); });

// A subscription update or save, each with a body the table makes from the
// usual one: without chain proxy, with chain proxy carried over (its entry
// moved), and with chain proxy switched off (its entry or exit dropped).
struct SubscriptionChange {
  const char* what;
  const char* action;
  bool chain_on;
  std::string (*body)();
  bool chain_stays_on;
};

std::string with_moved_port(const char* from) {
  std::string body = qt::kSubscription;
  body.replace(body.find(from), 4, "1777");
  return body;
}
std::string without_node(const char* name) {
  std::string body = qt::kSubscription;
  const size_t line = body.find(std::string("  - {name: ") + name);
  body.erase(line, body.find('\n', line) + 1 - line);
  return body;
}

void PrintTo(const SubscriptionChange& row, std::ostream* out) {
  *out << row.what;
}

const SubscriptionChange kSubscriptionChanges[] = {
    {"UpdateChainOff", "update", false, [] { return with_moved_port("1002"); }, false},
    {"SaveCarriesTheChainOver", "save", true, [] { return with_moved_port("1001"); }, true},
    {"UpdateDropsTheChainEntry", "update", true, [] { return without_node("a"); }, false},
    {"UpdateDropsTheChainExit", "update", true, [] { return without_node("c"); }, false},
};

class SubscriptionCrashPoints : public HelperCrashPoints,
                                public ::testing::WithParamInterface<SubscriptionChange> {
 protected:
  void SetUp() override { server.start(); }
  qt::TestServer server;
};

// The files it replaces, the record and the chain's, with the core reloaded.
TEST_P(SubscriptionCrashPoints, EveryKillPointRecovers) {
  const SubscriptionChange& row = GetParam();
  if (row.chain_on) enable_chain();
  server.on("/sub", qt::ScriptedAnswer::text(row.body()));
  EXPECT_GE(qt::expect_every_crash_point_recovers(
                change({"subscription", row.action, server.url("/sub")}, "", true)),
            row.chain_on ? 5 : 4);
  EXPECT_EQ(file(".sub-url"), server.url("/sub"));
  if (!row.chain_on) {
    EXPECT_EQ(file("config.yaml"), rt.config_text());
  } else if (row.chain_stays_on) {
    EXPECT_NE(file(".zomra-chain.json").find("\"enabled\":true"), std::string::npos);
    EXPECT_NE(file("config.yaml").find("port: 1777"), std::string::npos);
  } else {
    EXPECT_NE(file(".zomra-chain.json").find("\"enabled\":false"), std::string::npos);
    EXPECT_EQ(file("config.yaml"), rt.config_text());
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, SubscriptionCrashPoints,
                         ::testing::ValuesIn(kSubscriptionChanges),
                         [](const auto& info) { return std::string(info.param.what); });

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
    qt::ProgramResult r =
        qt::run_program(words[0], {"node-manager", "status", "--home", home.home}, options);
    EXPECT_TRUE(r.ok()) << r.describe();
  };
  c.state = [&] {
    qt::FolderState state = qt::folder_state(home.home, skipped);
    add_temporary_folder(state, home.tmp);
    return state;
  };
  EXPECT_GE(qt::expect_every_crash_point_recovers(c), 4);
  for (std::string_view name : kRuleDataNames)
    EXPECT_EQ(qt::read_file(home.file(std::string(name))),
              qt::rule_fixture("good", std::string(name)));
}

}  // namespace
}  // namespace qorvane
