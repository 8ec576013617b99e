// The node management window offscreen with the built helper and the
// stand-in core in the runtime folder, its jobs on the shell's job helper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "QorvaneUI/NodeManagerWindow/NodeManagerWindow.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "QorvaneUI/ui_language.h"
#include "desktop/testing/RecordingDesktop.h"
#include "support/bundled_core.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;

// A provider file with two nodes: a, of type ss, and b, a trojan node on port 1002. The same text
// is written as the subscription copy and as the live nodes.yaml, so b starts out the same as its
// subscription version.
const char kSubscription[] =
    "proxies:\n"
    "  - {name: a, type: ss, server: 127.0.0.1, port: 1001, cipher: aes-128-gcm, password: x}\n"
    "  - {name: b, type: trojan, server: 127.0.0.1, port: 1002, password: y, udp: true}\n";

class NodeManagerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home is wiped and recreated first, so files from an earlier run cannot change the picker
    // count or nodes.yaml.
    home = coreHome();
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home + "/providers");
    testing::prepare_core_home(home);
    // The helper is linked in from the built bundle rather than copied, so unlinking it later
    // leaves the home without a helper.
    std::filesystem::create_symlink(std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/qorvane-helper",
                                    home + "/qorvane-helper");
    // port is the controller port that the config declares and MIHOMO_API names; the mixed port
    // only needs to be another free port.
    port = testing::free_loopback_port();
    std::string config =
        "mixed-port: " + std::to_string(testing::free_loopback_port()) +
        "\nexternal-controller: 127.0.0.1:" + std::to_string(port) +
        "\nsecret: \"__API_SECRET__\"\nmode: rule\nlog-level: info\n"
        "proxy-providers:\n  nodes:\n    type: file\n    path: ./providers/nodes.yaml\n"
        "proxy-groups:\n  - name: \"PROXY\"\n    type: \"select\"\n    use: [\"nodes\"]\n"
        "rules:\n  - MATCH,PROXY\n";
    testing::write_file(home + "/config.yaml", config, 0600);
    // The run config is the same text with the secret placeholder filled in to match .api-secret.
    testing::write_file(home + "/.run-config.yaml", replaceSecret(config), 0600);
    testing::write_file(home + "/.api-secret", "s3cret\n", 0600);
    testing::write_file(home + "/providers/subscription.yaml", kSubscription, 0600);
    testing::write_file(home + "/providers/nodes.yaml", kSubscription, 0600);
    env.set("MIHOMO_API", "127.0.0.1:" + std::to_string(port));
  }

  void TearDown() override {
    // The controller is dropped before the core, and the home is recreated empty rather than left
    // absent.
    controller.reset();
    core.reset();
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
  }

  static std::string replaceSecret(std::string text) {
    // Precondition: the text holds __API_SECRET__, and 14 is the length of that placeholder.
    text.replace(text.find("__API_SECRET__"), 14, "s3cret");
    return text;
  }

  void open(std::optional<std::string> preferred) {
    // keep is stored on the fixture so the owner handed to shellJobStarter lives as long as the
    // window.
    keep = std::make_shared<int>(0);
    NodeManagerJobStarter shell = shellJobStarter(keep);
    NodeManagerWindowController::Options options;
    options.alerts = &alerts;
    // Each shell job is wrapped so running counts the jobs still in flight. This lets settle()
    // wait until every reply has reached the controller.
    options.startJob = [this, shell](NodeManagerJob job,
                                     std::function<void(NodeManagerReply)> done) {
      ++running;
      shell(std::move(job), [this, done](NodeManagerReply reply) {
        --running;
        done(std::move(reply));
      });
    };
    controller = NodeManagerWindowController::create(std::move(preferred), options);
    controller->onSaved = [this] { ++saved; };
    window = controller->window();
    // Waits for the first list job and the read of the preferred node before the test looks at the
    // window.
    settle();
  }

  // Runs the event loop until no job is left.
  void settle() {
    // A 90 second deadline bounds a hung helper. Events are pumped in 20 ms slices so replies
    // posted back to the GUI thread are delivered.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (running > 0 && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(running, 0) << "a helper job did not finish";
  }

  std::string nodesFile() const {
    // A missing file yields an empty string, so the find() checks simply fail.
    return testing::read_file(home + "/providers/nodes.yaml").value_or("");
  }

  template <class T>
  T* find(const char* name) const {
    T* child = window->findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  QLineEdit* portField() const {
    // The port row is found by the ':port' suffix of its object name; the first match is used.
    for (QLineEdit* line : window->findChildren<QLineEdit*>())
      if (line->objectName().endsWith(":port")) return line;
    ADD_FAILURE() << "no port row";
    return nullptr;
  }
  std::string status() const { return find<QLabel>("status")->text().toStdString(); }
  std::string source() const { return find<QPlainTextEdit>("source")->toPlainText().toStdString(); }
  void click(const char* button) {
    find<QPushButton>(button)->click();
    settle();
  }

  std::string home;
  uint16_t port = 0;
  testing::EnvOverride env;
  std::unique_ptr<testing::RunningCore> core;
  desktop::testing::ScriptedAlertPresenter alerts;
  std::shared_ptr<int> keep;
  std::shared_ptr<NodeManagerWindowController> controller;
  QWidget* window = nullptr;
  int running = 0;
  int saved = 0;
};

