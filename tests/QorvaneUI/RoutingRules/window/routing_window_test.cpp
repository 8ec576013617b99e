// The routing rules window offscreen: a store over a temporary folder with
// fake core closures, a scripted alert presenter and a scripted URL test.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <map>

#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/RoutingRules/RoutingRuleEditor.h"
#include "QorvaneUI/RoutingRules/RoutingWindowController.h"
#include "QorvaneUI/RoutingRules/RoutingWindowHolder.h"
#include "QorvaneUI/gui_test_util.h"
#include "QorvaneUI/ui_language.h"
#include "desktop/testing/RecordingDesktop.h"
#include "routing_window_fixture.h"
#include "support/render/renders.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;
using testing::waitFor;

// Reads a label as a std::string, so it can be compared with string literals.
std::string text(const QLabel* label) {
  return label->text().toStdString();
}

// Press, release and the double click, as the platform delivers them (the
// test library's own double click leaves the view's pressed row unset here).
void doubleClick(QWidget* widget, QPoint at) {
  QTest::mouseClick(widget, Qt::LeftButton, {}, at);
  // The double-click event is sent straight to the viewport, between the click that sets the
  // pressed row and the closing release.
  QMouseEvent twice(QEvent::MouseButtonDblClick, at, widget->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &twice);
  QTest::mouseRelease(widget, Qt::LeftButton, {}, at);
}

// The window config opens with 4 custom rules, one of them advanced, China direct on, ad blocking
// off and the fallback on Proxy · Auto. Nothing is changed yet, so Save is off.
TEST_F(RoutingWindowTest, OpensWithTheCoreStateAndFailsWithTheLoadMessage) {
  UseLanguage en(Lang::en);
  auto window = open();
  EXPECT_EQ(text(window->status()), "Current rules loaded. Make changes, then click Save & Apply.");
  // "[*]" is where Qt shows the modified mark; it appears only while isWindowModified is true.
  EXPECT_EQ(window->window()->windowTitle().toStdString(), "Qorvane · Routing Rules[*]");
  EXPECT_FALSE(window->window()->isWindowModified());
  EXPECT_GE(window->window()->height(), 680);
  EXPECT_EQ(window->window()->width(), 760);
  EXPECT_FALSE(window->isVisible()) << "hidden until presented";
  EXPECT_EQ(window->tabs()->tabText(1).toStdString(), "Custom Rules (4)");
  EXPECT_EQ(text(window->count()),
            "4 rules · 1 advanced rules kept as-is (can be deleted or reordered)");
  EXPECT_TRUE(window->empty()->isHidden());
  EXPECT_TRUE(window->china()->isChecked());
  EXPECT_FALSE(window->ads()->isChecked());
  EXPECT_EQ(window->fallback()->currentText().toStdString(), "Proxy · Auto");
  EXPECT_FALSE(window->saveButton()->isEnabled());
  // A single & in a button text marks a mnemonic in Qt, so "&&" stands for one literal "&".
  EXPECT_EQ(window->saveButton()->text().toStdString(), "Save && Apply");

  // The status is chosen when the window is made, so running and the language are set before this
  // second open.
  running = false;
  UseLanguage zh(Lang::zh);
  EXPECT_EQ(text(open()->status()), "代理未启动，保存的设置将在下次启动时生效。");

  // A config without rules cannot be loaded: create returns an error with a message instead of a
  // window.
  dir.write("config.yaml", "mixed-port: 7890\n");
  auto failed = RoutingWindowController::create(store(), services());
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().message.empty());
}

