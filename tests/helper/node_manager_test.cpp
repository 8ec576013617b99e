// node-manager: the output objects of every action, and the save and delete
// transaction against the stand-in core, stopped and running, with its
// failures: nothing written before the check, every file back after a
// failed write or reload.
#include "helper/commands/node_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helper/runtime_home.h"
#include "model/node_store.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;
using Files = std::map<std::string, std::string>;


class NodeManagerTest : public ::testing::Test {
 protected:
  // One helper run: its output line and exit status.
  std::pair<std::string, int> run(const std::vector<std::string>& words,
                                  const std::string& input = "", const char* lang = "en") {
    qt::ProgramResult r = rt.helper(words, input, {{"QORVANE_LANG", lang}});
    EXPECT_TRUE(r.started) << r.describe();
    EXPECT_EQ(r.err, "") << r.describe();
    return {r.out, r.exit_code};
  }
  void expect_output(const std::vector<std::string>& words, const std::string& input,
                     const std::string& out, int status, const char* lang = "en") {
    auto [printed, code] = run(words, input, lang);
    EXPECT_EQ(printed, out + "\n") << words[0] << " " << words[1];
    EXPECT_EQ(code, status) << printed;
  }
  qt::RuntimeHome rt;
};

TEST_F(NodeManagerTest, ReadingActions) {
  expect_output(
      {"node-manager", "status"}, "",
      R"({"nodes":[{"name":"a","origin":"subscription"},{"name":"b","origin":"subscription"},)"
      R"({"name":"c","origin":"subscription"},{"name":"d","origin":"subscription"}]})",
      0);
  expect_output(
      {"node-manager", "get", "--name", "b"}, "",
      R"({"name":"b","origin":"subscription","node":{"name":"b","type":"trojan","server":"127.0.0.1",)"
      R"("port":1002,"password":"y","udp":true},"config":"name: \"b\"\ntype: \"trojan\"\nserver: \"127.0.0.1\"\n)"
      R"(port: 1002\npassword: \"y\"\nudp: true\n"})",
      0);
  expect_output({"node-manager", "get", "--name", "zz"}, "",
                R"({"error":"The node no longer exists. Reopen Node Management."})", 1);
  expect_output({"node-manager", "get"}, "", R"({"error":"节点已不存在，请重新打开节点管理。"})", 1,
                "zh");
  expect_output({"node-manager", "parse"}, "", R"({"node":{},"config":""})", 0);
  expect_output(
      {"node-manager", "parse"}, R"({"port":1,"type":"ss","name":"n"})",
      R"({"node":{"name":"n","type":"ss","port":1},"config":"name: \"n\"\ntype: \"ss\"\nport: 1\n"})",
      0);
  expect_output({"node-manager", "parse"}, "two: [\n",
                R"({"error":"订阅 YAML 格式不正确或含不支持的对象。"})", 1, "zh");
  expect_output(
      {"node-manager", "delete", "--name", "a"}, "",
      R"({"error":"Subscription nodes cannot be deleted; they return when the subscription updates."})",
      1);
  expect_output({"node-manager", "delete", "--name", "a"}, "",
                R"({"error":"订阅节点不能删除，更新订阅时会重新出现。"})", 1, "zh");

  // A broken custom node file fails status with the reader's message.
  qt::write_file(rt.path("custom-nodes.json"), "{added: [");
  expect_output(
      {"node-manager", "status"}, "",
      R"({"error":"The subscription YAML is malformed or contains unsupported objects."})", 1);
}

TEST_F(NodeManagerTest, SaveAndDeleteWithTheCoreStopped) {
  const Files before = rt.files();
  expect_output({"node-manager", "save", "--name", ""}, qt::kCustomNode,
                R"({"name":"mine","applied":false})", 0);
  Files after = rt.files();
  EXPECT_EQ(after["custom-nodes.json"], "file:{\"added\":[" + qt::kCustomNode + "],\"edited\":{}}");
  EXPECT_NE(after["providers/nodes.yaml"].find("name: \"mine\""), std::string::npos);
  EXPECT_EQ(after.count(".run-config.yaml"), 0u);  // the core reads config.yaml when it starts
  EXPECT_EQ(after.size(), before.size() + 1) << "only custom-nodes.json is new";
  expect_output(
      {"node-manager", "get", "--name", "mine"}, "",
      R"({"name":"mine","origin":"added","node":)" + qt::kCustomNode +
          R"(,"config":"name: \"mine\"\ntype: \"ss\"\nserver: \"127.0.0.1\"\nport: 2001\ncipher: \"aes-128-gcm\"\npassword: \"p\"\n"})",
      0);

  // Editing a subscription node makes it "edited"; saving it unchanged makes it "subscription"
  // again.
  const std::string edited_a =
      R"({"name":"a","type":"ss","server":"127.0.0.1","port":1009,"cipher":"aes-128-gcm","password":"x"})";
  expect_output({"node-manager", "save", "--name", "a"}, edited_a,
                R"({"name":"a","applied":false})", 0);
  expect_output(
      {"node-manager", "status"}, "",
      R"({"nodes":[{"name":"a","origin":"edited"},{"name":"b","origin":"subscription"},)"
      R"({"name":"c","origin":"subscription"},{"name":"d","origin":"subscription"},{"name":"mine","origin":"added"}]})",
      0);
  expect_output(
      {"node-manager", "save", "--name", "a"},
      "name: a\ntype: ss\nserver: 127.0.0.1\nport: 1001\ncipher: aes-128-gcm\npassword: x\n",
      R"({"name":"a","applied":false})", 0);
  expect_output({"node-manager", "delete", "--name", "mine"}, "",
                R"({"name":"mine","origin":"added","applied":false})", 0);
  after = rt.files();
  EXPECT_EQ(after["custom-nodes.json"], "file:{\"added\":[],\"edited\":{}}");
  // Both provider files now hold the subscription in the writer's form.
  EXPECT_EQ(after["providers/nodes.yaml"], after["providers/subscription.yaml"]);
  EXPECT_EQ(after.size(), before.size() + 1);
}

