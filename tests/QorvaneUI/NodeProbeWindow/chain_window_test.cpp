/*
 * Drives the chain proxy window controller through a scripted helper runner, so each test decides
 * what the helper returns and when. ScriptedRunner records each call's arguments and time limit
 * and answers from a queue. It can also hold a run on the job's thread until the test releases it,
 * which exposes the window mid-job. The fixture opens a controller, waits until the load has run
 * and its status has replaced the loading text, and counts onSaved calls. The tests cover loading
 * the pop-ups, applying with its argument lists, status texts and colours, status truncation,
 * assistive names, the Return key and the controller's lifetime during a job.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/NodeProbeWindow/ChainWindowController.h"
#include "QorvaneUI/gui_test_util.h"
#include "probe_test_util.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::Lang;
using testing::UseLanguage;

// Answers the window's helper runs from a script, on the job's thread; a run
// can be held until the test lets it go.
class ScriptedRunner {
 public:
  // One recorded run; tests compare the limit against 10 for a load and 90 for an apply.
  struct Call {
    std::vector<std::string> arguments;
    double limit;
  };

  // Runs take answers from the front, so queue them in the order the runs will happen.
  void answer(int32_t status, std::string out) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back({status, std::move(out)});
  }
  // Runs that start after this block once their call is recorded, until release or for at most 10
  // seconds.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    // The flag is cleared under the lock before waking, so a woken run's predicate sees it false
    // and goes on.
    changed_.notify_all();
  }
  // Returns a copy taken under the lock, so the test thread can read it while a job thread
  // appends.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  ChainWindowController::Runner runner() {
    // The lambda captures this, so the ScriptedRunner must outlive every job that calls it.
    return [this](const std::vector<std::string>& arguments, double limit) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The call is recorded before waiting, so a test can see it appear while the run is still
      // held.
      calls_.push_back({arguments, limit});
      // On a 10 s timeout the run continues as if released, so a missing release slows a test
      // instead of blocking it.
      changed_.wait_for(lock, 10s, [this] { return !held_; });
      // With nothing queued, the run returns status -1 and plain text, not JSON.
      if (answers_.empty()) return RunResult{-1, "no answer scripted"};
      RunResult next = answers_.front();
      answers_.pop_front();
      return next;
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RunResult> answers_;
  std::vector<Call> calls_;
  bool held_ = false;
};

class ChainWindowTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so the application exists before any controller
  // builds widgets.
  QApplication& application = testing::guiApplication();
  UseLanguage language{Lang::en};
  ScriptedRunner script;
  // Counts the controller's onSaved calls across all of a test's applies.
  int saved = 0;

  std::shared_ptr<ChainWindowController> open(int32_t status, const std::string& out) {
    // The answer must be queued before create, because create starts the load at once
    // (AJobKeepsTheControllerUntilItsResultIsShown sees the loading text right after create).
    script.answer(status, out);
    auto chain = ChainWindowController::create("/runtime", script.runner());
    chain->onSaved = [this] { ++saved; };
    EXPECT_TRUE(testing::waitFor([&] { return !script.calls().empty(); }));
    // The loading text changes only when the load's result is shown, so this wait marks the end of
    // the load; EXPECT rather than ASSERT still returns the controller.
    EXPECT_TRUE(testing::waitFor([&] { return status_(*chain) != "Reading nodes…"; }));
    return chain;
  }
  static std::string status_(const ChainWindowController& chain) {
    return chain.status()->text().toStdString();
  }
  static std::vector<std::string> items(const QComboBox* box) {
    std::vector<std::string> list;
    for (int i = 0; i < box->count(); ++i) list.push_back(box->itemText(i).toStdString());
    return list;
  }
  static QColor statusColour(const ChainWindowController& chain) {
    // The WindowText role is the colour the tests compare against the common colour roles.
    return chain.status()->palette().color(QPalette::WindowText);
  }
  // Applies and waits for the result.
  void applyAndWait(ChainWindowController& chain, int32_t status, const std::string& out) {
    // Calls accumulate across the fixture, so the count before this apply is what the last check
    // compares against.
    size_t before = script.calls().size();
    script.answer(status, out);
    chain.apply();
    // Apply disables save for the duration of the run (checked in ApplyRefusesRunsAndReports), so
    // save enabled again marks the job's end.
    ASSERT_TRUE(testing::waitFor([&] { return chain.save()->isEnabled(); }));
    ASSERT_EQ(script.calls().size(), before + 1);
  }
};

TEST_F(ChainWindowTest, LoadFillsTheWindow) {
  struct Case {
    const char* name;
    int32_t status;
    const char* out;
    // These defaults describe a failed load: empty pop-ups, no selection, unchecked and save
    // disabled.
    std::vector<std::string> names = {};  // the rest: what a failed load leaves
    const char* entry = "";
    const char* exit = "";
    bool enabled = false;
    bool save = false;
    const char* message;
  };
  // Without a stored chain, the first two names become entry and exit. An exit that is no longer
  // listed falls back to the second name, even when it equals the entry ("b" and "b"). One name
  // disables save. An "enabled" given as text reads as off. A failing status shows the helper's
  // "error" text when there is one. Non-objects, non-text names and timeouts show the generic
  // text.
  const Case cases[] = {
      {.name = "no stored chain, three names",
       .status = 0,
       .out = R"({"enabled":false,"entry":"","exit":"","names":["a","b","c"]})",
       .names = {"a", "b", "c"},
       .entry = "a",
       .exit = "b",
       .save = true,
       .message = "Chain proxy is off. Choose an entry and exit node, then save."},
      {.name = "stored and on",
       .status = 0,
       .out =
           R"({"enabled":true,"entry":"c","exit":"a","names":["a","b","c"],"original_groups":[]})",
       .names = {"a", "b", "c"},
       .entry = "c",
       .exit = "a",
       .enabled = true,
       .save = true,
       .message = "Chain proxy is on."},
      {.name = "a stored exit no longer listed",
       .status = 0,
       .out = R"({"enabled":false,"entry":"b","exit":"gone","names":["a","b","c"]})",
       .names = {"a", "b", "c"},
       .entry = "b",
       .exit = "b",
       .save = true,
       .message = "Chain proxy is off. Choose an entry and exit node, then save."},
      {.name = "one name",
       .status = 0,
       .out = R"({"enabled":false,"entry":"","exit":"","names":["a"]})",
       .names = {"a"},
       .entry = "a",
       .exit = "a",
       .message = "At least two proxy nodes are needed."},
      {.name = "enabled only as a bool",
       .status = 0,
       .out = R"({"enabled":"true","names":["a","b"]})",
       .names = {"a", "b"},
       .entry = "a",
       .exit = "b",
       .save = true,
       .message = "Chain proxy is off. Choose an entry and exit node, then save."},
      {.name = "the helper's error",
       .status = 1,
       .out = R"({"error":"Could not read the chain settings."})",
       .message = "Could not read the chain settings."},
      {.name = "a failure without error",
       .status = 1,
       .out = R"({"names":["a","b"]})",
       .message = "Could not read nodes. Add a subscription first."},
      {.name = "not an object",
       .status = 0,
       .out = R"(["a","b"])",
       .message = "Could not read nodes. Add a subscription first."},
      {.name = "names not all texts",
       .status = 0,
       .out = R"({"names":["a",2]})",
       .message = "Could not read nodes. Add a subscription first."},
      {.name = "timed out",
       .status = -2,
       .out = "Command timed out",
       .message = "Could not read nodes. Add a subscription first."},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh controller and consumes one queued answer, so back() is always this
    // case's load call.
    auto chain = open(c.status, c.out);
    EXPECT_EQ(script.calls().back().arguments,
              (std::vector<std::string>{"chain", "status", "--home", "/runtime"}));
    EXPECT_EQ(script.calls().back().limit, 10);
    EXPECT_EQ(items(chain->entry()), c.names);
    EXPECT_EQ(items(chain->exit()), c.names);
    EXPECT_EQ(chain->entry()->currentText().toStdString(), c.entry);
    EXPECT_EQ(chain->exit()->currentText().toStdString(), c.exit);
    EXPECT_EQ(chain->enabled()->isChecked(), c.enabled);
    EXPECT_EQ(chain->save()->isEnabled(), c.save);
    EXPECT_EQ(status_(*chain), c.message);
    // Load messages keep the secondary colour even on failure; only apply failures turn red.
    EXPECT_EQ(statusColour(*chain), common::colour(ColourRole::secondaryLabel))
        << "a load keeps the colour";
  }
}

TEST_F(ChainWindowTest, ApplyRefusesRunsAndReports) {
  auto chain = open(0, R"({"enabled":false,"entry":"a","exit":"a","names":["a","b"]})");
  EXPECT_EQ(chain->window()->size(), QSize(610, 390));
  EXPECT_EQ(chain->window()->windowTitle().toStdString(), "Qorvane · Chain Proxy");
  // "&" is shown, not taken as a shortcut mark.
  EXPECT_EQ(chain->save()->text().toStdString(), "Save && Apply");
  EXPECT_EQ(chain->save()->shortcut(), QKeySequence());
  // The stored exit "a" is listed, so it stays, even though it matches the entry.
  ASSERT_EQ(chain->exit()->currentText(), "a");

  // Enabling with one node twice runs nothing.
  chain->enabled()->setChecked(true);
  // Enabling with the same node as entry and exit is refused before any run; the count stays at
  // the load's single call.
  chain->apply();
  EXPECT_EQ(status_(*chain), "Choose different entry and exit nodes.");
  EXPECT_EQ(statusColour(*chain), common::colour(ColourRole::systemRed));
  EXPECT_EQ(script.calls().size(), 1u);

  // Disabling with one node twice runs "disable" with both names; not applied now.
  chain->enabled()->setChecked(false);
  // Holding the run lets the checks below see the busy text and the disabled inputs while the job
  // waits.
  script.hold();
  script.answer(0, R"({"enabled":false,"entry":"a","exit":"a","applied":false})");
  chain->apply();
  EXPECT_EQ(status_(*chain), "Checking and applying chain settings…");
  EXPECT_EQ(statusColour(*chain), common::colour(ColourRole::secondaryLabel));
  for (QWidget* input : std::initializer_list<QWidget*>{chain->save(), chain->entry(),
                                                        chain->exit(), chain->enabled()})
    EXPECT_FALSE(input->isEnabled());
  script.release();
  ASSERT_TRUE(testing::waitFor([&] { return chain->save()->isEnabled(); }));
  EXPECT_EQ(script.calls().back().arguments,
            (std::vector<std::string>{"chain", "disable", "--home", "/runtime", "--entry", "a",
                                      "--exit", "a"}));
  // An apply gets a 90 s limit, against 10 s for the load.
  EXPECT_EQ(script.calls().back().limit, 90);
  // "applied":false means saved but not applied: green text and one onSaved call.
  EXPECT_EQ(status_(*chain), "Saved. Takes effect next time the proxy starts.");
  EXPECT_EQ(statusColour(*chain), common::colour(ColourRole::systemGreen));
  EXPECT_EQ(saved, 1);

  // Enabling, applied by the running core.
  chain->exit()->setCurrentIndex(1);
  chain->enabled()->setChecked(true);
  applyAndWait(*chain, 0, R"({"enabled":true,"entry":"a","exit":"b","applied":true})");
  EXPECT_EQ(script.calls().back().arguments,
            (std::vector<std::string>{"chain", "enable", "--home", "/runtime", "--entry", "a",
                                      "--exit", "b"}));
  EXPECT_EQ(status_(*chain), "Saved and applied. New connections use the updated chain.");
  EXPECT_EQ(saved, 2);

  // A helper failure with its text: red, inputs back, no saved call.
  applyAndWait(*chain, 1, R"({"error":"The chain change did not take effect."})");
  EXPECT_EQ(status_(*chain), "The chain change did not take effect.");
  EXPECT_EQ(statusColour(*chain), common::colour(ColourRole::systemRed));
  for (QWidget* input : std::initializer_list<QWidget*>{chain->save(), chain->entry(),
                                                        chain->exit(), chain->enabled()})
    EXPECT_TRUE(input->isEnabled());
  EXPECT_EQ(saved, 2);

  // No JSON on failure: the generic text; on success: saved, not applied.
  applyAndWait(*chain, -1, "Could not run: No such file or directory");
  EXPECT_EQ(status_(*chain), "Chain settings failed. Check the configuration.");
  applyAndWait(*chain, 0, "not json");
  EXPECT_EQ(status_(*chain), "Saved. Takes effect next time the proxy starts.");
  EXPECT_EQ(saved, 3);
  // The pop-ups keep the names of the first load.
  EXPECT_EQ(items(chain->entry()), (std::vector<std::string>{"a", "b"}));
}

// A helper's message shows at most two whole lines above the note in both
// languages, measured with the font the status draws with (here the usual
// Latin desktop font, whose lines are lower than Chinese ones): a message of
// two lines shows whole; a longer one ends its second line with "…" and is
// whole in the tool tip and the accessible description.
TEST_F(ChainWindowTest, StatusShowsAtMostTwoWholeLinesEndingWithAnEllipsis) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    // Overrides the fixture's English for this iteration only.
    UseLanguage use(lang);
    SCOPED_TRACE(qorvane::testing::code(lang));
    auto chain = open(0, R"({"enabled":false,"entry":"","exit":"","names":["a","b"]})");
    ASSERT_TRUE(testing::waitFor([&] { return chain->save()->isEnabled(); }));
    QWidget* window = chain->window();
    QLabel* status = chain->status();
    QFont latin = status->font();
    latin.setFamilies({QStringLiteral("DejaVu Sans")});
    status->setFont(latin);
    // Activates the layout so the status's content width is final before the messages are measured
    // against it.
    window->layout()->activate();
    const int width = status->contentsRect().width();
    const std::string sentence =
        lang == Lang::en ? "The helper could not finish. " : "助手未能完成本次操作。";
    // The longest message of whole sentences that takes two lines.
    std::string two = sentence;
    // Adds whole sentences while one more would still fit in two lines: if three sentences fit and
    // four would be cut, two ends with three.
    for (bool cut = false; !cut;) {
      common::cutToLines(QString::fromStdString(two + sentence), latin, width, 2, &cut);
      if (!cut) two += sentence;
    }
    // Twice the two-line text plus "end" is sure to need more than two lines.
    const std::string longer = two + two + "end";

    for (const std::string& message : {two, longer}) {
      // The message is pasted into JSON as is; neither sentence holds quotes or backslashes.
      applyAndWait(*chain, 1, R"({"error":")" + message + R"("})");
      window->layout()->activate();
      // Whole lines: the label is as high as its lines, no more, no less.
      EXPECT_EQ(status->height(), status->heightForWidth(status->width()));
      bool cut = message == longer;
      if (!cut) {
        EXPECT_EQ(status->text().toStdString(), message) << "two lines show whole";
      } else {
        // A cut message is two '\n'-joined lines, each within the width. The second ends with the
        // ellipsis U+2026, and the first is a prefix of the message.
        QStringList lines = status->text().split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 2) << status->text().toStdString();
        for (const QString& line : lines)
          EXPECT_LE(QFontMetrics(latin).horizontalAdvance(line), width) << line.toStdString();
        EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
        EXPECT_TRUE(QString::fromStdString(message).startsWith(lines.front().trimmed()));
      }
      // The full text goes to the tool tip and the accessible description only when the shown text
      // is cut.
      EXPECT_EQ(status->toolTip().toStdString(), cut ? message : "");
      EXPECT_EQ(status->accessibleDescription().toStdString(), cut ? message : "");
      // Nothing below the status is pushed out of the fixed window.
      for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        EXPECT_TRUE(window->rect().contains(child->geometry()))
            << child->metaObject()->className() << " at " << child->geometry().bottom();
        if (auto* label = qobject_cast<QLabel*>(child)) {
          EXPECT_GE(label->height(), label->heightForWidth(label->width()))
              << label->text().toStdString();
        }
      }
    }
    // A short success message clears the tool tip and description left by the last cut message.
    applyAndWait(*chain, 0, R"({"applied":true})");
    EXPECT_TRUE(status->toolTip().isEmpty()) << "a message that fits has none";
    EXPECT_TRUE(status->accessibleDescription().isEmpty());
  }
}

// Every control that shows is named for assistive tools, the pop-ups by the
// labels above them, in both languages.
TEST_F(ChainWindowTest, EveryControlShownIsNamed) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    auto chain = open(0, R"({"enabled":false,"entry":"","exit":"","names":["a","b"]})");
    // unnamedControls lists the controls without an assistive name; the list must be empty.
    EXPECT_EQ(testing::unnamedControls(chain->window()), std::vector<std::string>{})
        << qorvane::testing::code(lang);
  }
}

TEST_F(ChainWindowTest, ReturnPressesAnEnabledSave) {
  // One name leaves save disabled, so Return must start no run beyond the load.
  auto one = open(0, R"({"names":["a"]})");
  one->show();
  ASSERT_TRUE(testing::waitFor([&] { return one->window()->isVisible(); }));
  QTest::keyClick(one->window(), Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_EQ(script.calls().size(), 1u) << "a disabled save is not pressed";
  one->window()->close();

  auto two = open(0, R"({"names":["a","b"]})");
  two->show();
  // The key goes to the active window, so the test waits for activation before pressing Return.
  ASSERT_TRUE(testing::waitFor([&] { return two->window()->isActiveWindow(); }));
  script.answer(0, R"({"applied":true})");
  QTest::keyClick(two->window(), Qt::Key_Return);
  // The apply runs on a job, so the test waits for onSaved rather than checking it at once.
  ASSERT_TRUE(testing::waitFor([&] { return saved == 1; }));
  // The load left enabled unchecked, so the default button's apply runs "disable".
  EXPECT_EQ(script.calls().back().arguments.at(1), "disable");
  two->window()->close();
}

TEST_F(ChainWindowTest, AJobKeepsTheControllerUntilItsResultIsShown) {
  // The held load keeps the job running while the test drops its only reference.
  script.hold();
  script.answer(0, R"({"names":["a","b"]})");
  auto chain = ChainWindowController::create("/runtime", script.runner());
  std::weak_ptr<ChainWindowController> watch = chain;
  // The label pointer stays valid while the running job keeps the controller alive.
  QLabel* status = chain->status();
  chain.reset();
  EXPECT_FALSE(watch.expired()) << "the load holds it";
  EXPECT_EQ(status->text().toStdString(), "Reading nodes…");
  script.release();
  // Once the result is shown, the job releases the controller and the weak pointer expires.
  ASSERT_TRUE(testing::waitFor([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace qorvane::ui