TEST_F(RoutingWindowTest, ClicksAndKeysReachTheModel) {
  UseLanguage en(Lang::en);
  auto window = open();
  window->present();
  // Key presses later in the test reach the window only once it is active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window->window()));

  window->ads()->click();
  EXPECT_TRUE(window->model().state().blockAds);
  EXPECT_EQ(text(window->status()),
            "Unsaved changes. Click Save & Apply to make them take effect.");
  EXPECT_TRUE(window->saveButton()->isEnabled());
  EXPECT_TRUE(window->window()->isWindowModified());

  window->fallback()->setCurrentIndex(2);
  // activated is emitted as a click would emit it. Index 2 is the DIRECT fallback.
  emit window->fallback()->activated(2);
  EXPECT_EQ(window->model().state().fallback, "DIRECT");

  // Selecting a row in the view enables what the row allows.
  window->table()->selectRow(2);  // the advanced entry
  // Row 2 is the advanced entry: it can be removed but not edited.
  EXPECT_EQ(window->model().selection(), 2u);
  EXPECT_FALSE(window->editButton()->isEnabled());
  EXPECT_TRUE(window->removeButton()->isEnabled());
  window->table()->selectRow(0);
  EXPECT_TRUE(window->editButton()->isEnabled());
  // Row 0 is first, so Up is off. Down then moves that rule to row 1 and the selection follows it.
  EXPECT_FALSE(window->upButton()->isEnabled());
  window->downButton()->click();
  EXPECT_EQ(window->model().selection(), 1u);
  EXPECT_EQ(window->table()->selectionModel()->selectedRows().at(0).row(), 1);
  EXPECT_EQ(window->model().state().entries[1].text, "DOMAIN-SUFFIX,example.com,DIRECT");
  // A section narrower than the target column's minimum is widened back to it: 200 becomes 350.
  window->table()->horizontalHeader()->resizeSection(0, 200);
  EXPECT_EQ(window->table()->horizontalHeader()->sectionSize(0), 350) << "the target's minimum";

  // A double click on a readable row opens the editor; on an advanced one nothing.
  QRect readable = window->table()->visualRect(window->table()->model()->index(1, 0));
  doubleClick(window->table()->viewport(), readable.center());
  EXPECT_EQ(window->model().selection(), 1u);
  ASSERT_NE(window->editor(), nullptr);
  EXPECT_EQ(window->editor()->field()->text().toStdString(), "example.com");
  // The editor is shown as a sheet through the alert presenter, which records it.
  EXPECT_EQ(alerts->sheets().size(), 1u);
  QTest::keyClick(window->editor(), Qt::Key_Escape);
  // The editor is deleted later, not at the key press, so the test waits for the window to drop
  // it.
  EXPECT_TRUE(waitFor([&] { return window->editor() == nullptr; }));
  window->table()->selectRow(2);
  // Emitting doubleClicked directly on the advanced row opens no editor.
  emit window->table()->doubleClicked(window->table()->model()->index(2, 0));
  EXPECT_EQ(window->editor(), nullptr);

  // Return in the URL field tests; anywhere else it saves.
  window->testField()->setFocus();
  window->testField()->setText("www.example.com");
  // Return in the URL field runs one URL test, recorded in tests, and does not start a save.
  QTest::keyClick(window->testField(), Qt::Key_Return);
  EXPECT_TRUE(waitFor([&] { return !window->model().testing(); }));
  EXPECT_EQ(tests.size(), 1u);
  EXPECT_FALSE(window->model().saving());
  // The window is active again once its sheet has gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  window->present();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window->window()));
  window->china()->setFocus();
  // Return with focus elsewhere saves. After the save the state equals the initial one, and
  // onSaving has reported true then false.
  QTest::keyClick(window->window(), Qt::Key_Return);
  EXPECT_TRUE(waitFor([&] { return window->model().state() == window->model().initial(); }));
  EXPECT_EQ(saving, (std::vector<bool>{true, false}));
  EXPECT_EQ(text(window->status()), "Saved and applied. New connections use these rules.");
}

