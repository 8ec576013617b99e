/*
 * Drives the node speed-test window through a real coordinator whose backend, jobs, timer and
 * clock are scripted, and checks what the table, summary, status line and buttons show. Each round
 * queues a scripted JSON answer, starts work with detect() or download(), and settles the manual
 * jobs so it runs to the end. The coordinator's onChange hook reloads the window, so the table
 * follows each change. The selection tests follow a remembered node name across reloads, and the
 * last test calls selectionAfterReload directly.
 */
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <ctime>

#include "QorvaneUI/NodeProbeWindow/NodeProbeWindowController.h"
#include "QorvaneUI/NodeProbeWindow/NodeProbeWindowModel.h"
#include "coordinator_fakes.h"
#include "QorvaneUI/gui_test_util.h"
#include "probe_test_util.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::Lang;
using testing::UseLanguage;
using testing::ManualJobs;
using testing::ManualTimer;
using testing::ScriptedBackend;

// A names list and results as the helper writes them.
std::string answer(const std::vector<std::string>& names, const std::string& results,
                   const std::string& extra = "") {
  // Names are escaped with quote_json_string, but results and extra go in verbatim, so extra must
  // begin with a comma; e.g. answer({"a"}, "") gives
  // {"names":["a"],"results":[],"fingerprint":"A"}.
  std::string text = "{\"names\":[";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? "," : "") + quote_json_string(names[i]);
  return text + "],\"results\":[" + results + "],\"fingerprint\":\"A\"" + extra + "}";
}

// Plain concatenation, so the name must need no JSON escaping; service_error is written only when
// true, e.g. result("d", 80, true) gives {"name":"d","delay":80,"service_error":true}.
std::string result(const std::string& name, int delay, bool serviceError = false) {
  return "{\"name\":\"" + name + "\",\"delay\":" + std::to_string(delay) +
         (serviceError ? ",\"service_error\":true" : "") + "}";
}

class SpeedWindowTest : public ::testing::Test {
 protected:
  // First, so the window below has its application object.
  QApplication& application = testing::guiApplication();
  // Members are built in declaration order, so the language, backend, jobs, timer and clock exist
  // before the coordinator captures them, and the coordinator exists before the window is built
  // from it.
  UseLanguage language{Lang::en};
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  ManualJobs jobs;
  ManualTimer timer;
  // The clock lambda below reads this member on every call, so a test can reassign clock later and
  // the coordinator sees the new time.
  ProbeTime clock = ProbeTime(std::chrono::seconds(1718000000));
  std::shared_ptr<NodeProbeCoordinator> probes = [this] {
    NodeProbeCoordinatorOptions options;
    options.clock = [this] { return clock; };
    options.timer = timer.factory();
    options.jobs = jobs.starter();
    return NodeProbeCoordinator::create(backend, std::move(options));
  }();
  NodeProbeWindowController window{probes};

