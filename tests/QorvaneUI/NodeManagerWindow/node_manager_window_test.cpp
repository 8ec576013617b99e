// The node management window offscreen, with scripted helper jobs and alerts.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "QorvaneUI/NodeManagerWindow/NodeForm.h"
#include "QorvaneUI/NodeManagerWindow/NodeManagerWindow.h"
#include "QorvaneUI/NodeManagerWindow/node_manager_fakes.h"
#include "QorvaneUI/Shell/AppLanguage.h"
#include "QorvaneUI/gui_test_util.h"
#include "QorvaneUI/ui_language.h"
#include "appqt/user_defaults.h"
#include "desktop/testing/RecordingDesktop.h"

namespace qorvane::ui {
namespace {

using fakes::ScriptedJobs;
using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;
using Words = std::vector<std::string>;

const char* kVmessWs =
    R"({"name":"V","origin":"added","node":{"name":"V","type":"vmess","server":"v.example","port":443,)"
    R"("uuid":"u","alterId":0,"cipher":"auto","tls":true,"network":"ws","ws-opts":{"path":"/ray",)"
    R"("headers":{"Host":"cdn.example"}}},"config":"name: V\n"})";

class NodeManagerWindowTest : public ::testing::Test {
 protected:
  // Clears the stored editor mode, so a Source mode left by an earlier test
  // (TheModeIsKeptForTheNextWindow stores one) cannot make this test's window open in Source mode.
  void SetUp() override { appqt::user_defaults()->remove("QorvaneNodeEditorMode"); }
  void TearDown() override {
    // The controller is dropped before the key is removed, so anything it does while going away
    // happens before the setting is cleared for the next test.
    controller.reset();
    appqt::user_defaults()->remove("QorvaneNodeEditorMode");
  }

  // Builds a fresh window whose jobs go to the scripted starter and whose alerts go to the
  // scripted presenter. The window then waits on its first job, the node list read, which each
  // test answers with jobs.ok or jobs.fail. preferred names the node to select once that list
  // arrives.
  void open(std::optional<std::string> preferred = std::nullopt) {
    NodeManagerWindowController::Options options;
    options.startJob = jobs.starter();
    options.alerts = &alerts;
    controller = NodeManagerWindowController::create(std::move(preferred), options);
    // Counts the controller's save notifications.
    controller->onSaved = [this] { ++saved; };
    window = controller->window();
  }

  // Lets a fit the last step asked for start, then waits for the window's
  // resize animation to end; on a loaded machine that takes more than its 150 ms.
  void settle() const {
    // Gives a fit asked for by the last step time to start its animation before the wait below
    // looks at it.
    QTest::qWait(50);
    // The first QPropertyAnimation found under the window is taken as the resize animation; the
    // test stops here if there is none.
    auto* animation = window->findChild<QPropertyAnimation*>();
    ASSERT_NE(animation, nullptr);
    // Polls for up to 10 seconds until the animation has stopped running.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return animation->state() != QAbstractAnimation::Running; }, 10000));
  }

