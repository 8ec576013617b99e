// Renders the two windows in their states, in English and Chinese, and the
// indicator icons, into renders/ of the build tree for a person to look at;
// each checked for one fact of the state it shows.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <future>
#include <mutex>

#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/NodeProbeWindow/ChainWindowController.h"
#include "QorvaneUI/NodeProbeWindow/ChainWindowModel.h"
#include "QorvaneUI/NodeProbeWindow/NodeProbeWindowController.h"
#include "QorvaneUI/NodeProbeWindow/NodeProbeWindowModel.h"
#include "QorvaneUI/gui_test_util.h"
#include "coordinator_fakes.h"
#include "desktop/SymbolImage.h"
#include "probe_test_util.h"
#include "support/render/renders.h"

namespace qorvane::ui {
namespace {

using testing::Lang;
using testing::UseLanguage;

using qorvane::testing::area_in;
using qorvane::testing::vivid_pixels;

// Saves the window's render under renders/ and checks the image has the window's size, so nothing
// was cropped or scaled.
QImage render(QWidget* window, const std::string& name) {
  QImage image = qorvane::testing::save_render(common::renderImage(window), name + ".png");
  EXPECT_EQ(image.size(), window->size()) << name;
  return image;
}

// The state column's text of a row.
std::string stateText(const NodeProbeWindowController& window, int row) {
  // Reads the display text of column 0 through the table's model, so it shows what the view is
  // given and not the row record.
  return window.table()->model()->index(row, 0).data().toString().toStdString();
}

// Every certificate state, every latency state, the chain row and a speed.
const char* kRoundAnswer = R"({
  "names":["香港 01","日本 02","新加坡 03","美国 04","台湾 05","韩国 06","德国 07","英国 08","法国 09","ZOMRA_CHAIN_EXIT"],
  "labels":{"ZOMRA_CHAIN_EXIT":"香港 01 → 日本 02"},
  "chain":{"enabled":true,"entry":"香港 01","exit":"日本 02"},
  "paused":false,
  "results":[
    {"name":"香港 01","delay":85,"error":""},
    {"name":"日本 02","delay":412,"error":""},
    {"name":"新加坡 03","delay":0,"error":"Timed out or connection failed","service_error":false},
    {"name":"美国 04","delay":0,"error":"Node updating","service_error":true},
    {"name":"韩国 06","delay":120,"error":""},
    {"name":"德国 07","delay":230,"error":""},
    {"name":"英国 08","delay":95,"error":""},
    {"name":"法国 09","delay":310,"error":""},
    {"name":"ZOMRA_CHAIN_EXIT","delay":199,"error":""}],
  "certificates":{
    "香港 01":{"state":"valid","days_left":74,"not_after":1724400000,"reason":""},
    "日本 02":{"state":"expiring","days_left":12,"not_after":1719000000},
    "新加坡 03":{"state":"expired","days_left":-3,"not_after":1717700000,"reason":"certificate has expired"},
    "美国 04":{"state":"not_yet_valid","days_left":400},
    "台湾 05":{"state":"untrusted","days_left":40,"reason":"unable to get local issuer certificate"},
    "韩国 06":{"state":"not_applicable","reason":"REALITY does not use regular CA certificates"},
    "德国 07":{"state":"not_applicable","reason":"This node does not use TLS"},
    "英国 08":{"state":"unsupported"},
    "法国 09":{"state":"unknown","reason":"handshake failed"}},
  "fingerprint":"A"})";

// A coordinator with scripted answers and the window over it.
struct Scene {
  // The coordinator gets a fixed clock, a manual timer and manual jobs, so nothing runs or ticks
  // until the test drives it, and each render sees a known state.
  explicit Scene(ProbeTime now) {
    NodeProbeCoordinatorOptions options;
    options.clock = [now] { return now; };
    options.timer = timer.factory();
    options.jobs = jobs.starter();
    probes = NodeProbeCoordinator::create(backend, std::move(options));
    window = std::make_unique<NodeProbeWindowController>(probes);
    // The lambda captures this, so a Scene must stay where it was built.
    probes->onChange = [this] { window->reload(); };
  }
  // Queued jobs are dropped first; the members themselves are then destroyed in reverse order,
  // window and probes before timer, jobs and backend.
  ~Scene() { jobs.clear(); }
  void round(const std::string& answer) {
    // The answer is queued before detect so the round's job finds it; settle then carries out the
    // queued work.
    backend->answer(answer);
    probes->detect();
    jobs.settle();
  }