  void SetUp() override {
    // Without this hook the table would go on showing the previous round after each change.
    probes->onChange = [this] { window.reload(); };
  }
  // The answer is queued before detect() so the round's job reads it, and settling runs the round
  // and its reload before the caller asserts.
  void roundWith(const std::string& text) {
    backend->answer(text);
    ASSERT_TRUE(probes->detect());
    jobs.settle();
  }
  // Selects as a click would, clearing any earlier selection and taking the whole row.
  void userSelects(int row) {
    window.table()->selectionModel()->select(
        window.table()->model()->index(row, 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  std::string cell(int row, int column, int role = Qt::DisplayRole) {
    return window.table()->model()->index(row, column).data(role).toString().toStdString();
  }
  std::string selectedTitle() {
    auto row = window.selectedRow();
    // Column 1 holds the node name, so this returns the selected node's name; "(none)" marks no
    // selection.
    return row ? cell(static_cast<int>(*row), 1) : "(none)";
  }
  ProbeButtons buttons() {
    return {window.checkButton()->isEnabled(), window.downloadButton()->isEnabled(),
            window.allDownloadButton()->isEnabled()};
  }
};

TEST_F(SpeedWindowTest, SummaryAndButtonsWhileIdleCheckingAndDownloading) {
  EXPECT_EQ(window.summary()->text().toStdString(),
            "0 nodes / chains  ·  0 available  ·  0 failed");
  EXPECT_EQ(buttons(), (ProbeButtons{true, false, false}));
  EXPECT_EQ(window.window()->windowTitle().toStdString(), "Qorvane · Node Speed Test");

  roundWith(answer({"a", "b", "c", "d", "e"},
                   result("a", 80) + "," + result("b", 80) + "," + result("c", 80) + "," +
                       result("d", 80) + "," + result("e", 80)));
  // Five names but only four results, so e has no result. The summary still counts all five listed
  // names.
  backend->answer(answer({"a", "b", "c", "d", "e"}, result("a", 80) + "," + result("b", 400) +
                                                       "," + result("c", 0) + "," +
                                                       result("d", 80, true)));
  ASSERT_TRUE(probes->detect());
  // The round is queued but not settled, so it is still running and every button is off.
  EXPECT_EQ(buttons(), (ProbeButtons{false, false, false})) << "during a round";
  EXPECT_EQ(window.status()->text().toStdString(), "Testing latency and availability…");
  jobs.settle();
  EXPECT_EQ(window.summary()->text().toStdString(), "5 nodes / chains  ·  2 available  ·  1 failed");
  // Test All needs results only; Download also needs a selected row.
  EXPECT_EQ(buttons(), (ProbeButtons{true, false, true})) << "no row selected";
  window.downloadSelected();
  EXPECT_EQ(jobs.pending(), 0u) << "nothing selected, nothing to test";
  userSelects(0);
  EXPECT_EQ(buttons(), (ProbeButtons{true, true, true}));

  // A downloading row shows the testing state and "Measuring…", but counts by its own state.
  window.downloadButton()->click();
  EXPECT_EQ(buttons(), (ProbeButtons{false, false, false})) << "during downloads";
  EXPECT_EQ(cell(0, 0), "Testing");
  EXPECT_EQ(cell(0, 3), "Measuring…");
  EXPECT_EQ(window.summary()->text().toStdString(), "5 nodes / chains  ·  2 available  ·  1 failed");
  // A rate of 0 ends the download as Incomplete, and the row returns to the status it had before.
  backend->answer(R"({"megabytes_per_second":0})");
  jobs.settle();
  EXPECT_EQ(cell(0, 0), "Available");
  EXPECT_EQ(cell(0, 3), "Incomplete");
  EXPECT_EQ(buttons(), (ProbeButtons{true, true, true}));
  EXPECT_EQ(window.status()->text().toStdString(), "Download test done · 1 MB sample per node");

  // Test All Download Speeds asks for every row in table order.
  window.allDownloadButton()->click();
  jobs.settle();
  // Each row makes one backend call, so the last five calls are the whole batch: a first and e
  // last, in table order.
  std::vector<std::vector<std::string>> last(backend->calls.end() - 5, backend->calls.end());
  EXPECT_EQ(last.front(), (std::vector<std::string>{"--node", "a"}));
  EXPECT_EQ(last.back(), (std::vector<std::string>{"--node", "e"}));
  // The batch has settled and the buttons are back on, so this click starts a new round.
  window.checkButton()->click();
  EXPECT_TRUE(probes->checking());
}

TEST_F(SpeedWindowTest, CellsTooltipsAndTimes) {
  // Times are shown in local time, so the zone is fixed for this test's scope.
  testing::TimeZoneScope zone("Asia/Shanghai");
  clock = testing::utcTime(2024, 6, 1, 1, 5, 5);  // 09:05:05 in Shanghai
  // The certificates map is keyed by name and only a has an entry, which is why b's tooltip says
  // it was not checked.
  roundWith(answer({"a", "b"}, result("a", 85),
                   R"(,"certificates":{"a":{"state":"valid","days_left":40,"not_after":1718000000}})"));
  // Last Tested comes from the coordinator's clock at the round, not from wall time.
  EXPECT_EQ(cell(0, 5), "09:05:05");
  EXPECT_EQ(cell(1, 5), "—") << "never tested";
  EXPECT_EQ(cell(0, 2), "85 ms");
  EXPECT_EQ(cell(1, 2), "—");
  EXPECT_EQ(cell(0, 4), "40 days left");
  EXPECT_EQ(cell(0, 4, Qt::ToolTipRole), "Expires: 2024-06-10 14:13:20");
  EXPECT_EQ(cell(1, 4, Qt::ToolTipRole), "Certificate not checked yet");
  EXPECT_EQ(cell(0, 1, Qt::ToolTipRole), "a");
  EXPECT_EQ(cell(0, 3, Qt::ToolTipRole), "") << "no download result, no tooltip";
  EXPECT_FALSE(window.table()->model()->index(0, 0).data(Qt::DecorationRole).isNull());
  // Calls the coordinator directly, with no selection involved.
  ASSERT_TRUE(probes->download({"a"}));
  backend->answer(R"({"megabytes_per_second":3.1})");
  jobs.settle();
  EXPECT_EQ(cell(0, 3), "3.10 MB/s");
  EXPECT_EQ(cell(0, 3, Qt::ToolTipRole), "Download tested at: 09:05:05");
  // Switching the language alone changes no text; reload() rebuilds the cells and the summary.
  UseLanguage::set(Lang::zh);
  window.reload();
  EXPECT_EQ(cell(0, 3, Qt::ToolTipRole), "下载测速时间：09:05:05");
  EXPECT_EQ(cell(0, 0), "可用");
  EXPECT_EQ(window.summary()->text().toStdString(), "2 个节点 / 链路  ·  1 个可用  ·  0 个检测失败");
}

TEST_F(SpeedWindowTest, SelectionByNameThroughReloadsAndListChanges) {
  // With empty results the rows come only from the names list.
  roundWith(answer({"a", "b", "c"}, ""));
  userSelects(1);
  EXPECT_EQ(window.selectedName(), "b");
  // The name moves: its row is selected again.
  roundWith(answer({"x", "y", "b"}, ""));
  EXPECT_EQ(selectedTitle(), "b");
  // The name is gone: the table keeps the index, the name is remembered.
  roundWith(answer({"x", "y", "c"}, ""));
  // Row 1 is kept, and it now holds c.
  EXPECT_EQ(selectedTitle(), "c");
  EXPECT_EQ(window.selectedName(), "b");
  // b comes back at row 0 and is chosen again because the name was kept.
  roundWith(answer({"b", "x"}, ""));
  EXPECT_EQ(selectedTitle(), "b");
  EXPECT_EQ(window.selectedName(), "b");

  // A selection lost with the rows is a change: the name is forgotten.
  userSelects(1);
  EXPECT_EQ(window.selectedName(), "x");
  // Only one row is left, so the old index 1 is gone with the rows.
  roundWith(answer({"q"}, ""));
  EXPECT_EQ(selectedTitle(), "(none)");
  EXPECT_EQ(window.selectedName(), std::nullopt);
  // x returns at row 1, but its name was forgotten, so nothing is selected.
  roundWith(answer({"q", "x"}, ""));
  EXPECT_EQ(selectedTitle(), "(none)");
  EXPECT_FALSE(window.downloadButton()->isEnabled());
}

TEST_F(SpeedWindowTest, FocusOnANameWithoutARow) {
  roundWith(answer({"a", "b"}, ""));
  // A focused name with no row stays pending and selects nothing.
  window.focus("z");
  EXPECT_EQ(selectedTitle(), "(none)");
  EXPECT_EQ(window.selectedName(), "z");
  // The reload that lists z selects it and enables Download.
  roundWith(answer({"a", "z"}, ""));
  EXPECT_EQ(selectedTitle(), "z");
  EXPECT_TRUE(window.downloadButton()->isEnabled());

  // Another row chosen meanwhile wins.
  window.focus("w");
  // The user's pick after the focus replaces the pending name.
  userSelects(0);
  roundWith(answer({"w", "a"}, ""));
  EXPECT_EQ(selectedTitle(), "a");
  // A focus on a listed name selects it at once, without a reload.
  window.focus("w");
  EXPECT_EQ(selectedTitle(), "w");
}

TEST_F(SpeedWindowTest, ReopeningKeepsSizePositionAndSelection) {
  roundWith(answer({"a", "b", "c"}, ""));
  window.show();
  QWidget* w = window.window();
  ASSERT_TRUE(testing::waitFor([w] { return w->isVisible(); }));
  // The default size is checked before any resize.
  EXPECT_EQ(w->size(), QSize(1000, 535));
  EXPECT_EQ(w->minimumSize(), QSize(950, 522)) << "AppKit's minimum counts the title bar";
  w->resize(1100, 600);
  w->move(40, 50);
  userSelects(2);
  // close() only hides the window, so the same pointer is used below.
  w->close();
  EXPECT_FALSE(w->isVisible());
  window.reload();  // the coordinator reloads a hidden window too
  window.show();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->size(), QSize(1100, 600));
  EXPECT_EQ(w->pos(), QPoint(40, 50));
  // The selection made before closing survives the hidden reload.
  EXPECT_EQ(selectedTitle(), "c");
}

TEST_F(SpeedWindowTest, ColumnsKeepTheirOwnMinimumWidths) {
  QHeaderView* header = window.table()->horizontalHeader();
  std::vector<std::string> titles;
  for (int i = 0; i < 6; ++i) {
    titles.push_back(window.table()->model()->headerData(i, Qt::Horizontal).toString().toStdString());
    // A width of 10 is raised to each column's own minimum from kProbeColumns.
    header->resizeSection(i, 10);
    EXPECT_EQ(header->sectionSize(i), kProbeColumns[i].minimumWidth) << kProbeColumns[i].identifier;
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Status", "Node / Chain", "Latency", "Download",
                                              "Certificate", "Last Tested"}));
}