TEST_F(NodeManagerEndToEnd, EditRestoreAndConvertWithTheCoreStoppedThenRunning) {
  UseLanguage en(Lang::en);
  open("b");
  auto* picker = find<QComboBox>("picker");
  // The picker holds the new-node entry, a separator and nodes a and b, which makes four entries.
  ASSERT_EQ(picker->count(), 4);
  ASSERT_EQ(picker->currentText().toStdString(), "b");
  EXPECT_EQ(find<QComboBox>("typePicker")->currentText().toStdString(), "trojan");
  EXPECT_EQ(portField()->text().toStdString(), "1002");
  EXPECT_EQ(status(), "");

  // The port changed in the form and saved with the core stopped.
  portField()->setText("2002");
  // No core is running yet, so the save is reported as taking effect at the next start.
  click("save");
  EXPECT_EQ(status(), "Saved. Takes effect next time the proxy starts.");
  EXPECT_EQ(saved, 1);
  EXPECT_NE(nodesFile().find("port: 2002"), std::string::npos) << nodesFile();
  // Saving b over its subscription version turns the remove button into a restore button.
  EXPECT_EQ(find<QPushButton>("remove")->text().toStdString(), "Restore Subscription Version");
  EXPECT_EQ(portField()->text().toStdString(), "2002");

  // Form to Source and back, with a change made in the source.
  click("modeSource");
  EXPECT_TRUE(find<QWidget>("source")->isVisibleTo(window));
  std::string yaml = source();
  ASSERT_NE(yaml.find("port: 2002\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("name: \"b\"\n"), std::string::npos) << yaml;
  // 10 is the length of "port: 2002".
  yaml.replace(yaml.find("port: 2002"), 10, "port: 2003");
  find<QPlainTextEdit>("source")->setPlainText(QString::fromStdString(yaml));
  click("modeForm");
  EXPECT_TRUE(find<QWidget>("grid")->isVisibleTo(window));
  EXPECT_EQ(portField()->text().toStdString(), "2003");
  EXPECT_EQ(find<QComboBox>("typePicker")->currentText().toStdString(), "trojan");

  // Restore the subscription version.
  click("remove");
  // The restore goes through a confirmation alert that names the node.
  EXPECT_EQ(alerts.shown().back().message, "Restore the subscription version of “b”?");
  EXPECT_EQ(status(),
            "Restored the subscription version. Takes effect next time the proxy starts.");
  EXPECT_EQ(picker->currentText().toStdString(), "b");
  // Once restored, b is a plain subscription node again, so the remove button is hidden and
  // nodes.yaml has the original port back.
  EXPECT_FALSE(find<QPushButton>("remove")->isVisibleTo(window));
  EXPECT_NE(nodesFile().find("port: 1002"), std::string::npos) << nodesFile();
  EXPECT_EQ(portField()->text().toStdString(), "1002");
  // onSaved fires for a restore as well as for a save.
  EXPECT_EQ(saved, 2);

  // With the core running the change is applied.
  core = std::make_unique<testing::RunningCore>(home, home + "/.run-config.yaml",
                                                home + "/mihomo.log", port);
  // With the core started and its pid written, the save reports that it was applied. The core's
  // log is printed if the status differs.
  testing::write_file(home + "/.mihomo.pid", std::to_string(core->pid()) + "\n");
  portField()->setText("3002");
  click("save");
  EXPECT_EQ(status(), "Saved. Applied; new connections use the updated nodes.")
      << testing::read_file(home + "/mihomo.log").value_or("");
  EXPECT_NE(nodesFile().find("port: 3002"), std::string::npos) << nodesFile();
}

TEST_F(NodeManagerEndToEnd, NewNodeFromALinkAndAMissingHelper) {
  UseLanguage zh(Lang::zh);
  // With no preferred name, the new-node entry stays selected.
  open(std::nullopt);
  auto* picker = find<QComboBox>("picker");
  ASSERT_EQ(picker->currentIndex(), 0);
  // Answers the link dialog's first button with this text in its field.
  alerts.answer(0, "trojan://pw@127.0.0.1:4443#mine");
  click("fromLink");
  EXPECT_EQ(status(), "已从链接读取节点「mine」，检查后点击「保存并应用」。");
  click("save");
  EXPECT_EQ(status(), "已保存。下次启动代理时生效。");
  // After saving, the reloaded list selects the new node under the name taken from the link.
  EXPECT_EQ(picker->currentText().toStdString(), "mine");
  EXPECT_EQ(find<QLabel>("origin")->text().toStdString(), "手工添加的节点。");
  EXPECT_NE(nodesFile().find("name: \"mine\""), std::string::npos);

  // Without a helper every action ends with its own text.
  ::unlink((home + "/qorvane-helper").c_str());
  UseLanguage en(Lang::en);
  click("save");
  EXPECT_EQ(status(), "Save failed. Check the node config.");
  click("modeSource");
  EXPECT_EQ(status(), "Could not convert the node config.");
  // The failed conversion puts the mode segment back to Form.
  EXPECT_TRUE(find<QPushButton>("modeForm")->isChecked());
  click("remove");
  EXPECT_EQ(status(), "The operation failed.");
  alerts.answer(0, "vless://x@y:1");
  click("fromLink");
  EXPECT_EQ(status(), "Could not parse the node link.");
  // Re-picking the current node starts a read, which fails. Busy is cleared afterwards, so Save
  // stays enabled.
  emit picker->activated(picker->currentIndex());
  settle();
  EXPECT_EQ(status(), "Could not read the node.");
  EXPECT_TRUE(find<QPushButton>("save")->isEnabled());

  controller.reset();
  open(std::nullopt);
  // Reopening starts with the list job, which fails the same way.
  EXPECT_EQ(status(), "Could not read nodes.");
}

}  // namespace
}  // namespace qorvane::ui