  std::shared_ptr<testing::ScriptedBackend> backend = std::make_shared<testing::ScriptedBackend>();
  testing::ManualJobs jobs;
  testing::ManualTimer timer;
  std::shared_ptr<NodeProbeCoordinator> probes;
  std::unique_ptr<NodeProbeWindowController> window;
};

TEST(Renders, NodeSpeedTestWindow) {
  testing::guiApplication();
  testing::TimeZoneScope zone("Asia/Shanghai");
  // 01:05:05 UTC is 09:05:05 in the Shanghai zone set above, and the clock never moves, so times
  // and days in the render stay fixed.
  const ProbeTime now = testing::utcTime(2024, 6, 10, 1, 5, 5);
  for (Lang lang : {Lang::en, Lang::zh}) {
    const char* language = qorvane::testing::code(lang);
    SCOPED_TRACE(language);
    UseLanguage scope(lang);
    qorvane::testing::RenderFont font(lang == Lang::en);
    std::string prefix = std::string("node-speed-") + language + "-";
    {
      Scene scene(now);
      render(scene.window->window(), prefix + "fresh");
      // Before any round the table has no rows and the check button is usable.
      EXPECT_EQ(scene.window->table()->model()->rowCount(), 0);
      if (lang == Lang::en) {
        // The summary's "·" is the narrow Latin dot of an English desktop,
        // not the full-width one of a Chinese font.
        QFontMetrics metrics(scene.window->summary()->font());
        // The dot must be less than half the width of a CJK glyph.
        EXPECT_LT(2 * metrics.horizontalAdvance(QStringLiteral("\u00B7")),
                  metrics.horizontalAdvance(QStringLiteral("\u56FD")));
      }
      EXPECT_TRUE(scene.window->checkButton()->isEnabled());
      // The first round, then speeds (one incomplete), then a second round
      // in which 台湾 05, without a result, stays testing.
      scene.round(kRoundAnswer);
      scene.probes->download({"香港 01", "日本 02"});
      // Answers are taken in the order of the download list, so 日本 02 gets the zero speed.
      scene.backend->answer(R"({"megabytes_per_second":12.345})");
      scene.backend->answer(R"({"megabytes_per_second":0})");
      scene.jobs.settle();
      scene.round(kRoundAnswer);
      scene.window->focus("韩国 06");
      QWidget* window = scene.window->window();
      QTableView* table = scene.window->table();
      QImage image = render(window, prefix + "round");
      // Ten names in the answer give ten rows, the chain row among them.
      EXPECT_EQ(table->model()->rowCount(), 10);
      // Row 0 is 香港 01 with 85 ms and no error, so it reads as good.
      EXPECT_EQ(stateText(*scene.window, 0), title(NodeIndicator::good));
      // The state icons in their colours.
      EXPECT_GT(vivid_pixels(image, area_in(table->viewport(), window)), 200);
      // Tall enough for every row: each state, the chain row and its label.
      window->resize(1000, 535 + 6 * 46);
      render(window, prefix + "round-all-rows");
      // The last row, index 9, must lie wholly inside the viewport at the taller size.
      QRect last = table->visualRect(table->model()->index(9, 0));
      EXPECT_TRUE(table->viewport()->rect().contains(last));
      window->resize(1000, 535);
      // Detect without settling leaves the round running, so rows show testing and the check
      // button is disabled.
      scene.probes->detect();
      render(window, prefix + "checking");
      EXPECT_FALSE(scene.window->checkButton()->isEnabled());
      EXPECT_EQ(stateText(*scene.window, 0), title(NodeIndicator::testing));
    }
    {
      Scene scene(now);
      scene.round(kRoundAnswer);
      std::vector<std::string> names;
      for (const auto& row : scene.probes->rows()) names.push_back(row.name);
      // Every row is queued for download, but only two answers exist.
      scene.probes->download(names);
      scene.backend->answer(R"({"megabytes_per_second":8.5})");
      scene.backend->answer(R"({"megabytes_per_second":0})");
      scene.jobs.runNext();
      // Only part of the queued work is carried out, so the window is caught mid-download.
      scene.jobs.deliver(2);  // two nodes done, the rest still measuring
      render(scene.window->window(), prefix + "downloading");
      // The download-all button stays disabled while a download is in progress.
      EXPECT_FALSE(scene.window->allDownloadButton()->isEnabled());
    }
    {
      Scene scene(now);
      std::string answer = kRoundAnswer;
      // 14 is the length of "paused":false, which is replaced in a copy of the answer.
      answer.replace(answer.find("\"paused\":false"), 14, "\"paused\":true");
      scene.round(answer);
      render(scene.window->window(), prefix + "paused");
      // A paused answer shows paused on row 0 even though that node has a delay.
      EXPECT_EQ(stateText(*scene.window, 0), title(NodeIndicator::paused));
    }
  }
}

