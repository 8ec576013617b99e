// The node manager's decisions with the built helper and the stand-in core
// in the runtime folder: jobs on the shell's job helper, the window a
// recording view.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "QorvaneUI/NodeManagerWindow/NodeForm.h"
#include "QorvaneUI/NodeManagerWindow/NodeManagerLogic.h"
#include "QorvaneUI/NodeManagerWindow/node_manager_fakes.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "QorvaneUI/ui_language.h"
#include "desktop/testing/RecordingDesktop.h"
#include "support/bundled_core.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using fakes::FakeView;
using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;

const char kSubscription[] =
    "proxies:\n"
    "  - {name: a, type: ss, server: 127.0.0.1, port: 1001, cipher: aes-128-gcm, password: x}\n"
    "  - {name: b, type: trojan, server: 127.0.0.1, port: 1002, password: y, udp: true}\n";

class NodeManagerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home = coreHome();
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home + "/providers");
    testing::prepare_core_home(home);
    std::filesystem::create_symlink(std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/qorvane-helper",
                                    home + "/qorvane-helper");
    port = testing::free_loopback_port();
    std::string config =
        "mixed-port: " + std::to_string(testing::free_loopback_port()) +
        "\nexternal-controller: 127.0.0.1:" + std::to_string(port) +
        "\nsecret: \"__API_SECRET__\"\nmode: rule\nlog-level: info\n"
        "proxy-providers:\n  nodes:\n    type: file\n    path: ./providers/nodes.yaml\n"
        "proxy-groups:\n  - name: \"PROXY\"\n    type: \"select\"\n    use: [\"nodes\"]\n"
        "rules:\n  - MATCH,PROXY\n";
    testing::write_file(home + "/config.yaml", config, 0600);
    testing::write_file(home + "/.run-config.yaml", replaceSecret(config), 0600);
    testing::write_file(home + "/.api-secret", "s3cret\n", 0600);
    testing::write_file(home + "/providers/subscription.yaml", kSubscription, 0600);
    testing::write_file(home + "/providers/nodes.yaml", kSubscription, 0600);
    env.set("MIHOMO_API", "127.0.0.1:" + std::to_string(port));
  }

  void TearDown() override {
    logic.reset();
    core.reset();
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
  }

  static std::string replaceSecret(std::string text) {
    text.replace(text.find("__API_SECRET__"), 14, "s3cret");
    return text;
  }

  void open(std::optional<std::string> preferred) {
    owner = std::make_shared<int>(0);
    NodeManagerJobStarter shell = shellJobStarter(owner);
    NodeManagerLogic::Services services;
    services.view = &view;
    services.alerts = &alerts;
    services.startJob = [this, shell](NodeManagerJob job,
                                      std::function<void(NodeManagerReply)> done) {
      ++running;
      shell(std::move(job), [this, done](NodeManagerReply reply) {
        --running;
        done(std::move(reply));
      });
    };
    services.readQrCodes = [](const std::string&) { return std::vector<std::string>{}; };
    logic = std::make_unique<NodeManagerLogic>(std::move(services), std::move(preferred));
    logic->onSaved = [this] { ++saved; };
    logic->start();
    settle();
  }

  // Runs the event loop until no job is left.
  void settle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (running > 0 && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(running, 0) << "a helper job did not finish";
  }

  std::string nodesFile() const {
    return testing::read_file(home + "/providers/nodes.yaml").value_or("");
  }

  // The typed port of the form's Port row.
  void typePort(const std::string& text) {
    const auto fields = nodeFormFields();
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].path == std::vector<std::string>{"port"})
        view.typed[static_cast<int>(i)] = text;
  }

  std::string home;
  uint16_t port = 0;
  testing::EnvOverride env;
  std::unique_ptr<testing::RunningCore> core;
  FakeView view;
  desktop::testing::ScriptedAlertPresenter alerts;
  std::shared_ptr<int> owner;
  std::unique_ptr<NodeManagerLogic> logic;
  int running = 0;
  int saved = 0;
};