  template <class T>
  T* find(const char* name) const {
    // A miss records a non-fatal failure that carries the name, and null is returned.
    T* child = window->findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  // The control of the form row with this path ("ws-opts.path").
  QWidget* row(const std::string& path) const {
    // Row controls are named "row:<index>:<path>". The path is whatever follows the second colon:
    // for "row:10:ws-opts.path", find(':', 4) returns 6 and substr(7) yields "ws-opts.path".
    for (QWidget* child : window->findChildren<QWidget*>()) {
      std::string name = child->objectName().toStdString();
      if (name.rfind("row:", 0) == 0 && name.substr(name.find(':', 4) + 1) == path) return child;
    }
    // Records a failure naming the path and returns null when no row carries it.
    ADD_FAILURE() << "no row " << path;
    return nullptr;
  }
  std::vector<std::string> visibleRows() const {
    std::vector<std::string> rows;
    // Walks nodeFormFields() by index, so the result keeps the form's order, not the order of
    // findChildren.
    for (size_t i = 0; i < nodeFormFields().size(); ++i) {
      QWidget* control = nullptr;
      for (QWidget* child : window->findChildren<QWidget*>())
        if (child->objectName().startsWith(QString("row:%1:").arg(i))) control = child;
      // isVisibleTo(window) is measured against the window itself, so it works in tests that never
      // show the window.
      if (control->isVisibleTo(window)) {
        std::string name = control->objectName().toStdString();
        rows.push_back(name.substr(name.find(':', 4) + 1));
      }
    }
    return rows;
  }
  // What the user does with a pop-up: choose an item.
  static void choose(QComboBox* popUp, const QString& title) {
    // The title must be an exact item text; a missing one stops the test with that title.
    int index = popUp->findText(title);
    ASSERT_GE(index, 0) << title.toStdString();
    // Sets the index and then emits activated, the pair of signals a user's choice produces;
    // setCurrentIndex alone does not emit activated.
    popUp->setCurrentIndex(index);
    emit popUp->activated(index);
  }
  static std::vector<std::string> items(QComboBox* popUp) {
    std::vector<std::string> all;
    // Every item text in order, including the empty text of a separator item.
    for (int i = 0; i < popUp->count(); ++i) all.push_back(popUp->itemText(i).toStdString());
    return all;
  }

  // Records the jobs the window starts; tests read them with next() and answer them with ok or
  // fail.
  ScriptedJobs jobs;
  // Takes the window's alerts, so tests can read the messages shown.
  desktop::testing::ScriptedAlertPresenter alerts;
  std::shared_ptr<NodeManagerWindowController> controller;
  // Taken from the controller in open(); tests reset the controller and call open() again to get a
  // new window.
  QWidget* window = nullptr;
  int saved = 0;
};

TEST_F(NodeManagerWindowTest, RowsByProtocolAndTransport) {
  UseLanguage en(Lang::en);
  open();
  EXPECT_EQ(window->windowTitle().toStdString(), "Qorvane · Node Management");
  EXPECT_EQ(find<QLabel>("status")->text().toStdString(), "Reading nodes…");
  // With an empty list the form shows the rows for a new node of the first protocol.
  jobs.ok(R"({"nodes":[]})");
  EXPECT_EQ(visibleRows(), (Words{"name", "server", "port", "uuid", "flow", "tls", "servername",
                                  "skip-cert-verify", "network", "udp"}));
  auto* typePicker = find<QComboBox>("typePicker");
  choose(typePicker, "vmess");
  // The network row's control is a pop-up. Choosing grpc adds the grpc service-name row right
  // after network.
  choose(static_cast<QComboBox*>(row("network")), "grpc");
  EXPECT_EQ(visibleRows(),
            (Words{"name", "server", "port", "cipher", "uuid", "alterId", "tls", "servername",
                   "skip-cert-verify", "network", "grpc-opts.grpc-service-name", "udp"}));
  choose(static_cast<QComboBox*>(row("network")), "tcp");
  EXPECT_EQ(visibleRows(), (Words{"name", "server", "port", "cipher", "uuid", "alterId", "tls",
                                  "servername", "skip-cert-verify", "network", "udp"}));
  // ss hides the TLS and transport rows and shows a password row.
  choose(typePicker, "ss");
  EXPECT_EQ(visibleRows(), (Words{"name", "server", "port", "cipher", "password", "udp"}));
  // The ss row offers the ss ciphers.
  QComboBox* cipher = nullptr;
  // Only a visible pop-up whose name ends in ":cipher" is taken, since hidden rows may carry the
  // same path.
  for (QComboBox* combo : window->findChildren<QComboBox*>())
    if (combo->objectName().endsWith(":cipher") && combo->isVisibleTo(window)) cipher = combo;
  ASSERT_NE(cipher, nullptr);
  EXPECT_TRUE(cipher->isEditable());
  // The ss list ends with the 2022 cipher, and the pop-up stays editable for names not in the
  // list.
  EXPECT_EQ(items(cipher).back(), "2022-blake3-chacha20-poly1305");
  EXPECT_TRUE(jobs.pending.empty());  // choosing rows starts no job
}

// Every control that shows is named for assistive tools, a form row's by the
// label beside it, for every protocol and transport, in both languages.
TEST_F(NodeManagerWindowTest, EveryControlShownIsNamed) {
  // Each language gets a fresh window, which is reset at the end of its pass.
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    SCOPED_TRACE(qorvane::testing::code(lang));
    // The Source click below stores a mode, so the second pass clears it again to start in Form
    // mode.
    appqt::user_defaults()->remove("QorvaneNodeEditorMode");
    open();
    jobs.ok(R"({"nodes":[]})");
    // The node picker has no label beside it: it is read by the item it
    // shows (on Linux a pop-up's name is that item), never an empty one.
    auto* picker = find<QComboBox>("picker");
    EXPECT_FALSE(picker->currentText().isEmpty());
    // unnamedControls reports entries as "<class> <objectName>"; the picker is the only control
    // allowed to have no name.
    const Words onlyThePicker{"QComboBox picker"};
    auto* typePicker = find<QComboBox>("typePicker");
    for (int type = 0; type < typePicker->count(); ++type) {
      choose(typePicker, typePicker->itemText(type));
      auto* network = static_cast<QComboBox*>(row("network"));
      // When the protocol has no visible network row, one pass checks the protocol on its own.
      int transports = network->isVisibleTo(window) ? network->count() : 1;
      for (int transport = 0; transport < transports; ++transport) {
        if (network->isVisibleTo(window)) choose(network, network->itemText(transport));
        // The stream message names the protocol and transport that left a control unnamed.
        EXPECT_EQ(testing::unnamedControls(window), onlyThePicker)
            << typePicker->currentText().toStdString() << " "
            << network->currentText().toStdString();
      }
    }
    // The form rows carry their labels' texts.
    auto* tls = row("tls");
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls->accessibleName().toStdString(), "TLS");
    find<QPushButton>("modeSource")->click();
    // If the click started a conversion job, it is answered so Source mode can show.
    if (!jobs.pending.empty()) jobs.ok(R"({"node":{"name":"n"},"config":"name: n\n"})");
    EXPECT_TRUE(find<QWidget>("source")->isVisibleTo(window));
    EXPECT_EQ(testing::unnamedControls(window), onlyThePicker) << "source mode";
    controller.reset();
  }
}

// Each button leaves room around its title in both languages: at least 12
// pixels inside the frame on either side ("从链接添加…" had 1 to 2).
TEST_F(NodeManagerWindowTest, ButtonsLeaveRoomAroundTheirTitles) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    SCOPED_TRACE(qorvane::testing::code(lang));
    open();
    jobs.ok(R"({"nodes":[]})");
    auto expectRoom = [&](const char* name) {
      auto* button = find<QPushButton>(name);
      // As drawn: "&&" shows one "&".
      QString shown = button->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
      int title = button->fontMetrics().horizontalAdvance(shown);
      // Requires 14 pixels per side, above the 12 the rule asks for. A title 80 pixels wide needs
      // a button at least 108 wide.
      EXPECT_GE(button->width(), title + 2 * 14) << name << " " << button->text().toStdString();
    };
    // Lays out the window without showing it, so the button widths are the final ones.
    window->layout()->activate();
    for (const char* name : {"fromLink", "fromQR", "save", "modeForm", "modeSource"})
      expectRoom(name);
    controller.reset();
    // A title given after the button is built: an edited subscription node's.
    open("b");
    // An "edited" node is answered with the list and then with its get reply; only after that does
    // the remove button get its title.
    jobs.ok(R"({"nodes":[{"name":"b","origin":"edited"}]})");
    jobs.ok(R"({"node":{"name":"b","type":"ss","server":"s.example","port":443,"cipher":"aes-128-gcm","password":"p"}})");
    window->layout()->activate();
    ASSERT_TRUE(find<QPushButton>("remove")->isVisibleTo(window));
    expectRoom("remove");
    controller.reset();
  }
}