// A runner that answers at once from a list.
ChainWindowController::Runner answers(std::vector<RunResult> list) {
  // The list, its index and the lock are shared, so copies of the runner hand out one sequence;
  // the mutex guards the index against calls from other threads.
  auto shared = std::make_shared<std::vector<RunResult>>(std::move(list));
  auto next = std::make_shared<size_t>(0);
  auto mutex = std::make_shared<std::mutex>();
  return [shared, next, mutex](const std::vector<std::string>&, double) {
    std::lock_guard<std::mutex> lock(*mutex);
    // After the list runs out, every call answers -2 with "Command timed out"; the arguments are
    // never read.
    if (*next >= shared->size()) return RunResult{-2, "Command timed out"};
    return (*shared)[(*next)++];
  };
}

TEST(Renders, ChainProxyWindow) {
  testing::guiApplication();
  // Three names with chain off and no entry or exit: the load answer reused by several scenes.
  const char* three = R"({"enabled":false,"entry":"","exit":"","names":["香港 01","日本 02","新加坡 03"]})";
  for (Lang lang : {Lang::en, Lang::zh}) {
    const char* language = qorvane::testing::code(lang);
    SCOPED_TRACE(language);
    UseLanguage scope(lang);
    qorvane::testing::RenderFont font(lang == Lang::en);
    std::string prefix = std::string("chain-") + language + "-";
    auto wait = [](ChainWindowController& chain) {
      EXPECT_TRUE(testing::waitFor([&] { return chain.entry()->count() > 0; }));
    };
    {
      // Held until the render is done: still loading.
      auto gate = std::make_shared<std::promise<void>>();
      // The runner blocks on this future until set_value below, so the window renders while its
      // first load is still pending.
      auto opened = gate->get_future().share();
      auto chain = ChainWindowController::create(
          "/runtime", [opened](const std::vector<std::string>&, double) {
            opened.wait();
            return RunResult{1, "{}"};
          });
      render(chain->window(), prefix + "loading");
      // Still loading, the status shows the first status text and the entry list is empty.
      EXPECT_EQ(chain->status()->text().toStdString(), chainWindowTexts().firstStatus);
      EXPECT_EQ(chain->entry()->count(), 0);
      gate->set_value();
      QString first = QString::fromStdString(chainWindowTexts().firstStatus);
      // After the gate opens, the exit 1 answer "{}" must replace the first status text.
      EXPECT_TRUE(testing::waitFor([&] { return chain->status()->text() != first; }));
    }
    {
      auto chain = ChainWindowController::create("/runtime", answers({{0, three}}));
      wait(*chain);
      render(chain->window(), prefix + "off");
      EXPECT_FALSE(chain->enabled()->isChecked());
      EXPECT_EQ(chain->entry()->count(), 3);
    }
    {
      auto chain = ChainWindowController::create(
          "/runtime",
          answers({{0, R"({"enabled":true,"entry":"新加坡 03","exit":"香港 01","names":["香港 01","日本 02","新加坡 03"]})"}}));
      wait(*chain);
      render(chain->window(), prefix + "on");
      EXPECT_TRUE(chain->enabled()->isChecked());
      EXPECT_EQ(chain->entry()->currentText().toStdString(), "新加坡 03");
    }
    {
      // Only names are given, so enabled, entry and exit fall back and the one name fills the exit
      // list.
      auto chain = ChainWindowController::create("/runtime", answers({{0, R"({"names":["香港 01"]})"}}));
      wait(*chain);
      render(chain->window(), prefix + "one-name");
      EXPECT_EQ(chain->exit()->count(), 1);
    }
    {
      // Three answers in order: the load, a failed apply with exit 1 and an error, then a
      // successful apply.
      auto chain = ChainWindowController::create(
          "/runtime",
          answers({{0, three},
                   {1, language == std::string("en")
                           ? R"({"error":"The chain change did not take effect; the previous config was restored."})"
                           : R"({"error":"链式设置未生效，已恢复原配置。"})"},
                   {0, R"({"enabled":true,"applied":true})"}}));
      wait(*chain);
      chain->enabled()->setChecked(true);
      // apply() is called directly instead of clicking Save.
      chain->apply();
      EXPECT_TRUE(testing::waitFor([&] { return chain->save()->isEnabled(); }));
      QImage image = render(chain->window(), prefix + "failed");
      // The error in red.
      EXPECT_GT(vivid_pixels(image, area_in(chain->status(), chain->window())), 20);
      std::string failed = chain->status()->text().toStdString();
      // The second apply takes the success answer, so the status must change from the error text.
      chain->apply();
      EXPECT_TRUE(testing::waitFor([&] { return chain->save()->isEnabled(); }));
      render(chain->window(), prefix + "applied");
      EXPECT_NE(chain->status()->text().toStdString(), failed);
    }
    {
      // A helper's message longer than two lines: cut to two whole lines
      // ending with "…", whole in the tool tip.
      auto chain = ChainWindowController::create(
          "/runtime",
          answers({{0, three},
                   {1, language == std::string("en")
                           ? R"({"error":"The core rejected the new configuration: the proxy group ZOMRA_CHAIN names the node 日本 02, which its provider no longer lists. The previous config was restored, and chain proxy stays as it was before this change; update the subscription, then choose the entry and exit nodes again. If the problem stays, check both nodes in Node Management and make sure the proxy core starts."})"
                           : R"({"error":"内核拒绝了新配置：代理组 ZOMRA_CHAIN 引用的节点「日本 02」已不在订阅中。已恢复原配置，链式代理保持修改前的状态；请先更新订阅，再重新选择入口和出口节点。如果问题仍然存在，请在节点管理中检查这两个节点的配置是否完整，并确认代理内核可以正常启动；也可以先关闭链式代理，待订阅恢复后再重新开启，以免新连接因找不到出口节点而失败。"})"}}));
      wait(*chain);
      // The chain is still off here; apply runs anyway and gets the long error answer.
      chain->apply();
      EXPECT_TRUE(testing::waitFor([&] { return chain->save()->isEnabled(); }));
      EXPECT_FALSE(chain->status()->toolTip().isEmpty());
      // One newline means two lines; the cut text ends with U+2026, and the full message sits in
      // the tool tip.
      EXPECT_EQ(chain->status()->text().count(QLatin1Char('\n')), 1);
      EXPECT_TRUE(chain->status()->text().endsWith(QChar(0x2026)));
      render(chain->window(), prefix + "long-error");
    }
  }
}