// What an assistive tool does: toggle a check box through its accessible
// action, choose another pop-up item without a click. Each is an edit; the
// window's own fills of the same controls are none.
TEST_F(RoutingWindowTest, AssistiveTogglesAndChoicesAreEditsFillsAreNot) {
  UseLanguage en(Lang::en);
  auto window = open();
  const std::string unsaved = "Unsaved changes. Click Save & Apply to make them take effect.";
  // ASSERT inside this lambda only returns from the lambda, so a missing action fails the test
  // without stopping its later checks.
  auto toggle = [](QWidget* box) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(accessible, nullptr);
    QAccessibleActionInterface* actions = accessible->actionInterface();
    ASSERT_NE(actions, nullptr);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    actions->doAction(QAccessibleActionInterface::toggleAction());
  };

  toggle(window->ads());
  EXPECT_TRUE(window->ads()->isChecked());
  EXPECT_TRUE(window->model().state().blockAds);
  EXPECT_EQ(text(window->status()), unsaved);
  EXPECT_TRUE(window->saveButton()->isEnabled());
  EXPECT_TRUE(window->window()->isWindowModified());
  toggle(window->china());
  EXPECT_FALSE(window->model().state().chinaDirect);
  // setCurrentIndex alone, with no activated signal, must still count as an edit.
  window->fallback()->setCurrentIndex(2);
  EXPECT_EQ(window->model().state().fallback, "DIRECT");

  // Restore Defaults fills all three: its own line stays.
  window->defaultsButton()->click();
  // Defaults turn China direct back on and the fallback back to index 0. The status keeps the
  // defaults message rather than the unsaved one.
  EXPECT_TRUE(window->china()->isChecked());
  EXPECT_EQ(window->fallback()->currentIndex(), 0);
  EXPECT_EQ(text(window->status()),
            "Basics restored to defaults; custom rules kept. Click Save & Apply.");
  // A save's refresh neither: what was saved is what the window shows.
  window->saveButton()->click();
  ASSERT_TRUE(waitFor([&] { return !window->model().saving(); }));
  EXPECT_EQ(text(window->status()), "Saved and applied. New connections use these rules.");
  // Ad blocking stays on after the save and the state matches the initial one. The save's refresh
  // did not mark the window edited again, so Save is off.
  EXPECT_TRUE(window->model().state().blockAds);
  EXPECT_EQ(window->model().state(), window->model().initial());
  EXPECT_FALSE(window->saveButton()->isEnabled());

  // The rule editor's kind, chosen without a click, changes the hint.
  window->addButton()->click();
  ASSERT_NE(window->editor(), nullptr);
  QComboBox* kind = window->editor()->kind();
  // The kind is picked by its data value. rfind(text, 0) == 0 checks that the placeholder starts
  // with the example.
  kind->setCurrentIndex(kind->findData(QStringLiteral("IP-CIDR")));
  EXPECT_EQ(
      window->editor()->field()->placeholderText().toStdString().rfind("e.g. 192.168.1.0/24", 0),
      0u);
  window->editor()->dismiss();
}

// The window fits a 768-pixel screen: its content is the design's size with
// the footer inside, in both languages, and the longest URL result moves
// nothing.
TEST_F(RoutingWindowTest, ContentIsTheDesignSizeWithTheFooterInside) {
  // Both languages must fit the same 760×680 frame, since their lines have different heights.
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    // As an English desktop draws it: Latin lines are lower than Chinese ones.
    qorvane::testing::RenderFont font(lang == Lang::en);
    SCOPED_TRACE(qorvane::testing::code(lang));
    auto window = open();
    QWidget* frame = window->window();
    // Activating the layout settles the sizes before anything is measured.
    frame->layout()->activate();
    EXPECT_EQ(frame->size(), QSize(760, 680));
    // Footer buttons are placed in frame coordinates, so a shift in any parent layout shows up in
    // the comparison.
    auto footer = [&] {
      std::vector<QRect> places;
      for (QWidget* button :
           std::initializer_list<QWidget*>{window->defaultsButton(), window->previousButton(),
                                           window->closeButton(), window->saveButton()})
        places.emplace_back(button->mapTo(frame, QPoint(0, 0)), button->size());
      return places;
    };
    std::vector<QRect> before = footer();
    for (const QRect& place : before) EXPECT_TRUE(frame->rect().contains(place)) << place.bottom();

    // Four result lines (rule, exit, a long dial error, unsaved changes).
    answer = {.match = RouteMatch{.rule = "Match",
                                  .payload = "",
                                  .policy = "PROXY",
                                  .node = "a node with a rather long name",
                                  .dialError = "dial tcp 203.0.113.9:443: connect: connection "
                                               "timed out after waiting for the remote side"},
              .elapsed = 5.0};
    window->ads()->click();
    window->testField()->setText("www.example.com");
    window->testButton()->click();
    ASSERT_TRUE(waitFor([&] { return !window->model().testing(); }));
    // Three newlines mean four result lines. The footer and the frame size must stay as they were
    // before the result.
    ASSERT_EQ(std::count(window->model().testResult().text.begin(),
                         window->model().testResult().text.end(), '\n'),
              3);
    frame->layout()->activate();
    EXPECT_EQ(footer(), before);
    EXPECT_EQ(frame->size(), QSize(760, 680));
    // Every line stays reachable.
    EXPECT_EQ(text(window->testResult()), window->model().testResult().text);

    // Four whole lines show and none is cut: in the result drawn whole, the
    // rows the area shows hold four lines of text (all of them when they are
    // fewer), and the first row it hides is blank (between two lines).
    QScrollArea* area = window->resultArea();
    window->present();
    ASSERT_TRUE(waitFor([&] { return area->viewport()->height() > 0; }));
    QCoreApplication::processEvents();
    // The label is grabbed whole, including rows the scroll area hides.
    QImage drawn = window->testResult()->grab().toImage();
    std::map<QRgb, int> counts;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x) ++counts[drawn.pixel(x, y)];
    // The most frequent colour in the grab is taken as the background.
    const QRgb background =
        std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
          return a.second < b.second;
        })->first;
    auto inked = [&](int y) {
      for (int x = 0; x < drawn.width(); ++x)
        if (drawn.pixel(x, y) != background) return true;
      return false;
    };
    // Counts the starts of inked runs in the first rows. With rows 2–12 inked, 13–17 blank and
    // 18–28 inked, that is 2 lines.
    auto lines = [&](int rows) {
      int count = 0;
      for (int y = 0; y < rows; ++y)
        if (inked(y) && (y == 0 || !inked(y - 1))) ++count;
      return count;
    };
    const int shown = area->viewport()->height();
    const int all = lines(drawn.height());
    EXPECT_GE(all, 4);
    // The visible rows must hold four lines, or all of them when there are fewer.
    EXPECT_EQ(lines(std::min(shown, drawn.height())), std::min(all, 4));
    if (shown < drawn.height()) {
      // A row at the visible edge that still has ink means a line is cut there.
      EXPECT_FALSE(inked(shown)) << "a line cut at row " << shown;
    }
  }
}