TEST_F(NodeManagerWindowTest, FillingAddsUnknownValuesToPopUps) {
  open("H");
  // The node list arrives first; the preferred node H is then read with the next job.
  jobs.ok(R"({"nodes":[{"name":"H","origin":"subscription"},{"name":"W","origin":"added"}]})");
  jobs.ok(
      R"({"node":{"name":"H","type":"hysteria","server":"h.example","port":443,"password":"p"},"config":"x"})");
  auto* typePicker = find<QComboBox>("typePicker");
  EXPECT_EQ(typePicker->currentText().toStdString(), "hysteria");
  // hysteria, which the pop-up did not offer, has been added to its items, and the count of 9
  // includes it.
  EXPECT_EQ(typePicker->count(), 9);
  // For that protocol the form shows only name, server and port.
  EXPECT_EQ(visibleRows(), (Words{"name", "server", "port"}));
  EXPECT_EQ(static_cast<QLineEdit*>(row("port"))->text().toStdString(), "443");

  auto* picker = find<QComboBox>("picker");
  choose(picker, "W");
  // Choosing a node starts a get job named for it.
  ASSERT_EQ(jobs.next().words, (Words{"get", "--name", "W"}));
  jobs.ok(
      R"({"node":{"name":"W","type":"vless","network":"h2","tls":true,"flow":"xtls-rprx-vision"}})");
  auto* network = static_cast<QComboBox*>(row("network"));
  // The unknown transport h2 is added after the three built-in ones and selected.
  EXPECT_EQ(items(network), (Words{"tcp", "ws", "grpc", "h2"}));
  EXPECT_EQ(network->currentText().toStdString(), "h2");
  EXPECT_EQ(static_cast<QComboBox*>(row("flow"))->currentText().toStdString(), "xtls-rprx-vision");
  EXPECT_TRUE(static_cast<QCheckBox*>(row("tls"))->isChecked());
  // A node without udp leaves the box unchecked.
  EXPECT_FALSE(static_cast<QCheckBox*>(row("udp"))->isChecked());
  // The protocol pop-up keeps the item it added.
  EXPECT_EQ(typePicker->count(), 9);
  EXPECT_EQ(typePicker->currentText().toStdString(), "vless");
  EXPECT_TRUE(jobs.pending.empty());  // filling fires no action
}

