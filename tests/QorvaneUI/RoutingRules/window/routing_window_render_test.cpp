// Renders the routing window and its editor in their states into renders/
// of the build tree for a person to look at; checks only sizes and that no
// image is blank.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <set>

#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/RoutingRules/RoutingRuleEditor.h"
#include "QorvaneUI/ui_language.h"
#include "routing_window_fixture.h"
#include "support/render/renders.h"

namespace qorvane::ui {
namespace {

using qorvane::testing::UseLanguage;
using testing::waitFor;

// Saves the rendered window and checks that its size matches the widget's. It samples every 7th
// pixel in both directions and stops at 16 distinct colours. A 760×680 window gives up to 109×98
// samples; fewer than 16 colours among them counts as blank.
void render(QWidget* window, const std::string& name) {
  std::string path = "routing_" + name + ".png";
  QImage image = qorvane::testing::save_render(common::renderImage(window), path);
  EXPECT_EQ(image.size(), window->size()) << path;
  std::set<QRgb> colours;
  for (int y = 0; y < image.height() && colours.size() < 16; y += 7)
    for (int x = 0; x < image.width() && colours.size() < 16; x += 7)
      colours.insert(image.pixel(x, y));
  EXPECT_GE(colours.size(), 16u) << path << " looks blank";
}

// Rules of many kinds: long targets that must fit their rows, an AND rule the window keeps as an
// advanced entry, and a group with a non-Latin name.
const char* kManyKinds =
    "mode: rule\n"
    "rules:\n"
    "  - GEOSITE,private,DIRECT\n"
    "  - GEOIP,private,DIRECT,no-resolve\n"
    "  - DOMAIN-SUFFIX,example.com,DIRECT\n"
    "  - DOMAIN,ads.example.org,REJECT\n"
    "  - PROCESS-NAME,com.example.some-background-updater-with-a-long-name,REJECT\n"
    "  - DOMAIN,a-very-long-subdomain-name-that-keeps-going.and-going.and-going.example-"
    "long-host.com,手动选择\n"
    "  - DOMAIN-SUFFIX,video.streaming.example.net,PROXY\n"
    "  - IP-CIDR,192.168.50.0/24,DIRECT,no-resolve\n"
    "  - AND,((DOMAIN-KEYWORD,tracker),(NETWORK,UDP)),REJECT\n"
    "  - GEOSITE,category-ads-all,REJECT\n"
    "  - GEOSITE,cn,DIRECT\n"
    "  - GEOIP,CN,DIRECT\n"
    "  - MATCH,PROXY\n";

// Adds helpers that open a fresh window per render, so each image starts from the folder's current
// config.yaml.
class RoutingWindowRender : public RoutingWindowTest {
 protected:
  // Sets the language and font for this call only, opens a window over the folder, lets prepare
  // put it in the wanted state, then renders the frame as name_language.
  void renderIn(const char* language, const std::string& name,
                const std::function<void(RoutingWindowController&)>& prepare) {
    UseLanguage use(language);
    qorvane::testing::RenderFont font(std::string(language) == "en");
    auto window = open();
    ASSERT_TRUE(window);
    prepare(*window);
    render(window->window(), name + "_" + language);
  }