// Every control that shows is named for assistive tools, on both tabs and in
// the rule editor, in both languages.
TEST_F(RoutingWindowTest, EveryControlShownIsNamed) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    SCOPED_TRACE(qorvane::testing::code(lang));
    auto window = open();
    window->present();
    for (int tab = 0; tab < window->tabs()->count(); ++tab) {
      window->tabs()->setCurrentIndex(tab);
      // unnamedControls returns the unnamed controls, so comparing with an empty list prints any
      // found.
      EXPECT_EQ(testing::unnamedControls(window->window()), std::vector<std::string>{}) << tab;
    }
    window->addButton()->click();
    RoutingRuleEditor* editor = window->editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(testing::unnamedControls(editor), std::vector<std::string>{});
    // The target field is named by the kind chosen for it.
    EXPECT_EQ(editor->field()->accessibleName(), editor->kind()->currentText());
    editor->dismiss();
  }
}

TEST_F(RoutingWindowTest, ControlsWaitWhileTheCoreChecksAndTheUrlTestStillRuns) {
  UseLanguage en(Lang::en);
  auto window = open();
  window->present();
  // The check is held so the window stays in its saving state while the controls are checked.
  holdCheck = true;
  window->defaultsButton()->click();
  window->saveButton()->click();
  ASSERT_TRUE(waitFor([&] { return checkStarted(); }));
  // onSaving has fired once, with true, and will not fire false until the check ends.
  EXPECT_EQ(saving, std::vector<bool>{true});
  EXPECT_TRUE(window->model().saving());
  EXPECT_EQ(text(window->status()), "Checking and saving rules…");
  EXPECT_EQ(window->saveButton()->text().toStdString(), "Saving…");
  // Every editing and footer control is off during the save; only the URL test stays usable.
  for (QWidget* control :
       {static_cast<QWidget*>(window->china()), static_cast<QWidget*>(window->ads()),
        static_cast<QWidget*>(window->fallback()), static_cast<QWidget*>(window->addButton()),
        static_cast<QWidget*>(window->editButton()), static_cast<QWidget*>(window->removeButton()),
        static_cast<QWidget*>(window->upButton()), static_cast<QWidget*>(window->downButton()),
        static_cast<QWidget*>(window->defaultsButton()),
        static_cast<QWidget*>(window->previousButton()),
        static_cast<QWidget*>(window->closeButton()), static_cast<QWidget*>(window->saveButton())})
    EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
  EXPECT_TRUE(window->testButton()->isEnabled());
  EXPECT_TRUE(window->testField()->isEnabled());

  // Closing is refused silently; the URL test runs meanwhile.
  window->window()->close();
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(alerts->shown().empty());
  window->testField()->setText("https://www.example.com/");
  window->testButton()->click();
  // The test button is off while its own test runs and comes back once the test ends, while the
  // save is still held.
  EXPECT_FALSE(window->testButton()->isEnabled());
  ASSERT_TRUE(waitFor([&] { return !window->model().testing(); }));
  EXPECT_TRUE(window->testButton()->isEnabled());
  EXPECT_TRUE(window->model().saving());

  // Releasing the check ends the save. Save goes back to its label and stays off, since nothing is
  // unsaved now.
  releaseCheck();
  ASSERT_TRUE(waitFor([&] { return !window->model().saving(); }));
  EXPECT_EQ(saving, (std::vector<bool>{true, false}));
  EXPECT_EQ(window->saveButton()->text().toStdString(), "Save && Apply");
  EXPECT_FALSE(window->saveButton()->isEnabled());
  EXPECT_TRUE(window->previousButton()->isEnabled());
  EXPECT_TRUE(window->closeButton()->isEnabled());
}

