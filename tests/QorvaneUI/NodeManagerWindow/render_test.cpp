// The node management window's states as PNG renders into renders/ of the
// build tree, for a person to look at.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <memory>
#include <string>

#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/NodeManagerWindow/NodeManagerWindow.h"
#include "QorvaneUI/NodeManagerWindow/node_manager_fakes.h"
#include "QorvaneUI/ui_language.h"
#include "appqt/user_defaults.h"
#include "desktop/AlertDialog.h"
#include "desktop/testing/RecordingDesktop.h"

namespace qorvane::ui {
namespace {

using fakes::ScriptedJobs;
using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;

const std::string kRenders = std::string(QORVANE_BINARY_DIR) + "/renders/";

void render(QWidget* window, const std::string& name) {
  std::string path = kRenders + name + ".png";
  ASSERT_TRUE(common::renderPng(window, path)) << path;
}

const char* kList =
    R"({"nodes":[{"name":"🇭🇰 香港 01","origin":"added"},{"name":"🇯🇵 日本 02","origin":"subscription"},)"
    R"({"name":"🇸🇬 新加坡 03","origin":"edited"},{"name":"HY 04","origin":"subscription"}]})";

// One window over scripted jobs and alerts.
struct Scene {
  explicit Scene(std::optional<std::string> preferred = std::nullopt) {
    // Every scene opens in Form mode, whatever the one before chose.
    appqt::user_defaults()->remove("QorvaneNodeEditorMode");
    NodeManagerWindowController::Options options;
    options.startJob = jobs.starter();
    options.alerts = &alerts;
    controller = NodeManagerWindowController::create(std::move(preferred), options);
  }
  QWidget* window() const { return controller->window(); }
  void list() { jobs.ok(kList); }

  ScriptedJobs jobs;
  desktop::testing::ScriptedAlertPresenter alerts;
  std::shared_ptr<NodeManagerWindowController> controller;
};

class NodeManagerRenders : public ::testing::Test {
 protected:
  void SetUp() override { appqt::user_defaults()->remove("QorvaneNodeEditorMode"); }
  void TearDown() override { appqt::user_defaults()->remove("QorvaneNodeEditorMode"); }
};

TEST_F(NodeManagerRenders, NewAndEditedNodesInBothLanguages) {
  for (Lang lang : {Lang::en, Lang::zh}) {
    UseLanguage use(lang);
    std::string prefix = std::string("node-manager-") + (lang == Lang::en ? "en" : "zh") + "-";
    {
      Scene scene;
      render(scene.window(), prefix + "reading");
      scene.jobs.ok(R"({"nodes":[]})");
      render(scene.window(), prefix + "new-node");
    }
    {
      Scene scene("🇸🇬 新加坡 03");
      scene.list();
      scene.jobs.ok(
          R"({"name":"🇸🇬 新加坡 03","origin":"edited","node":{"name":"🇸🇬 新加坡 03","type":"vless",)"
          R"("server":"sg.example.net","port":443,"uuid":"0b3b2a7e-1f1c-4c55-9d6a-1a2b3c4d5e6f",)"
          R"("flow":"xtls-rprx-vision","tls":true,"servername":"sg.example.net","network":"tcp","udp":true},)"
          R"("config":"name: x\n"})");
      render(scene.window(), prefix + "edited-subscription-node");
    }
  }
}

TEST_F(NodeManagerRenders, StatesInEnglish) {
  UseLanguage en(Lang::en);
  const std::string prefix = "node-manager-en-";
  {
    Scene scene("🇭🇰 香港 01");
    scene.list();
    scene.jobs.ok(
        R"({"node":{"name":"🇭🇰 香港 01","type":"ss","server":"hk.example.net","port":8388,)"
        R"("cipher":"2022-blake3-aes-256-gcm","password":"secret","udp":true}})");
    render(scene.window(), prefix + "ss-node");
  }
  {
    Scene scene("🇯🇵 日本 02");
    scene.list();
    scene.jobs.ok(
        R"({"node":{"name":"🇯🇵 日本 02","type":"vmess","server":"jp.example.net","port":443,)"
        R"("uuid":"0b3b2a7e-1f1c-4c55-9d6a-1a2b3c4d5e6f","alterId":0,"cipher":"auto","tls":true,)"
        R"("servername":"jp.example.net","network":"ws","ws-opts":{"path":"/ray","headers":)"
        R"({"Host":"cdn.example.net"}},"udp":true}})");
    render(scene.window(), prefix + "vmess-ws");
    // Busy: a save on its way.
    scene.window()->findChild<QPushButton*>("save")->click();
    render(scene.window(), prefix + "busy");
  }
  {
    Scene scene("HY 04");
    scene.list();
    scene.jobs.ok(
        R"({"node":{"name":"HY 04","type":"hysteria","server":"hy.example.net","port":443,)"
        R"("auth-str":"secret","up":"30 Mbps","down":"200 Mbps","sni":"hy.example.net"}})");
    render(scene.window(), prefix + "other-protocol");
  }
  {
    Scene scene("🇯🇵 日本 02");
    scene.list();
    scene.jobs.ok(R"({"node":{"name":"🇯🇵 日本 02","type":"trojan"},"config":"x"})");
    scene.window()->findChild<QPushButton*>("modeSource")->click();
    scene.jobs.ok(
        R"({"node":{"name":"🇯🇵 日本 02"},"config":"name: \"🇯🇵 日本 02\"\ntype: \"trojan\"\n)"
        R"(server: \"jp.example.net\"\nport: 443\npassword: \"secret\"\nsni: \"jp.example.net\"\nudp: true\n"})");
    render(scene.window(), prefix + "source-mode");
  }
  {
    Scene scene;
    scene.list();
    scene.alerts.setClipboard("Here you go:\nvless://0b3b2a7e@sg.example.net:443?security=tls#SG");
    scene.alerts.answer(
        0, "trojan://secret@tw.example.net:443#%F0%9F%87%B9%F0%9F%87%BC%20%E5%8F%B0%E6%B9%BE");
    scene.window()->findChild<QPushButton*>("fromLink")->click();
    desktop::AlertDialog dialog(scene.alerts.shown().back());
    render(&dialog, prefix + "link-dialog");
    scene.jobs.ok(
        R"({"node":{"name":"🇹🇼 台湾","type":"trojan","server":"tw.example.net","port":443,"password":"secret",)"
        R"("udp":true},"config":"name: \"🇹🇼 台湾\"\n"})");
    render(scene.window(), prefix + "parsed-import");
  }
  {
    Scene scene;
    scene.jobs.fail(
        R"({"error":"The subscription YAML is malformed or contains unsupported objects."})");
    render(scene.window(), prefix + "failed-list");
  }
}

TEST_F(NodeManagerRenders, LinkDialogInChinese) {
  UseLanguage zh(Lang::zh);
  Scene scene;
  scene.jobs.ok(R"({"nodes":[]})");
  scene.alerts.answer(1);
  scene.window()->findChild<QPushButton*>("fromLink")->click();
  desktop::AlertDialog dialog(scene.alerts.shown().back());
  render(&dialog, "node-manager-zh-link-dialog");
}

}  // namespace
}  // namespace qorvane::ui
