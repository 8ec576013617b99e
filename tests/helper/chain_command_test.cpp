// chain status, enable and disable on a runtime folder with the stand-in
// core, stopped and running; the guard against another writer; roll-back;
// and the chain carry-over of node changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helper/chain_carry_over.h"
#include "helper/commands/chain.h"
#include "helper/commands/node_manager.h"
#include "helper/runtime_home.h"
#include "model/yaml.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;
using Files = std::map<std::string, std::string>;

// The record after a switch-on, left open. Tests append ,"applied":…} for the printed answer or a
// bare } for the state file, so the file equals the answer minus applied. It keeps both select
// groups as they were, plus the prior DNS enable and proxy-server-nameserver values. Each of those
// has an exists flag, so an absent key can be told apart from a null one.
const char kOnState[] =
    R"({"enabled":true,"entry":"a","exit":"c","original_groups":[{"name":"PROXY","type":"select","use":["nodes"]},)"
    R"({"name":"手动选择","type":"select","use":["nodes"]}],"original_dns_enable":{"exists":true,"value":false},)"
    R"("original_dns_proxy-server-nameserver":{"exists":false,"value":null})";

class ChainCommandTest : public ::testing::Test {
 protected:
  // Prefixes the words with chain and runs the helper on the runtime folder with empty input.
  // QORVANE_LANG is added after any extra variables.
  std::pair<std::string, int> chain(const std::vector<std::string>& words, const char* lang = "en",
                                    const qt::EnvChanges& extra = {}) {
    qt::EnvChanges env = extra;
    env.emplace_back("QORVANE_LANG", lang);
    std::vector<std::string> all{"chain"};
    all.insert(all.end(), words.begin(), words.end());
    qt::ProgramResult r = rt.helper(all, "", env);
    // Errors are expected on standard output as JSON, so anything on standard error fails the
    // test.
    EXPECT_EQ(r.err, "") << r.describe();
    return {r.out, r.exit_code};
  }
  void expect_chain(const std::vector<std::string>& words, const std::string& out, int status,
                    const char* lang = "en") {
    auto [printed, code] = chain(words, lang);
    // The answer must be exactly one line: the expected text plus a newline.
    EXPECT_EQ(printed, out + "\n") << words[0];
    EXPECT_EQ(code, status) << printed;
  }
  // "<absent>" marks a missing file, so it can be compared like any content.
  std::string file(const std::string& name) {
    return qt::read_file(rt.path(name)).value_or("<absent>");
  }

  qt::RuntimeHome rt;
};

// With no state file the chain is off, with empty node names. A state that is not an object is an
// error with exit status 1, and so is a missing node file.
TEST_F(ChainCommandTest, Status) {
  expect_chain({"status"}, R"({"enabled":false,"entry":"","exit":"","names":["a","b","c"]})", 0);
  qt::write_file(rt.path(".zomra-chain.json"),
                 R"({"exit":"c","enabled":true,"entry":"a","names":[1],"x":2})");
  // The state file keeps its key order and unknown keys. names is dropped and appended afresh from
  // the node file.
  expect_chain({"status"}, R"({"exit":"c","enabled":true,"entry":"a","x":2,"names":["a","b","c"]})",
               0);
  qt::write_file(rt.path(".zomra-chain.json"), "[]");
  expect_chain({"status"}, R"({"error":"无法读取链式配置。"})", 1, "zh");
  std::filesystem::remove(rt.path(".zomra-chain.json"));
  std::filesystem::remove(rt.path("providers/nodes.yaml"));
  expect_chain({"status"}, R"({"error":"Could not read the node file."})", 1);
  expect_chain({"enable", "--entry", "a", "--exit", "c"},
               R"({"error":"Could not read the node file."})", 1);
}