TEST_F(NodeManagerWindowTest, SsShrinksTheWindowAndKeepsItsTop) {
  open();
  jobs.ok(R"({"nodes":[]})");
  // The window is shown for real, since resizing and animation are checked on screen.
  controller->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  // Moves to a known place so the top edge can be compared after the fit.
  window->move(100, 120);
  QTest::qWait(20);
  int before = window->height();
  QRect frame = window->geometry();
  choose(find<QComboBox>("typePicker"), "ss");
  // Waits until ss has shrunk the window by more than 20 pixels, then lets the animation finish.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->height() < before - 20; }, 10000));
  settle();
  EXPECT_LT(window->height(), before - 20);
  // Only the bottom edge moves: the top and the width stay where they were.
  EXPECT_EQ(window->geometry().top(), frame.top());
  EXPECT_EQ(window->width(), frame.width());

  // Source mode: a protocol change never resizes.
  auto* sourceButton = find<QPushButton>("modeSource");
  sourceButton->click();
  // Answers the parse job that the switch to Source mode started.
  jobs.ok(R"({"node":{"type":"ss"},"config":"type: ss\n"})");
  settle();
  int sourceHeight = window->height();
  choose(find<QComboBox>("typePicker"), "vless");
  settle();
  // In Source mode the protocol change leaves the height alone.
  EXPECT_EQ(window->height(), sourceHeight);
  window->hide();
}

TEST_F(NodeManagerWindowTest, OnePixelLeavesTheFrameAlone) {
  open();
  jobs.ok(R"({"nodes":[]})");
  auto* typePicker = find<QComboBox>("typePicker");
  // Forces a height below the fit; choosing a protocol, even the one already shown, fits the
  // window again.
  window->resize(window->width(), 300);
  choose(typePicker, "vless");  // fitted anew
  const int fitted = window->height();
  EXPECT_GT(fitted, 300);
  // Heights of fitted+1 and fitted−1 are left as they are. At fitted+40 the window is refitted
  // back to fitted.
  for (int off : {1, -1}) {
    window->resize(window->width(), fitted + off);
    choose(typePicker, "vless");
    EXPECT_EQ(window->height(), fitted + off);
  }
  window->resize(window->width(), fitted + 40);
  choose(typePicker, "vless");
  EXPECT_EQ(window->height(), fitted);
}