TEST_F(NodeManagerTest, RefusalsWriteNothing) {
  const Files before = rt.files();
  // A new node with a taken name, and an own node renamed to a subscription node's name.
  expect_output(
      {"node-manager", "save"},
      R"({"name":"b","type":"ss","server":"h","port":1,"cipher":"aes-128-gcm","password":"p"})",
      R"({"error":"A node named \"b\" already exists. Choose another name."})", 1);
  expect_output(
      {"node-manager", "save"},
      R"({"name":"b","type":"ss","server":"h","port":1,"cipher":"aes-128-gcm","password":"p"})",
      R"({"error":"节点名称「b」已存在，请换一个名称。"})", 1, "zh");
  EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "");
  expect_output({"node-manager", "save"}, qt::kCustomNode, R"({"name":"mine","applied":false})", 0);
  const Files with_mine = rt.files();
  std::string renamed = qt::kCustomNode;
  renamed.replace(renamed.find("mine"), 4, "c");
  expect_output({"node-manager", "save", "--name", "mine"}, renamed,
                R"({"error":"A node named \"c\" already exists. Choose another name."})", 1);
  expect_output({"node-manager", "save", "--name", "gone"}, qt::kCustomNode,
                R"({"error":"The node no longer exists. Reopen Node Management."})", 1);
  expect_output({"node-manager", "save"}, R"({"name":"x","type":"direct"})",
                R"({"error":"Enter a real proxy node."})", 1);
  // A name with a NUL could never be fetched, edited or deleted again.
  expect_output(
      {"node-manager", "save"},
      R"({"name":"a\u0000b","type":"ss","server":"h","port":1,"cipher":"aes-128-gcm","password":"p"})",
      R"({"error":"A node name cannot contain a NUL character."})", 1);
  expect_output({"node-manager", "parse"}, "vless://u@h.com:443#a%00",
                R"({"error":"节点名称不能包含空字符（NUL）。"})", 1, "zh");

  // The core refuses the list: nothing written, no check folder left.
  qt::ProgramResult refused =
      rt.helper({"node-manager", "save"}, qt::kCustomNode.substr(0, 9) + "2" + qt::kCustomNode.substr(9),
                {{"QORVANE_LANG", "en"}, {"MIHOMO_STANDIN_CHECK_FAIL", "1"}});
  EXPECT_EQ(refused.out,
            "{\"error\":\"The node config failed the core check. Check the protocol, port or "
            "credentials.\"}\n");
  EXPECT_EQ(refused.exit_code, 1);
  ::unlink(rt.path("mihomo").c_str());
  expect_output({"node-manager", "delete", "--name", "mine"}, "",
                R"({"error":"缺少 mihomo 内核，无法检查节点配置。"})", 1, "zh");
  EXPECT_EQ(qt::RuntimeHome::differences(with_mine, rt.files()), "");
}