// Switching on with the core stopped rewrites config.yaml and the run copy but reports applied
// false. Switching off restores config.yaml byte for byte. Switching off while already off writes
// only the state file, with the names given.
TEST_F(ChainCommandTest, EnableThenDisableGivesTheConfigBackWithTheCoreStopped) {
  const Files before = rt.files();
  expect_chain({"enable", "--entry", "a", "--exit", "c"},
               std::string(kOnState) + R"(,"applied":false})", 0);
  EXPECT_EQ(file(".zomra-chain.json"), std::string(kOnState) + "}");
  const std::string config = file("config.yaml");
  // The chain's groups now send traffic to the ZOMRA_CHAIN_EXIT proxy.
  EXPECT_NE(config.find("proxies: [\"ZOMRA_CHAIN_EXIT\"]"), std::string::npos) << config;
  // The run copy is written too, with the secret filled in; no .config.yaml.notun appears.
  EXPECT_EQ(file(".run-config.yaml"), run_config_text(config, rt.secret));
  EXPECT_EQ(file(".config.yaml.notun"), "<absent>");

  expect_chain({"disable", "--entry", "a", "--exit", "c"},
               R"({"enabled":false,"entry":"a","exit":"c","applied":false})", 0);
  EXPECT_EQ(file("config.yaml"), rt.config_text());
  EXPECT_EQ(file(".run-config.yaml"), run_config_text(rt.config_text(), rt.secret));
  // Off while off: only the state file, with the names given, and no `applied`.
  expect_chain({"disable", "--entry", "x", "--exit", "y"},
               R"({"enabled":false,"entry":"x","exit":"y"})", 0);
  EXPECT_EQ(file(".zomra-chain.json"), R"({"enabled":false,"entry":"x","exit":"y"})");
  // Only the state file and the run copy may differ from the start; every other file must be as it
  // was.
  Files after = rt.files();
  after.erase(".zomra-chain.json");
  after.erase(".run-config.yaml");
  EXPECT_EQ(qt::RuntimeHome::differences(before, after), "");
}

// With the core running, the group choice changes live and applied is true.
TEST_F(ChainCommandTest, EnableAndDisableAgainstTheRunningCore) {
  rt.start_core();
  EXPECT_EQ(rt.group_choice(), "a");
  expect_chain({"enable", "--entry", "a", "--exit", "c"},
               std::string(kOnState) + R"(,"applied":true})", 0);
  EXPECT_EQ(rt.group_choice(), "ZOMRA_CHAIN_EXIT");
  EXPECT_EQ(rt.group_choice("%E6%89%8B%E5%8A%A8%E9%80%89%E6%8B%A9"), "ZOMRA_CHAIN_EXIT");
  // Moving the chain keeps the originals of the first switch-on.
  auto [moved, status] = chain({"enable", "--entry", "b", "--exit", "a"});
  EXPECT_EQ(status, 0) << moved;
  // original_groups still holds the groups from before the first switch-on, not the chain's own.
  // Switching off after a move therefore restores the real originals.
  EXPECT_NE(moved.find(R"("original_groups":[{"name":"PROXY","type":"select","use":["nodes"]})"),
            std::string::npos);
  expect_chain({"disable", "--entry", "b", "--exit", "a"},
               R"({"enabled":false,"entry":"b","exit":"a","applied":true})", 0);
  EXPECT_NE(rt.group_choice(), "ZOMRA_CHAIN_EXIT");
  // Off again, config.yaml is back to the text the folder began with.
  EXPECT_EQ(file("config.yaml"), rt.config_text());
}

// Each refusal exits 1 and changes no file. The cases are equal entry and exit, an entry that is
// not a real proxy, a missing --entry, a failed core check and an unknown subcommand.
TEST_F(ChainCommandTest, RefusalsWriteNothing) {
  const Files before = rt.files();
  expect_chain({"enable", "--entry", "a", "--exit", "a"},
               R"({"error":"Choose different entry and exit nodes."})", 1);
  expect_chain({"enable", "--entry", "a", "--exit", "d"},
               R"({"error":"请选择两个实际代理节点作为入口和出口。"})", 1, "zh");
  expect_chain(
      {"enable", "--exit", "c"},
      R"({"error":"The entry or exit node is no longer in the subscription. Choose again."})", 1);
  // This variable makes the core check fail, so the refusal comes after the chain config is built
  // but before anything is saved.
  auto [refused, status] =
      chain({"enable", "--entry", "a", "--exit", "c"}, "en", {{"MIHOMO_STANDIN_CHECK_FAIL", "1"}});
  EXPECT_EQ(refused,
            "{\"error\":\"The chain config failed the core check; nothing was saved.\"}\n");
  EXPECT_EQ(status, 1);
  expect_chain({"frob"}, R"({"error":"Could not read or apply the chain config."})", 1);
  EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "");
}