TEST_F(NodeManagerWindowTest, BusyDisablesCommandsButNotTheForm) {
  open("V");
  jobs.ok(R"({"nodes":[{"name":"V","origin":"added"}]})");
  jobs.ok(kVmessWs);
  // Saving starts a job named for the node; the window stays busy until that job is answered.
  find<QPushButton>("save")->click();
  ASSERT_EQ(jobs.next().words, (Words{"save", "--name", "V"}));
  // While busy, every command button and both pop-ups are disabled and the source text is
  // read-only.
  for (const char* name : {"save", "remove", "fromLink", "fromQR", "modeForm", "modeSource"})
    EXPECT_FALSE(find<QWidget>(name)->isEnabled()) << name;
  EXPECT_FALSE(find<QComboBox>("picker")->isEnabled());
  EXPECT_FALSE(find<QComboBox>("typePicker")->isEnabled());
  EXPECT_TRUE(find<QPlainTextEdit>("source")->isReadOnly());
  // The form rows stay editable while a job runs.
  EXPECT_TRUE(row("name")->isEnabled());
  EXPECT_TRUE(row("network")->isEnabled());
  // A failed save ends the busy state and brings the commands back.
  jobs.fail(R"({"error":"no"})");
  EXPECT_TRUE(find<QWidget>("save")->isEnabled());
  EXPECT_FALSE(find<QPlainTextEdit>("source")->isReadOnly());
}

TEST_F(NodeManagerWindowTest, TheFormGoesOutSortedAndKeepsWhatItDoesNotShow) {
  open("V");
  jobs.ok(R"({"nodes":[{"name":"V","origin":"added"}]})");
  jobs.ok(kVmessWs);
  // The nested ws-opts of kVmessWs shows as two rows, one per leaf path.
  EXPECT_EQ(visibleRows(),
            (Words{"name", "server", "port", "cipher", "uuid", "alterId", "tls", "servername",
                   "skip-cert-verify", "network", "ws-opts.path", "ws-opts.headers.Host", "udp"}));
  // Spaces around the port are trimmed, and the value goes out as the number 8443.
  static_cast<QLineEdit*>(row("port"))->setText(" 8443 ");
  static_cast<QCheckBox*>(row("udp"))->setChecked(true);
  find<QPushButton>("save")->click();
  // Keys are sorted at every level (headers before path inside ws-opts). Only the node's fields go
  // out, not origin or config.
  EXPECT_EQ(
      jobs.next().input,
      R"({"alterId":0,"cipher":"auto","name":"V","network":"ws","port":8443,"server":"v.example","tls":true,)"
      R"("type":"vmess","udp":true,"uuid":"u","ws-opts":{"headers":{"Host":"cdn.example"},"path":"/ray"}})");
}

TEST_F(NodeManagerWindowTest, TheModeIsKeptForTheNextWindow) {
  open();
  jobs.ok(R"({"nodes":[]})");
  EXPECT_TRUE(find<QWidget>("grid")->isVisibleTo(window));
  EXPECT_FALSE(find<QWidget>("source")->isVisibleTo(window));
  find<QPushButton>("modeSource")->click();
  // Switching to Source mode first converts the form with a parse job.
  ASSERT_EQ(jobs.next().words, Words{"parse"});
  // A rejected conversion puts the segment back, fires nothing and stores nothing.
  jobs.fail(R"({"error":"Enter a real proxy node."})");
  EXPECT_TRUE(find<QPushButton>("modeForm")->isChecked());
  EXPECT_TRUE(jobs.pending.empty());
  // Passes if the key is missing or holds anything but 1, the value checked here for Source mode.
  EXPECT_FALSE(appqt::user_defaults()->contains("QorvaneNodeEditorMode") &&
               appqt::user_defaults()->value("QorvaneNodeEditorMode").toInt() == 1);
  find<QPushButton>("modeSource")->click();
  jobs.ok(R"({"node":{"type":"vless"},"config":"type: vless\n"})");
  EXPECT_TRUE(find<QWidget>("source")->isVisibleTo(window));
  EXPECT_FALSE(find<QWidget>("grid")->isVisibleTo(window));
  EXPECT_EQ(find<QPlainTextEdit>("source")->toPlainText().toStdString(), "type: vless\n");
  controller.reset();
  // Drops any jobs the closed window left, so the new window's first job is its own list read.
  jobs.pending.clear();

  open();
  // The stored mode applies before the list arrives.
  EXPECT_TRUE(find<QPushButton>("modeSource")->isChecked());
  EXPECT_TRUE(find<QWidget>("source")->isVisibleTo(window));
  jobs.ok(R"({"nodes":[]})");
  // In Source mode the new-node item puts the cursor in the source text.
  controller->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  // L picks the item text for the current language.
  choose(find<QComboBox>("picker"), QString::fromStdString(L("＋ 新建节点", "+ New Node")));
  EXPECT_TRUE(find<QPlainTextEdit>("source")->hasFocus());
  window->hide();
}