TEST_F(RoutingWindowTest, FailedSaveShowsTheAlertAndKeepsTheChanges) {
  UseLanguage zh(Lang::zh);
  auto window = open();
  // checkError is set before the click, so the check closure fails this save.
  checkError = "内核校验失败";
  window->ads()->click();
  window->saveButton()->click();
  ASSERT_TRUE(waitFor([&] { return !window->model().saving(); }));
  EXPECT_EQ(saving, (std::vector<bool>{true, false}));
  // The status turns red and the alert carries the check's text as its informative line, with one
  // button.
  EXPECT_EQ(text(window->status()), "保存失败，修改仍保留在窗口中。");
  EXPECT_EQ(window->status()->palette().color(QPalette::WindowText),
            common::colour(ColourRole::systemRed));
  auto shown = alerts->shown();
  ASSERT_EQ(shown.size(), 1u);
  const auto& alert = shown[0];
  EXPECT_EQ(alert.message, "分流设置未保存");
  EXPECT_EQ(alert.informative, "内核校验失败");
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"继续编辑"});
  EXPECT_TRUE(window->saveButton()->isEnabled());
  // The failed save keeps the edit in the window and leaves Save on.
  EXPECT_TRUE(window->model().state().blockAds);
}

TEST_F(RoutingWindowTest, UnsavedChangesAskBeforeClosing) {
  UseLanguage en(Lang::en);
  auto window = open();
  window->present();
  // Nothing changed: closes at once, and shows again.
  window->closeButton()->click();
  EXPECT_FALSE(window->isVisible());
  window->present();

  window->ads()->click();
  // The presenter's answer is set before the question, so it answers as soon as it is asked.
  // Answer 0 keeps the window open.
  alerts->answer(0);  // Keep Editing
  window->closeButton()->click();
  // Lets the question's answer arrive before visibility is checked.
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->isVisible());
  auto shown = alerts->shown();
  ASSERT_EQ(shown.size(), 1u);
  const auto& asked = shown[0];
  EXPECT_EQ(asked.message, "You have unsaved changes");
  EXPECT_EQ(asked.informative, "Keep editing and save, or discard the changes.");
  EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Keep Editing", "Discard Changes"}));

  alerts->answer(1);  // Discard Changes
  window->window()->close();
  // A second close while the question is open does not ask again, so only two questions are
  // recorded in all.
  window->window()->close();  // while the question is open: not asked twice
  EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }));
  EXPECT_EQ(alerts->shown().size(), 2u);
  // Discarding is remembered, so the close after the next present passes without a question.
  EXPECT_TRUE(window->model().discardOnClose());
  // Once discarded, later closes pass without asking.
  window->present();
  window->window()->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(alerts->shown().size(), 2u);
}