// When the no-tun copy exists it gets the same chain edit, and config.yaml stays equal to that
// copy plus its tun block. Switching off restores both files.
TEST_F(ChainCommandTest, TheNoTunCopyFollowsWhenItExists) {
  const std::string notun = rt.config_text();
  const std::string tun = notun + "tun:\n  enable: true\n";
  qt::write_file(rt.path("config.yaml"), tun);
  qt::write_file(rt.path(".config.yaml.notun"), notun);
  expect_chain({"enable", "--entry", "a", "--exit", "c"},
               std::string(kOnState) + R"(,"applied":false})", 0);
  EXPECT_EQ(file(".config.yaml.notun") + "tun:\n  enable: true\n", file("config.yaml"));
  expect_chain({"disable", "--entry", "a", "--exit", "c"},
               R"({"enabled":false,"entry":"a","exit":"c","applied":false})", 0);
  EXPECT_EQ(file(".config.yaml.notun"), notun);
  EXPECT_EQ(file("config.yaml"), tun);
}

// The validate hook runs after set_chain has read config.yaml and before it writes, so a write
// there acts as another writer. set_chain sees the change and refuses. The other writer's text
// stays in place and every other file is untouched.
TEST_F(ChainCommandTest, AnotherWriterBetweenReadAndWrite) {
  rt.env().set("QORVANE_LANG", "en");
  ChainOps ops = chain_operations();
  const std::string edited = rt.config_text() + "# edited by the routing window\n";
  ops.validate_with_core = [&](const std::string& home, const std::string& text) {
    qt::write_file(home + "/config.yaml", edited);
    return validate_with_core(home, text);
  };
  const Files before = rt.files();
  auto r = set_chain(rt.home, ChainSwitch::on, "a", "c", ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The config has changed. Reopen the settings.");
  Files after = rt.files();
  // files() prefixes each content with "file:".
  EXPECT_EQ(after["config.yaml"], "file:" + edited);
  after["config.yaml"] = before.at("config.yaml");
  EXPECT_EQ(qt::RuntimeHome::differences(before, after), "");
}

// The real reload, reported as failed for the first `failing` calls.
ChainOps failing_reloads(int failing, int* calls) {
  ChainOps ops = chain_operations();
  ops.reload_core = [failing, calls](const std::string& home, const std::string& path,
                                     const ChainConfig& settings) -> Outcome {
    Outcome real = reload_core(home, path, settings);
    if ((*calls)++ < failing) return fail(std::string("reload failed"));
    return real;
  };
  return ops;
}

// With one failure, the apply reload fails, the files are put back and the second reload restores
// the core. So calls is 2 and the group is back on a.
TEST_F(ChainCommandTest, FailedReloadPutsEveryFileAndTheCoreBack) {
  rt.start_core();
  // The core was started from a run copy that has since gone: it is made again from the start text.
  std::filesystem::remove(rt.path(".run-config.yaml"));
  rt.env().set("QORVANE_LANG", "en");
  const Files before = rt.files();
  int calls = 0;
  auto r = set_chain(rt.home, ChainSwitch::on, "a", "c", failing_reloads(1, &calls));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Chain settings did not take effect; the original config was restored.");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rt.group_choice(), "a");
  Files after = rt.files();
  // The missing run copy is written again from the original config and the secret.
  EXPECT_EQ(after[".run-config.yaml"], "file:" + run_config_text(rt.config_text(), rt.secret));
  after.erase(".run-config.yaml");
  EXPECT_EQ(qt::RuntimeHome::differences(before, after), "");

  calls = 0;
  rt.env().set("QORVANE_LANG", "zh");
  // With two failures the restoring reload fails too. The error then says the files were restored
  // but the core was not.
  auto stuck = set_chain(rt.home, ChainSwitch::on, "a", "c", failing_reloads(2, &calls));
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error(), "保存失败，文件已恢复，但内核还原失败，请重新启动代理。");
  // Even then, no file keeps the chain.
  after = rt.files();
  after.erase(".run-config.yaml");
  EXPECT_EQ(qt::RuntimeHome::differences(before, after), "");
}