// Every control that shows is named for assistive tools, in both languages.
TEST_F(SpeedWindowTest, EveryControlShownIsNamed) {
  EXPECT_EQ(testing::unnamedControls(window.window()), std::vector<std::string>{});
  UseLanguage chinese(Lang::zh);
  // A second controller built while Chinese is active checks the Chinese names.
  NodeProbeWindowController zh{probes};
  EXPECT_EQ(testing::unnamedControls(zh.window()), std::vector<std::string>{});
}

TEST(SelectionAfterReloadTest, NameThenOldIndexThenLost) {
  std::vector<NodeMeasurement> rows{NodeMeasurement::fresh("a", "a"),
                                    NodeMeasurement::fresh("b", "b")};
  struct Case {
    const char* name;
    std::optional<std::string> selectedName;
    std::optional<size_t> oldRow;
    SelectionAfterReload expected;
  };
  // Each expected pair is the row to select and a flag. Going by these cases, the flag is true
  // when the name is found or the selection is lost, and false when the old index is reused
  // quietly or nothing was selected.
  const Case cases[] = {
      {"the name's row", "b", 0, {1, true}},
      {"the first of a repeated name", "a", std::nullopt, {0, true}},
      {"the old index, quietly", "z", 1, {1, false}},
      {"no name, the old index", std::nullopt, 0, {0, false}},
      {"lost", "z", 2, {std::nullopt, true}},
      {"nothing before", "z", std::nullopt, {std::nullopt, false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(selectionAfterReload(c.selectedName, c.oldRow, rows), c.expected) << c.name;
}

}  // namespace
}  // namespace qorvane::ui