TEST(Renders, IndicatorIcons) {
  testing::guiApplication();
  // Each indicator's icon is drawn at 18 points, at ratios 1 and 2, and saved.
  for (NodeIndicator indicator : kAllNodeIndicators) {
    IndicatorSymbol symbol = indicatorSymbol(indicator);
    auto image = desktop::symbol_image(symbol.symbol, QString::fromStdString(title(indicator)),
                                       {Qt::white, common::colour(symbol.colour)});
    ASSERT_TRUE(image) << symbol.symbol;
    // Grey for the states without a result, else the state's colour.
    bool grey = symbol.colour == ColourRole::secondaryLabel;
    for (int ratio : {1, 2}) {
      QPixmap pixmap = image->pixmap(18, ratio);
      EXPECT_EQ(pixmap.size(), QSize(18 * ratio, 18 * ratio));
      QImage drawn = qorvane::testing::save_render(
          pixmap.toImage(), "indicator-" + std::string(rawValue(indicator)) + "@" +
                                std::to_string(ratio) + "x.png");
      // A coloured icon must have more than 40 vivid pixels per 18×18 area, scaled by ratio
      // squared; a grey one must not.
      EXPECT_EQ(vivid_pixels(drawn) > 40 * ratio * ratio, !grey) << rawValue(indicator);
    }
  }
}

}  // namespace
}  // namespace qorvane::ui