// Saving the exit node through node-manager rebuilds ZOMRA_CHAIN_EXIT from the new fields, with
// dialer-proxy set to ZOMRA_CHAIN_ENTRY, and reloads the core in the same call.
TEST_F(ChainCommandTest, NodeChangesCarryTheChainOver) {
  rt.start_core();
  expect_chain({"enable", "--entry", "a", "--exit", "c"},
               std::string(kOnState) + R"(,"applied":true})", 0);

  // The exit node edited: the chain is rebuilt from it in the same transaction.
  const std::string new_c =
      R"({"name":"c","type":"ss","server":"127.0.0.1","port":1033,"cipher":"aes-128-gcm","password":"z"})";
  qt::ProgramResult saved = rt.helper({"node-manager", "save", "--name", "c"}, new_c);
  EXPECT_EQ(saved.out, "{\"name\":\"c\",\"applied\":true}\n") << saved.describe();
  JsonValue config = parse_yaml(file("config.yaml")).value();
  EXPECT_EQ(
      to_json_text(config.get("proxies")->as_array().back()),
      R"({"name":"ZOMRA_CHAIN_EXIT","type":"ss","server":"127.0.0.1","port":1033,"cipher":"aes-128-gcm",)"
      R"("password":"z","dialer-proxy":"ZOMRA_CHAIN_ENTRY"})");
  EXPECT_EQ(file(".run-config.yaml"), run_config_text(file("config.yaml"), rt.secret));
  EXPECT_EQ(rt.group_choice(), "ZOMRA_CHAIN_EXIT");

  // The exit renamed away: the chain goes off, the state file keeps the old names.
  std::string renamed = new_c;
  // The first exact match of "c" with its quotes is the name's value, because the cipher key is
  // longer.
  renamed.replace(renamed.find("\"c\""), 3, "\"c2\"");
  saved = rt.helper({"node-manager", "save", "--name", "c"}, renamed);
  EXPECT_EQ(saved.out, "{\"name\":\"c2\",\"applied\":true}\n") << saved.describe();
  // Renaming the exit away turns the chain off and restores config.yaml. The state file keeps the
  // old names.
  EXPECT_EQ(file(".zomra-chain.json"), R"({"enabled":false,"entry":"a","exit":"c"})");
  EXPECT_EQ(file("config.yaml"), rt.config_text());
  EXPECT_NE(rt.group_choice(), "ZOMRA_CHAIN_EXIT");
  // The running core now lists the renamed node and no chain proxies.
  EXPECT_EQ(rt.loaded_names(), (std::vector<std::string>{"a", "b", "c2", "d"}));
}

// With the core stopped, renaming the entry away turns the chain off and restores config.yaml. The
// run copy stays as the switch-on wrote it.
TEST_F(ChainCommandTest, CarryOverWithTheCoreStoppedLeavesTheRunCopyAlone) {
  expect_chain({"enable", "--entry", "a", "--exit", "c"},
               std::string(kOnState) + R"(,"applied":false})", 0);
  const std::string run_copy = file(".run-config.yaml");
  rt.env().set("QORVANE_LANG", "en");
  auto deleted_entry = save_node(
      rt.home, "a",
      R"({"name":"a2","type":"ss","server":"h","port":1,"cipher":"aes-128-gcm","password":"p"})",
      node_operations());
  ASSERT_TRUE(deleted_entry.ok()) << deleted_entry.error();
  EXPECT_EQ(to_json_text(*deleted_entry), R"({"name":"a2","applied":false})");
  EXPECT_EQ(file("config.yaml"), rt.config_text());
  EXPECT_EQ(file(".run-config.yaml"), run_copy);
}

// reapply_chain only plans: it returns the writes a node change needs, each as a full path and its
// content.
TEST_F(ChainCommandTest, CarryOverPlans) {
  rt.env().set("QORVANE_LANG", "en");
  JsonArray nodes =
      parse_json(
          R"([{"name":"a","type":"ss","server":"h","port":1},{"name":"c","type":"ss","server":"h","port":2}])")
          .value()
          .as_array();
  // Chain off: nothing to plan, whatever the list.
  auto off = reapply_chain(rt.home, nodes);
  // While the chain is off, it plans nothing, whatever the node list.
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->empty());

  ASSERT_TRUE(set_chain(rt.home, ChainSwitch::on, "a", "c", chain_operations()).ok());
  // Planned paths come sorted by name. When the no-tun copy exists, it is planned alongside the
  // run copy, the state file and config.yaml.
  qt::write_file(rt.path(".config.yaml.notun"), "proxy-groups: []\n");
  auto kept = reapply_chain(rt.home, nodes);
  ASSERT_TRUE(kept.ok()) << kept.error();
  std::vector<std::string> planned;
  // Strips the home folder and the slash after it, leaving names relative to the folder.
  for (const auto& [path, content] : *kept) planned.push_back(path.substr(rt.home.size() + 1));
  EXPECT_EQ(planned, (std::vector<std::string>{".config.yaml.notun", ".run-config.yaml",
                                               ".zomra-chain.json", "config.yaml"}));

  // A subscription update can bring an entry of type "direct".
  nodes[0] = parse_json(R"({"name":"a","type":"direct"})").value();
  // A direct entry is not a real proxy, so the plan fails.
  auto direct = reapply_chain(rt.home, nodes);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), "Choose two real proxy nodes as the entry and exit.");
}

}  // namespace
}  // namespace qorvane