  // The scripted URL test copies answer when it is called, so answer must be set before the click.
  // The wait lets the result be shown before the render.
  void showResult(RoutingWindowController& window, const char* typed, RouteTestResult result) {
    answer = std::move(result);
    window.testField()->setText(typed);
    window.testButton()->click();
    ASSERT_TRUE(waitFor([&] { return !window.model().testing(); }));
  }
};

// running is read by both the store and the window closures when the window opens, so each value
// gives the core-on or core-off status line.
TEST_F(RoutingWindowRender, Basics) {
  for (const char* language : {"en", "zh"}) {
    running = true;
    renderIn(language, "basics_core_on", [](RoutingWindowController&) {});
    running = false;
    renderIn(language, "basics_core_off", [](RoutingWindowController&) {});
  }
  running = true;
  for (const char* language : {"en", "zh"})
    renderIn(language, "unsaved", [](RoutingWindowController& w) { w.ads()->click(); });
  // A config whose only rule is MATCH,REJECT has a fallback outside the window's usual choices.
  dir.write("config.yaml", "mode: rule\nrules:\n  - MATCH,REJECT\n");
  for (const char* language : {"en", "zh"})
    renderIn(language, "extra_fallback", [](RoutingWindowController&) {});
}

TEST_F(RoutingWindowRender, CustomRules) {
  dir.write("config.yaml", kManyKinds);
  for (const char* language : {"en", "zh"}) {
    renderIn(language, "custom_rules", [](RoutingWindowController& w) {
      w.tabs()->setCurrentWidget(w.customTab());
      // Row 1 is selected so the render shows a selected row among the long entries.
      w.table()->selectRow(1);
    });
  }
  // A config that holds only rules the Basics tab covers, so the custom tab shows its empty state.
  dir.write("config.yaml", "mode: rule\nrules:\n  - GEOSITE,cn,DIRECT\n  - MATCH,PROXY\n");
  for (const char* language : {"en", "zh"}) {
    renderIn(language, "no_custom_rules",
             [](RoutingWindowController& w) { w.tabs()->setCurrentWidget(w.customTab()); });
  }
}

TEST_F(RoutingWindowRender, Saves) {
  for (const char* language : {"en", "zh"}) {
    UseLanguage use(language);
    qorvane::testing::RenderFont font(std::string(language) == "en");
    dir.write("config.yaml", kWindowConfig);
    // holdCheck is set before the window opens, so the store's check closure blocks when the save
    // reaches it.
    holdCheck = true;
    auto w = open();
    w->ads()->click();
    w->saveButton()->click();
    // The render happens only once the check has started, so the window is caught in its saving
    // state.
    ASSERT_TRUE(waitFor([&] { return checkStarted(); }));
    // Drawn while the core check waits; then let it end.
    render(w->window(), std::string("saving_") + language);
    // The check is released, and the save waited on, before the next language. Otherwise the held
    // check would wait out its 20 seconds.
    releaseCheck();
    ASSERT_TRUE(waitFor([&] { return !w->model().saving(); }));
  }
  // Changes one setting and saves, waiting until the save ends, so the image shows the finished
  // status.
  auto save = [](RoutingWindowController& w) {
    w.ads()->click();
    w.saveButton()->click();
    ASSERT_TRUE(waitFor([&] { return !w.model().saving(); }));
  };
  for (const char* language : {"en", "zh"}) {
    for (bool on : {true, false}) {
      dir.write("config.yaml", kWindowConfig);
      // running decides whether the saved change is reported as applied or as taking effect at the
      // next start.
      running = on;
      renderIn(language, on ? "saved_applied" : "saved_next_start", save);
    }
  }
  dir.write("config.yaml", kWindowConfig);
  // checkError makes the check closure fail with this text, which the failed save shows. Each
  // language gets its own text.
  checkError =
      "The change did not take effect; the original config was restored.\nThe core rejected the "
      "configuration: rules[3] [DOMAIN,example.com] error: format invalid";
  renderIn("en", "save_failed", save);
  checkError = "校验期间配置发生了变化，本次修改未保存。请重新打开设置。";
  renderIn("zh", "save_failed", save);
}

TEST_F(RoutingWindowRender, UrlResults) {
  for (const char* language : {"en", "zh"}) {
    // A custom rule: the window jumps to it.
    renderIn(language, "url_green", [this](RoutingWindowController& w) {
      // A match on a DomainSuffix rule, rendered as the result that jumps to the custom rule.
      showResult(
          w, "www.example.com",
          {.match =
               RouteMatch{.rule = "DomainSuffix", .payload = "example.com", .policy = "DIRECT"},
           .status = 200,
           .elapsed = 0.184});
    });
    renderIn(language, "url_china", [this](RoutingWindowController& w) {
      showResult(w, "www.qq.com",
                 {.match = RouteMatch{.rule = "GeoSite", .payload = "cn", .policy = "DIRECT"},
                  .status = 200,
                  .elapsed = 0.093});
    });
    // A REJECT match without a status, rendered as a blocked request.
    renderIn(language, "url_blocked", [this](RoutingWindowController& w) {
      showResult(
          w, "ads.example.org",
          {.match = RouteMatch{.rule = "Domain", .payload = "ads.example.org", .policy = "REJECT"},
           .elapsed = 0.01});
    });
    // A proxied match whose dial to the node failed, with no status.
    renderIn(language, "url_red", [this](RoutingWindowController& w) {
      showResult(w, "https://www.example.net/",
                 {.match = RouteMatch{.rule = "Match",
                                      .payload = "",
                                      .policy = "PROXY",
                                      .node = "香港 01",
                                      .dialError = "dial tcp 203.0.113.9:443: i/o timeout"},
                  .elapsed = 5.02});
    });
    // No match at all, only the tester's timeout text. The ad toggle adds an unsaved-changes line
    // under the result.
    renderIn(language, "url_r0_r4", [this](RoutingWindowController& w) {
      w.ads()->click();
      // The tester's own text for a request that timed out, in the language shown.
      showResult(w, "https://www.example.com/a/long/path?with=query",
                 {.elapsed = 15.0,
                  .error = RouteTester::errorText(
                      {.kind = net::HttpErrorKind::timeout, .message = "", .last_status = 0})});
    });
    // More lines than the room: four whole ones show, the rest a scroll away.
    renderIn(language, "url_long", [this](RoutingWindowController& w) {
      w.ads()->click();
      showResult(w, "www.example.com",
                 {.match = RouteMatch{.rule = "Match",
                                      .payload = "",
                                      .policy = "PROXY",
                                      .node = "a node with a rather long name",
                                      .dialError = "dial tcp 203.0.113.9:443: connect: connection "
                                                   "timed out after waiting for the remote side "
                                                   "of the tunnel to answer the first request"},
                  .elapsed = 5.0});
      // Presenting lays the window out at its real size. The wait holds until the result area's
      // scroll bar has a range, i.e. the text overflows.
      w.present();
      ASSERT_TRUE(waitFor([&] { return w.resultArea()->verticalScrollBar()->maximum() > 0; }));
    });
  }
}

// Renders the editor new, with an error and in edit mode, in both languages.
TEST_F(RoutingWindowRender, Editor) {
  for (const char* language : {"en", "zh"}) {
    UseLanguage use(language);
    qorvane::testing::RenderFont font(std::string(language) == "en");
    auto window = open();
    window->present();
    window->addButton()->click();
    ASSERT_NE(window->editor(), nullptr);
    render(window->editor(), std::string("editor_new_") + language);
    // The default kind is a suffix rule, and the window config already has
    // DOMAIN-SUFFIX,example.com, so confirming leaves the sheet open with the duplicate error.
    window->editor()->field()->setText("example.com");
    window->editor()->confirm();
    render(window->editor(), std::string("editor_error_") + language);
    window->editor()->dismiss();
    ASSERT_TRUE(waitFor([&] { return window->editor() == nullptr; }));
    // Row 3 holds the IP-CIDR rule, so the edit render shows a network target.
    window->table()->selectRow(3);
    window->editButton()->click();
    ASSERT_NE(window->editor(), nullptr);
    render(window->editor(), std::string("editor_edit_") + language);
    window->editor()->dismiss();
    // Hides this frame before the next language opens its own window.
    window->window()->hide();
  }
}

}  // namespace
}  // namespace qorvane::ui