TEST_F(NodeManagerWindowTest, ClickingTheShownModeKeepsTheEditsAndStartsNothing) {
  open();
  jobs.ok(R"({"nodes":[]})");
  auto* name = static_cast<QLineEdit*>(row("name"));
  name->setText("typed");
  // Clicking the mode already shown neither converts nor touches the typed text.
  find<QPushButton>("modeForm")->click();
  EXPECT_TRUE(jobs.pending.empty());
  EXPECT_EQ(name->text().toStdString(), "typed");
  EXPECT_TRUE(find<QPushButton>("modeForm")->isChecked());

  find<QPushButton>("modeSource")->click();
  ASSERT_EQ(jobs.next().words, Words{"parse"});
  jobs.ok(R"({"node":{"name":"typed"},"config":"name: typed\n"})");
  auto* editor = find<QPlainTextEdit>("source");
  editor->setPlainText("name: edited\n");
  find<QPushButton>("modeSource")->click();
  EXPECT_TRUE(jobs.pending.empty());
  EXPECT_EQ(editor->toPlainText().toStdString(), "name: edited\n");
  EXPECT_TRUE(find<QPushButton>("modeSource")->isChecked());

  // After a rejected switch the shown editor is still the one a click leaves alone.
  find<QPushButton>("modeForm")->click();
  // The failed switch to Form leaves Source checked. A later Source click still starts nothing,
  // and a Form click sends the edited text.
  jobs.fail(R"({"error":"Enter a real proxy node."})");
  EXPECT_TRUE(find<QPushButton>("modeSource")->isChecked());
  find<QPushButton>("modeSource")->click();
  EXPECT_TRUE(jobs.pending.empty());
  find<QPushButton>("modeForm")->click();
  EXPECT_EQ(jobs.next().input, "name: edited\n");
}

// What an assistive tool does (choose an item without a click, toggle the
// Source switch through its accessible action) acts as the pointer does; the
// window's own fills act on nothing.
TEST_F(NodeManagerWindowTest, AssistiveChoicesAndTogglesAreActionsFillsAreNot) {
  UseLanguage en(Lang::en);
  open();
  jobs.ok(R"({"nodes":[{"name":"a","origin":"added"},{"name":"b","origin":"added"}]})");
  // Filling the picker with the list selects no node, so no get job starts.
  EXPECT_TRUE(jobs.pending.empty()) << "filling the picker picks nothing";

  auto* typePicker = find<QComboBox>("typePicker");
  // setCurrentIndex without activated, as an assistive tool chooses, still switches the form's
  // rows.
  typePicker->setCurrentIndex(typePicker->findText("ss"));
  EXPECT_EQ(visibleRows(), (Words{"name", "server", "port", "cipher", "password", "udp"}));

  auto* picker = find<QComboBox>("picker");
  // The same kind of change on the node picker reads that node.
  picker->setCurrentIndex(picker->findText("b"));
  ASSERT_EQ(jobs.pending.size(), 1u);
  EXPECT_EQ(jobs.next().words, (Words{"get", "--name", "b"}));
  jobs.ok(R"({"node":{"name":"b","type":"vmess","network":"ws"},"config":"name: b\n"})");
  // Filling the form from the reply sets the protocol pop-up without starting a job.
  EXPECT_EQ(typePicker->currentText().toStdString(), "vmess");
  EXPECT_TRUE(jobs.pending.empty()) << "filling the form picks nothing";
  // Later (the event loop ran), the user picks the same node again: it is
  // read again.
  QCoreApplication::processEvents();
  emit picker->activated(picker->currentIndex());
  ASSERT_EQ(jobs.pending.size(), 1u);
  jobs.ok(R"({"node":{"name":"b","type":"vmess"},"config":"name: b\n"})");

  QAccessibleInterface* accessible =
      QAccessible::queryAccessibleInterface(find<QPushButton>("modeSource"));
  ASSERT_NE(accessible, nullptr);
  ASSERT_NE(accessible->actionInterface(), nullptr);
  ASSERT_TRUE(accessible->actionInterface()->actionNames().contains(
      QAccessibleActionInterface::toggleAction()));
  // The accessible toggle starts the same parse job a click would.
  accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  ASSERT_EQ(jobs.pending.size(), 1u);
  EXPECT_EQ(jobs.next().words, Words{"parse"});
  // A refused conversion puts the switch back and converts nothing more.
  jobs.fail(R"({"error":"Enter a real proxy node."})");
  EXPECT_TRUE(find<QPushButton>("modeForm")->isChecked());
  EXPECT_TRUE(jobs.pending.empty());
  // The second toggle converts again, and this time Source mode shows.
  accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  ASSERT_EQ(jobs.pending.size(), 1u);
  jobs.ok(R"({"node":{"name":"b"},"config":"name: b\n"})");
  EXPECT_TRUE(find<QWidget>("source")->isVisibleTo(window));
}