TEST_F(NodeManagerEndToEnd, EditRestoreAndConvertWithTheCoreStoppedThenRunning) {
  UseLanguage en(Lang::en);
  open("b");
  ASSERT_EQ(view.pickerTitles(), (std::vector<std::string>{"+ New Node", "---", "a", "b"}));
  ASSERT_EQ(view.selectedNodeName(), "b");
  ASSERT_FALSE(view.filled.empty());
  EXPECT_EQ(fieldText(view.filled.back(), nodeFormFields()[2]), "1002");
  EXPECT_EQ(view.lastStatus().text, "");

  // The port changed in the form and saved with the core stopped.
  typePort("2002");
  logic->apply();
  settle();
  EXPECT_EQ(view.lastStatus().text, "Saved. Takes effect next time the proxy starts.")
      << view.lastStatus().text;
  EXPECT_EQ(view.lastStatus().tone, StatusTone::success);
  EXPECT_EQ(saved, 1);
  EXPECT_NE(nodesFile().find("port: 2002"), std::string::npos) << nodesFile();
  EXPECT_EQ(logic->origins().at("b"), "edited");
  EXPECT_EQ(view.removeTitle, "Restore Subscription Version");
  EXPECT_EQ(fieldText(view.filled.back(), nodeFormFields()[2]), "2002");

  // Form to Source and back.
  view.segment = 1;
  logic->switchMode();
  settle();
  EXPECT_EQ(view.modeApplied, 1);
  EXPECT_NE(view.source.find("port: 2002\n"), std::string::npos) << view.source;
  EXPECT_NE(view.source.find("name: \"b\"\n"), std::string::npos) << view.source;
  view.source.replace(view.source.find("port: 2002"), 10, "port: 2003");
  view.segment = 0;
  logic->switchMode();
  settle();
  EXPECT_EQ(view.modeApplied, 2);
  EXPECT_EQ(fieldText(view.filled.back(), nodeFormFields()[2]), "2003");
  EXPECT_EQ(*view.filled.back().get_string("type"), "trojan");

  // Restore the subscription version.
  logic->deleteNode();
  settle();
  EXPECT_EQ(alerts.shown().back().message, "Restore the subscription version of “b”?");
  EXPECT_EQ(view.lastStatus().text,
            "Restored the subscription version. Takes effect next time the proxy starts.");
  EXPECT_EQ(view.selectedNodeName(), "b");
  EXPECT_EQ(logic->origins().at("b"), "subscription");
  EXPECT_FALSE(view.removeVisible);
  EXPECT_NE(nodesFile().find("port: 1002"), std::string::npos) << nodesFile();
  EXPECT_EQ(saved, 2);

  // With the core running the change is applied.
  core = std::make_unique<testing::RunningCore>(home, home + "/.run-config.yaml",
                                                home + "/mihomo.log", port);
  testing::write_file(home + "/.mihomo.pid", std::to_string(core->pid()) + "\n");
  typePort("3002");
  logic->apply();
  settle();
  EXPECT_EQ(view.lastStatus().text, "Saved. Applied; new connections use the updated nodes.")
      << view.lastStatus().text << "\n"
      << testing::read_file(home + "/mihomo.log").value_or("");
  EXPECT_NE(nodesFile().find("port: 3002"), std::string::npos) << nodesFile();
}

TEST_F(NodeManagerEndToEnd, NewNodeFromALinkAndAMissingHelper) {
  UseLanguage zh(Lang::zh);
  open(std::nullopt);
  ASSERT_EQ(view.selected, 0);
  alerts.answer(0, "trojan://pw@127.0.0.1:4443#mine");
  logic->importLink();
  settle();
  EXPECT_EQ(view.lastStatus().text, "已从链接读取节点「mine」，检查后点击「保存并应用」。")
      << view.lastStatus().text;
  EXPECT_EQ(view.lastStatus().tone, StatusTone::pending);
  logic->apply();
  settle();
  EXPECT_EQ(view.lastStatus().text, "已保存。下次启动代理时生效。") << view.lastStatus().text;
  EXPECT_EQ(view.selectedNodeName(), "mine");
  EXPECT_EQ(logic->origins().at("mine"), "added");
  EXPECT_NE(nodesFile().find("name: \"mine\""), std::string::npos);

  // Without a helper every action ends with its own text.
  ::unlink((home + "/qorvane-helper").c_str());
  UseLanguage en(Lang::en);
  logic->reloadNodes(std::nullopt, std::nullopt);
  settle();
  EXPECT_EQ(view.lastStatus().text, "Could not read nodes.");
  logic->pick();
  settle();
  EXPECT_EQ(view.lastStatus().text, "Could not read the node.");
  view.segment = 1;
  logic->switchMode();
  settle();
  EXPECT_EQ(view.lastStatus().text, "Could not convert the node config.");
  EXPECT_EQ(view.segment, 0);
  logic->apply();
  settle();
  EXPECT_EQ(view.lastStatus().text, "Save failed. Check the node config.");
  logic->deleteNode();
  settle();
  EXPECT_EQ(view.lastStatus().text, "The operation failed.");
  logic->importNodeText({"vless://x@y:1"}, "link");
  settle();
  EXPECT_EQ(view.lastStatus().text, "Could not parse the node link.");
  EXPECT_FALSE(view.busy);
}

}  // namespace
}  // namespace qorvane::ui
