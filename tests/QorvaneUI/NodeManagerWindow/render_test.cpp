// The node management window's states as PNG renders into renders/ of the
// build tree, for a person to look at; each checked for one fact of its state.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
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
#include "support/render/renders.h"

namespace qorvane::ui {
namespace {

using fakes::ScriptedJobs;
using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;

using qorvane::testing::area_in;
using qorvane::testing::distinct_colours;
using qorvane::testing::vivid_pixels;

// Renders the widget through common::renderImage and writes it to renders/ as name.png. It then
// checks that the pixel size equals the widget's size, so a render at another scale is reported
// with its name.
QImage render(QWidget* window, const std::string& name) {
  QImage image = qorvane::testing::save_render(common::renderImage(window), name + ".png");
  EXPECT_EQ(image.size(), window->size()) << name;
  return image;
}

// Finds a descendant of type T by object name; when none exists, the failure is recorded with the
// name and nullptr is returned to the caller.
template <class T>
T* child(QWidget* window, const char* name) {
  T* found = window->findChild<T*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// The control of the form row with this path ("ws-opts.path").
QWidget* row(QWidget* window, const std::string& path) {
  for (QWidget* control : window->findChildren<QWidget*>()) {
    std::string name = control->objectName().toStdString();
    // Row controls are named "row:X:path". find(':', 4) skips the prefix to the second colon, so
    // "row:X:ws-opts.path" compares "ws-opts.path". With no second colon, npos + 1 wraps to 0 and
    // the whole name is compared, which cannot match.
    if (name.rfind("row:", 0) == 0 && name.substr(name.find(':', 4) + 1) == path) return control;
  }
  // Reached only when no row name ends in this path.
  ADD_FAILURE() << "no row " << path;
  return nullptr;
}

std::string statusText(QWidget* window) {
  return child<QLabel>(window, "status")->text().toStdString();
}

// Red or blue status text is drawn in colour; the secondary colour is grey.
int statusColour(QWidget* window, const QImage& image) {
  // Counts the pixels vivid_pixels judges coloured inside the status label's rectangle, mapped
  // into the window's coordinates; callers treat more than 20 as coloured text.
  return vivid_pixels(image, area_in(child<QLabel>(window, "status"), window));
}

// Four nodes covering the origins added, subscription and edited, with flag emoji and CJK names so
// the renders show both scripts.
const char* kList =
    R"({"nodes":[{"name":"🇭🇰 香港 01","origin":"added"},{"name":"🇯🇵 日本 02","origin":"subscription"},)"
    R"({"name":"🇸🇬 新加坡 03","origin":"edited"},{"name":"HY 04","origin":"subscription"}]})";

// One window over scripted jobs and alerts.
struct Scene {
  explicit Scene(std::optional<std::string> preferred = std::nullopt) {
    // Every scene opens in Form mode, whatever the one before chose.
    appqt::user_defaults()->remove("QorvaneNodeEditorMode");
    // The controller starts its jobs through the scripted jobs and shows alerts through the
    // scripted presenter, so the test answers each job with jobs.ok or jobs.fail.
    NodeManagerWindowController::Options options;
    options.startJob = jobs.starter();
    options.alerts = &alerts;
    // Scenes given a preferred name answer a second job with that node's details after the list.
    controller = NodeManagerWindowController::create(std::move(preferred), options);
  }
  QWidget* window() const { return controller->window(); }
  // Answers the node list job with kList.
  void list() { jobs.ok(kList); }

  ScriptedJobs jobs;
  desktop::testing::ScriptedAlertPresenter alerts;
  // Declared after jobs and alerts, so it is destroyed first and never outlives the fakes whose
  // pointers it was given.
  std::shared_ptr<NodeManagerWindowController> controller;
};

class NodeManagerRenders : public ::testing::Test {
 protected:
  // Clearing the stored mode before and after each test keeps the mode chosen in the source-mode
  // scene from reaching other tests.
  void SetUp() override { appqt::user_defaults()->remove("QorvaneNodeEditorMode"); }
  void TearDown() override { appqt::user_defaults()->remove("QorvaneNodeEditorMode"); }
};

TEST_F(NodeManagerRenders, NewEditedAndFailedInBothLanguages) {
  for (Lang lang : {Lang::en, Lang::zh}) {
    UseLanguage use(lang);
    qorvane::testing::RenderFont font(lang == Lang::en);
    // Each pass sets the UI language and the matching render font for its scope; the prefix keeps
    // the files apart, e.g. node-manager-zh-reading.png.
    std::string prefix = std::string("node-manager-") + (lang == Lang::en ? "en" : "zh") + "-";
    {
      Scene scene;
      QWidget* window = scene.window();
      // No job has been answered yet, so the window shows the reading status with the picker
      // disabled.
      render(window, prefix + "reading");
      EXPECT_EQ(statusText(window), lang == Lang::en ? "Reading nodes…" : "正在读取节点…");
      EXPECT_FALSE(child<QWidget>(window, "picker")->isEnabled());
      // An empty list leaves the window on a new node: no remove button, and an origin label drawn
      // with more than 4 colours, i.e. visible text.
      scene.jobs.ok(R"({"nodes":[]})");
      QImage image = render(window, prefix + "new-node");
      EXPECT_FALSE(child<QWidget>(window, "remove")->isVisibleTo(window));
      EXPECT_GT(distinct_colours(image, area_in(child<QLabel>(window, "origin"), window)), 4);
    }
    {
      Scene scene("🇸🇬 新加坡 03");
      scene.list();
      // The detail's origin "edited" is what makes the remove button offer to restore the
      // subscription version.
      scene.jobs.ok(
          R"({"name":"🇸🇬 新加坡 03","origin":"edited","node":{"name":"🇸🇬 新加坡 03","type":"vless",)"
          R"("server":"sg.example.net","port":443,"uuid":"0b3b2a7e-1f1c-4c55-9d6a-1a2b3c4d5e6f",)"
          R"("flow":"xtls-rprx-vision","tls":true,"servername":"sg.example.net","network":"tcp","udp":true},)"
          R"("config":"name: x\n"})");
      QWidget* window = scene.window();
      QImage image = render(window, prefix + "edited-subscription-node");
      auto* remove = child<QPushButton>(window, "remove");
      EXPECT_EQ(remove->text().toStdString(),
                lang == Lang::en ? "Restore Subscription Version" : "恢复订阅版本");
      EXPECT_GT(distinct_colours(image, area_in(remove, window)), 4);
    }
    {
      Scene scene;
      // Failing the list job leaves the window with no nodes; the error text comes from the job's
      // JSON in the current language.
      scene.jobs.fail(
          lang == Lang::en
              ? R"({"error":"The subscription YAML is malformed or contains unsupported objects."})"
              : R"({"error":"订阅 YAML 格式不正确或含不支持的对象。"})");
      QWidget* window = scene.window();
      QImage image = render(window, prefix + "failed-list");
      EXPECT_GT(statusColour(window, image), 20);  // in red
      // Nothing is picked: nothing to delete.
      EXPECT_FALSE(child<QPushButton>(window, "remove")->isVisibleTo(window));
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
    QWidget* window = scene.window();
    render(window, prefix + "ss-node");
    EXPECT_TRUE(row(window, "cipher")->isVisibleTo(window));
    // The form rows follow the node's type: an ss node shows cipher and hides uuid.
    EXPECT_FALSE(row(window, "uuid")->isVisibleTo(window));
  }
  {
    Scene scene("🇯🇵 日本 02");
    scene.list();
    scene.jobs.ok(
        R"({"node":{"name":"🇯🇵 日本 02","type":"vmess","server":"jp.example.net","port":443,)"
        R"("uuid":"0b3b2a7e-1f1c-4c55-9d6a-1a2b3c4d5e6f","alterId":0,"cipher":"auto","tls":true,)"
        R"("servername":"jp.example.net","network":"ws","ws-opts":{"path":"/ray","headers":)"
        R"({"Host":"cdn.example.net"}},"udp":true}})");
    QWidget* window = scene.window();
    QImage image = render(window, prefix + "vmess-ws");
    // Nested fields are addressed by dotted path, so this row shows the value from inside the
    // ws-opts object.
    QWidget* path = row(window, "ws-opts.path");
    EXPECT_EQ(path->property("text").toString().toStdString(), "/ray");
    EXPECT_GT(distinct_colours(image, area_in(path, window)), 4);
    // Busy: a save on its way.
    child<QPushButton>(window, "save")->click();
    render(window, prefix + "busy");
    EXPECT_FALSE(child<QPushButton>(window, "save")->isEnabled());
  }
  {
    Scene scene("HY 04");
    scene.list();
    scene.jobs.ok(
        R"({"node":{"name":"HY 04","type":"hysteria","server":"hy.example.net","port":443,)"
        R"("auth-str":"secret","up":"30 Mbps","down":"200 Mbps","sni":"hy.example.net"}})");
    QWidget* window = scene.window();
    render(window, prefix + "other-protocol");
    // The type picker shows hysteria, the node's own type.
    EXPECT_EQ(child<QComboBox>(window, "typePicker")->currentText().toStdString(), "hysteria");
  }
  {
    Scene scene("🇯🇵 日本 02");
    scene.list();
    scene.jobs.ok(R"({"node":{"name":"🇯🇵 日本 02","type":"trojan"},"config":"x"})");
    // The first answer loads the node; clicking modeSource starts another job, and its config text
    // fills the source editor.
    scene.window()->findChild<QPushButton*>("modeSource")->click();
    scene.jobs.ok(
        R"({"node":{"name":"🇯🇵 日本 02"},"config":"name: \"🇯🇵 日本 02\"\ntype: \"trojan\"\n)"
        R"(server: \"jp.example.net\"\nport: 443\npassword: \"secret\"\nsni: \"jp.example.net\"\nudp: true\n"})");
    QWidget* window = scene.window();
    QImage image = render(window, prefix + "source-mode");
    auto* source = child<QPlainTextEdit>(window, "source");
    ASSERT_TRUE(source->isVisibleTo(window));
    EXPECT_FALSE(child<QWidget>(window, "grid")->isVisibleTo(window));
    EXPECT_NE(source->toPlainText().indexOf("trojan"), -1);
    EXPECT_GT(distinct_colours(image, area_in(source, window)), 4);
  }
  {
    Scene scene;
    scene.list();
    // The clipboard holds a vless link after a line of prose, and the dialog's field is expected
    // to show only the link.
    scene.alerts.setClipboard("Here you go:\nvless://0b3b2a7e@sg.example.net:443?security=tls#SG");
    scene.alerts.answer(
        0, "trojan://secret@tw.example.net:443#%F0%9F%87%B9%F0%9F%87%BC%20%E5%8F%B0%E6%B9%BE");
    scene.window()->findChild<QPushButton*>("fromLink")->click();
    // The dialog is rebuilt from the last alert shown, so it can be rendered and its prefilled
    // field read.
    desktop::AlertDialog dialog(scene.alerts.shown().back());
    render(&dialog, prefix + "link-dialog");
    EXPECT_EQ(dialog.field()->text().toStdString(),
              "vless://0b3b2a7e@sg.example.net:443?security=tls#SG");
    scene.jobs.ok(
        R"({"node":{"name":"🇹🇼 台湾","type":"trojan","server":"tw.example.net","port":443,"password":"secret",)"
        R"("udp":true},"config":"name: \"🇹🇼 台湾\"\n"})");
    QWidget* window = scene.window();
    QImage image = render(window, prefix + "parsed-import");
    // The status begins with "Read node" and the parsed name, and is drawn in colour.
    EXPECT_EQ(statusText(window).rfind("Read node “🇹🇼 台湾”", 0), 0u) << statusText(window);
    EXPECT_GT(statusColour(window, image), 20);  // in blue
  }
}

TEST_F(NodeManagerRenders, LinkDialogInChinese) {
  UseLanguage zh(Lang::zh);
  Scene scene;
  scene.jobs.ok(R"({"nodes":[]})");
  // Only the dialog as shown is checked; its scripted reply is index 1 with no text.
  scene.alerts.answer(1);
  scene.window()->findChild<QPushButton*>("fromLink")->click();
  desktop::AlertDialog dialog(scene.alerts.shown().back());
  QImage image = render(&dialog, "node-manager-zh-link-dialog");
  // No link on the clipboard: the field shows its placeholder.
  EXPECT_TRUE(dialog.field()->text().isEmpty());
  EXPECT_EQ(dialog.field()->placeholderText().toStdString(), "vless://…");
  EXPECT_GT(distinct_colours(image, area_in(dialog.field(), &dialog)), 4);
}

}  // namespace
}  // namespace qorvane::ui