TEST_F(NodeManagerWindowTest, ReturnSavesExceptInTheSourceEditor) {
  open();
  jobs.ok(R"({"nodes":[]})");
  controller->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  auto* name = static_cast<QLineEdit*>(row("name"));
  name->setFocus();
  // Return in a form row saves, with the name field's current text, empty here.
  QTest::keyClick(name, Qt::Key_Return);
  ASSERT_EQ(jobs.pending.size(), 1u);
  EXPECT_EQ(jobs.next().words, (Words{"save", "--name", ""}));
  // Busy: Return does nothing.
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_EQ(jobs.pending.size(), 1u);
  jobs.fail("{}");

  find<QPushButton>("modeSource")->click();
  jobs.ok(R"({"node":{},"config":""})");
  auto* editor = find<QPlainTextEdit>("source");
  editor->setFocus();
  // In the source editor Return inserts a newline and starts no save.
  QTest::keyClicks(editor, "name: a");
  QTest::keyClick(editor, Qt::Key_Return);
  QTest::keyClicks(editor, "type: ss");
  EXPECT_TRUE(jobs.pending.empty());
  EXPECT_EQ(editor->toPlainText().toStdString(), "name: a\ntype: ss");
  window->hide();
}

TEST_F(NodeManagerWindowTest, NoDeleteBeforeANodeIsPicked) {
  open("a");
  auto* remove = find<QPushButton>("remove");
  // While the list is being read the remove button stays hidden.
  EXPECT_FALSE(remove->isVisibleTo(window));  // reading
  // After a failed list read the picker is empty, the button stays hidden and save works again.
  jobs.fail(R"({"error":"The subscription YAML is malformed."})");
  EXPECT_EQ(find<QComboBox>("picker")->count(), 0);
  EXPECT_FALSE(remove->isVisibleTo(window));
  EXPECT_TRUE(find<QWidget>("save")->isEnabled());
}

TEST_F(NodeManagerWindowTest, PickerItemsAndSelection) {
  UseLanguage zh(Lang::zh);
  open("b");
  jobs.ok(R"({"nodes":[{"name":"a","origin":"added"},{"name":"b","origin":"edited"}]})");
  auto* picker = find<QComboBox>("picker");
  // Items are the new-node entry, an empty separator, then the node names. Preferred "b" is
  // selected at index 3.
  EXPECT_EQ(items(picker), (Words{"＋ 新建节点", "", "a", "b"}));
  EXPECT_EQ(picker->currentIndex(), 3);
  EXPECT_EQ(picker->itemData(1, Qt::AccessibleDescriptionRole).toString(), "separator");
  // The new-node entry carries no UserRole data.
  EXPECT_FALSE(picker->itemData(0, Qt::UserRole).isValid());
  EXPECT_EQ(find<QLabel>("origin")->text().toStdString(), "订阅节点（已编辑）。可恢复为订阅版本。");
  // For an edited node, remove reads as restoring the subscription version.
  EXPECT_EQ(find<QPushButton>("remove")->text().toStdString(), "恢复订阅版本");
  EXPECT_TRUE(find<QPushButton>("remove")->isVisibleTo(window));

  // Remove asks first through an alert naming the node; the delete job then carries that name.
  find<QPushButton>("remove")->click();
  EXPECT_EQ(alerts.shown().back().message, "恢复「b」的订阅版本？");
  EXPECT_EQ(jobs.next(1).words, (Words{"delete", "--name", "b"}));
}

}  // namespace
}  // namespace qorvane::ui