TEST_F(NodeManagerTest, SaveAndDeleteWithTheCoreRunning) {
  rt.start_core();
  EXPECT_EQ(rt.loaded_names(), (std::vector<std::string>{"a", "b", "c", "d"}));
  expect_output({"node-manager", "save"}, qt::kCustomNode, R"({"name":"mine","applied":true})", 0);
  EXPECT_EQ(rt.loaded_names(), (std::vector<std::string>{"a", "b", "c", "d", "mine"}));
  // The run configuration is not rewritten without chain files to write.
  EXPECT_EQ(rt.files().count(".run-config.yaml"), 1u);
  expect_output({"node-manager", "delete", "--name", "mine"}, "",
                R"({"name":"mine","origin":"added","applied":true})", 0);
  EXPECT_EQ(rt.loaded_names(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// A store of a few thousand subscription nodes behind a running core, the
// path a user with a large subscription takes: every save in a row is
// checked, written and reloaded, and the core ends with the whole list.
TEST_F(NodeManagerTest, SavesInARowOnALargeStoreAllApply) {
  constexpr int kSubscriptionNodes = 3000;
  JsonArray subscription;
  for (int i = 0; i < kSubscriptionNodes; ++i) {
    std::string n = std::to_string(i);
    subscription.push_back(parse_json(
        R"({"name":"🇭🇰 香港 )" + n + R"(","type":"vmess","server":"hk)" + n +
        R"(.example.net","port":443,"uuid":"0b3b2a7e-1f1c-4c55-9d6a-1a2b3c4d5e6f","alterId":0,)"
        R"("cipher":"auto","udp":true,"tls":true,"network":"ws","ws-opts":{"path":"/ray",)"
        R"("headers":{"Host":"cdn.example.net"}}})").value());
  }
  const std::string list = node_list_proxies(subscription);
  qt::write_file(rt.path("providers/subscription.yaml"), list, 0600);
  qt::write_file(rt.path("providers/nodes.yaml"), list, 0600);
  rt.start_core();
  ASSERT_EQ(rt.loaded_names().size(), static_cast<size_t>(kSubscriptionNodes));

  // A new node, then edits of it under its name, then an edit of a subscription node.
  expect_output({"node-manager", "save"}, qt::kCustomNode, R"({"name":"mine","applied":true})", 0);
  for (int port : {2002, 2003, 2004}) {
    std::string edited = qt::kCustomNode;
    edited.replace(edited.find("2001"), 4, std::to_string(port));
    expect_output({"node-manager", "save", "--name", "mine"}, edited,
                  R"({"name":"mine","applied":true})", 0);
  }
  expect_output({"node-manager", "save", "--name", "🇭🇰 香港 7"},
                R"({"name":"🇭🇰 香港 7","type":"ss","server":"127.0.0.1","port":2005,)"
                R"("cipher":"aes-128-gcm","password":"p"})",
                R"({"name":"🇭🇰 香港 7","applied":true})", 0);

  std::vector<std::string> loaded = rt.loaded_names();
  ASSERT_EQ(loaded.size(), static_cast<size_t>(kSubscriptionNodes + 1));
  EXPECT_EQ(loaded[7], "🇭🇰 香港 7");
  EXPECT_EQ(loaded.back(), "mine");
  EXPECT_NE(qt::read_file(rt.path("providers/nodes.yaml")).value().find("port: 2004"),
            std::string::npos);
}

// Reloads through the real core, then reports failure for the first `failing` calls.
NodeOps failing_reloads(int failing, int* calls) {
  NodeOps ops = node_operations();
  ops.reload_run_config = [failing, calls](const std::string& home, const JsonArray& nodes,
                                           ReloadScope scope) -> Outcome {
    Outcome real = reload_run_config(home, nodes, scope);
    if ((*calls)++ < failing) return fail(std::string("reload failed"));
    return real;
  };
  return ops;
}

TEST_F(NodeManagerTest, FailedReloadPutsEverythingBack) {
  rt.start_core();
  rt.env().set("QORVANE_LANG", "en");
  const Files before = rt.files();
  int calls = 0;
  auto saved = save_node(rt.home, "", qt::kCustomNode, failing_reloads(1, &calls));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(),
            "The node change did not take effect; the previous config was restored.");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "");
  EXPECT_EQ(rt.loaded_names(), (std::vector<std::string>{"a", "b", "c", "d"}));

  calls = 0;
  rt.env().set("QORVANE_LANG", "zh");
  auto stuck = save_node(rt.home, "", qt::kCustomNode, failing_reloads(2, &calls));
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error(), "保存失败，文件已恢复，但内核还原失败，请重新启动代理。");
  EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "");
}

TEST_F(NodeManagerTest, FailedRestoreIsReportedAsSuch) {
  rt.env().set("QORVANE_LANG", "en");
  NodeOps ops = node_operations();
  ops.core_is_running = [](const std::string&) { return true; };
  // The reload fails after something took custom-nodes.json's place, so it cannot be written back.
  ops.reload_run_config = [](const std::string& home, const JsonArray&, ReloadScope) -> Outcome {
    std::filesystem::remove(home + "/custom-nodes.json");
    std::filesystem::create_directories(home + "/custom-nodes.json/blocked");
    return fail(std::string("reload failed"));
  };
  qt::write_file(rt.path("custom-nodes.json"), R"({"added":[],"edited":{}})");
  auto saved = save_node(rt.home, "", qt::kCustomNode, ops);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Could not restore config files.");
}

TEST_F(NodeManagerTest, FailedWriteWithTheCoreStopped) {
  rt.env().set("QORVANE_LANG", "en");
  // providers is a link to nowhere: its files read as absent, but cannot be written.
  std::filesystem::remove_all(rt.path("providers"));
  std::filesystem::create_directory_symlink(rt.path("nowhere"), rt.path("providers"));
  const Files before = rt.files();
  auto saved = save_node(rt.home, "", qt::kCustomNode, node_operations());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(),
            "The node change did not take effect; the previous config was restored.");
  // custom-nodes.json was written first and is gone again.
  EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "");
}

}  // namespace
}  // namespace qorvane