TEST_F(RoutingWindowTest, EditorAddsEditsAndRefusesDuplicates) {
  UseLanguage en(Lang::en);
  auto window = open();
  window->present();
  window->addButton()->click();
  RoutingRuleEditor* editor = window->editor();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->windowTitle().toStdString(), "Add Routing Rule");
  // The editor opens at 520×345 with suffix kind and proxy policy.
  EXPECT_EQ(editor->size(), QSize(520, 345));
  EXPECT_EQ(editor->kind()->currentData().toString().toStdString(), "DOMAIN-SUFFIX");
  EXPECT_EQ(editor->policy()->currentData().toString().toStdString(), "PROXY");
  EXPECT_EQ(editor->confirmButton()->text().toStdString(), "Add");
  EXPECT_EQ(text(editor->hint()), "example.com also matches all its subdomains.");

  // The duplicate's message under the field; the sheet stays open.
  editor->field()->setText("https://Example.com/path");
  editor->policy()->setCurrentIndex(2);
  QTest::keyClick(editor->field(), Qt::Key_Return);
  EXPECT_EQ(text(editor->errorLabel()),
            "A rule for this target already exists. Edit that rule instead.");
  EXPECT_EQ(window->editor(), editor);
  // Another kind clears the error and changes the hint; the text stays.
  editor->kind()->setCurrentIndex(2);
  emit editor->kind()->activated(2);
  EXPECT_TRUE(text(editor->errorLabel()).empty());
  EXPECT_EQ(editor->field()->placeholderText().toStdString(),
            "e.g. 192.168.1.0/24 or 192.168.1.10");
  EXPECT_EQ(editor->field()->text().toStdString(), "https://Example.com/path");
  editor->kind()->setCurrentIndex(1);
  emit editor->kind()->activated(1);
  // With kind 1 and policy index 2, the stored text is "DOMAIN,example.com,REJECT". The new rule
  // is appended as row 4 and the tab count goes from 4 to 5.
  editor->confirmButton()->click();
  ASSERT_TRUE(waitFor([&] { return window->editor() == nullptr; }));
  EXPECT_EQ(window->model().state().entries.back().text, "DOMAIN,example.com,REJECT");
  EXPECT_EQ(window->model().selection(), 4u);
  EXPECT_EQ(window->tabs()->tabText(1).toStdString(), "Custom Rules (5)");

  // Editing the network rule keeps its no-resolve; cancel submits nothing.
  window->table()->selectRow(3);
  window->editButton()->click();
  editor = window->editor();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->windowTitle().toStdString(), "Edit Routing Rule");
  EXPECT_EQ(editor->confirmButton()->text().toStdString(), "Done");
  EXPECT_EQ(editor->field()->text().toStdString(), "10.0.0.0/8");
  editor->field()->setText("10.1.0.0/16");
  QTest::keyClick(editor, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return window->editor() == nullptr; }));
  EXPECT_EQ(window->model().state().entries[3].text, "IP-CIDR,10.1.0.0/16,PROXY,no-resolve");
  auto before = window->model().state();
  window->editButton()->click();
  window->editor()->field()->setText("10.2.0.0/16");
  // Cancel closes the sheet and leaves the state equal to the copy taken before.
  window->editor()->cancelButton()->click();
  ASSERT_TRUE(waitFor([&] { return window->editor() == nullptr; }));
  EXPECT_EQ(window->model().state(), before);
}

TEST_F(RoutingWindowTest, EditorOutlivingItsWindowDoesNothing) {
  UseLanguage en(Lang::en);
  std::unique_ptr<RoutingRuleEditor> editor;
  {
    auto window = open();
    window->addButton()->click();
    ASSERT_NE(window->editor(), nullptr);
    // Taken out of the window, as if the window went first.
    editor.reset(window->editor());
    editor->setParent(nullptr);
  }
  editor->field()->setText("kept.example.com");
  // Confirming after the window is gone only hides the editor.
  editor->confirm();
  EXPECT_TRUE(editor->isHidden());
}

TEST_F(RoutingWindowTest, UrlTestJumpsToTheMatchedRule) {
  UseLanguage en(Lang::en);
  auto window = open();
  window->present();
  // An empty field gives the valid-URL hint without running a test.
  window->testButton()->click();
  EXPECT_EQ(text(window->testResult()), "Enter a valid URL, e.g. example.com.");
  running = false;
  window->testField()->setText("example.com");
  window->testButton()->click();
  // With the core off the test is refused before the scripted tester is called, so tests stays
  // empty.
  EXPECT_EQ(text(window->testResult()), "The proxy is off. Turn it on to test.");
  EXPECT_TRUE(tests.empty());

  running = true;
  answer = {.match =
                RouteMatch{
                    .rule = "IPCIDR", .payload = "10.0.0.0/8", .policy = "PROXY", .node = "node-a"},
            .status = 200,
            .elapsed = 0.5};
  window->testField()->setText("http://10.1.2.3/");
  window->testButton()->click();
  // The request line shows right after the click; the result replaces it when the test ends.
  EXPECT_EQ(text(window->testResult()), "Requesting via the proxy: http://10.1.2.3/…");
  ASSERT_TRUE(waitFor([&] { return !window->model().testing(); }));
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].text, "http://10.1.2.3/");
  EXPECT_EQ(text(window->testResult()),
            "Rule: Custom rule · IP-CIDR 10.0.0.0/8\nExit: Proxy · Auto → node-a\nResult: HTTP 200 "
            "· 0.50 s");
  // The matched rule is selected on the custom tab, and it can be edited from there.
  EXPECT_EQ(window->tabs()->currentWidget(), window->customTab());
  EXPECT_EQ(window->table()->selectionModel()->selectedRows().at(0).row(), 3);
  EXPECT_TRUE(window->editButton()->isEnabled());
}

TEST_F(RoutingWindowTest, RestorePreviousAndTheBackupsError) {
  UseLanguage en(Lang::en);
  auto window = open();
  // There is no backup file when the window opens, so Restore Previous is off.
  EXPECT_FALSE(window->previousButton()->isEnabled());
  dir.write(".zomra-rules-backup.yaml", "rules:\n  - MATCH,REJECT\n");
  // The backup file is only looked for again on a refresh, which any edit causes.
  window->ads()->click();  // any refresh looks for the backup again
  EXPECT_TRUE(window->previousButton()->isEnabled());
  window->previousButton()->click();
  // The backup's MATCH,REJECT becomes an existing-policy fallback, which adds a fourth choice.
  // With no other rules, the empty notice shows.
  EXPECT_EQ(window->fallback()->currentText().toStdString(), "Existing policy · REJECT");
  EXPECT_EQ(window->fallback()->count(), 4);
  EXPECT_FALSE(window->empty()->isHidden());
  EXPECT_EQ(window->tabs()->tabText(1).toStdString(), "Custom Rules (0)");
  // A backup with no rules fails to restore, and the failure turns the status red.
  dir.write(".zomra-rules-backup.yaml", "no rules here\n");
  window->previousButton()->click();
  EXPECT_EQ(window->status()->palette().color(QPalette::WindowText),
            common::colour(ColourRole::systemRed));
}

TEST_F(RoutingWindowTest, HolderPresentsReplacesOrReportsTheLoadError) {
  UseLanguage en(Lang::en);
  std::vector<bool> forwarded;
  // The holder calls this factory whenever it needs a new window, so each one loads config.yaml
  // afresh.
  RoutingWindowHolder holder(
      [this] { return RoutingWindowController::create(store(), services()); });
  EXPECT_TRUE(holder.show([&](bool on) { forwarded.push_back(on); }).ok());
  auto first = holder.controller();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isVisible());
  // Visible: brought forward, the same window.
  EXPECT_TRUE(holder.show(nullptr).ok());
  EXPECT_EQ(holder.controller(), first);
  // Minimised is still open: the same window comes back.
  first->window()->showMinimized();
  EXPECT_TRUE(holder.show(nullptr).ok());
  EXPECT_EQ(holder.controller(), first);
  EXPECT_FALSE(first->window()->isMinimized());
  // The window's onSaving now reaches the callback given to the first show.
  first->onSaving(true);
  EXPECT_EQ(forwarded, std::vector<bool>{true});

  // Closed: loaded afresh into a new window.
  first->window()->close();
  dir.write("config.yaml", "rules:\n  - MATCH,DIRECT\n");
  EXPECT_TRUE(holder.show(nullptr).ok());
  ASSERT_NE(holder.controller(), first);
  EXPECT_EQ(holder.controller()->model().state().fallback, "DIRECT");

  // Cannot load: the message, and the old window stays.
  auto second = holder.controller();
  second->window()->close();
  dir.write("config.yaml", "mixed-port: 7890\n");
  // A load error is returned from show, and the closed second controller stays in the holder.
  auto shown = holder.show(nullptr);
  ASSERT_FALSE(shown.ok());
  EXPECT_FALSE(shown.error().message.empty());
  EXPECT_EQ(holder.controller(), second);
}

}  // namespace
}  // namespace qorvane::ui
