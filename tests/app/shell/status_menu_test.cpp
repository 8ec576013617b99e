// The status menu: its items, the node submenu from probe rows and polled
// names, the glyph, the badge, the speed text and the alert.
#include <QIcon>

#include "shell_fixture.h"

namespace qorvane::app::testing {
namespace {

using StatusMenu = Shell;

// Builds one probe row as JSON. The name is escaped with quote_json_string and used as both name
// and title. The indicator, its title and the speed go in as they are, so they must not contain
// quotes. An empty delay leaves the field out, so the row shows no delay.
std::string row(const std::string& name, const std::string& indicator,
                const std::string& indicatorTitle, const std::string& speed,
                const std::string& delay = {}) {
  std::string text = R"({"name":)" + quote_json_string(name) + R"(,"title":)" +
                     quote_json_string(name) + R"(,"indicator":")" + indicator +
                     R"(","indicator_title":")" + indicatorTitle + R"(","speed":")" + speed + "\"";
  if (!delay.empty()) text += R"(,"delay":)" + delay;
  return text + "}";
}

// Wraps rows into a probe document with a three-minute check interval, the source of "every 3 min"
// in the node menu. The checking and chain fields are left out.
std::string rows(const std::vector<std::string>& list) {
  std::string text = R"({"rows":[)";
  for (size_t i = 0; i < list.size(); ++i) text += (i ? "," : "") + list[i];
  return text + R"(],"interval_minutes":3})";
}

// Rates are bytes per second in units of 1024. 1228800 / 1048576 = 1.17 gives "1.2M ", and 513 /
// 1024 rounds to "1K". 1023999 is still "1000K"; M takes over at 1024000, shown as "1.0M ". Below
// 100 M one decimal is kept, so 104857599 reads "100.0M" while exactly 104857600 reads "100M ".
// Shorter texts are padded to five characters.
TEST(FormatRate, FixedWidthUnits) {
  struct Case {
    double rate;
    std::string text;
  };
  for (const Case& c :
       {Case{0, "0K   "}, Case{513, "1K   "}, Case{999 * 1024.0, "999K "}, Case{1023999, "1000K"},
        Case{1024000, "1.0M "}, Case{1228800, "1.2M "}, Case{104857599, "100.0M"},
        Case{104857600, "100M "}, Case{2147483648.0, "2048M"}})
    EXPECT_EQ(format_rate(c.rate), c.text) << c.rate;
  // speed_title puts the down rate first and the up rate second, each behind its arrow and each in
  // format_rate's padded form.
  EXPECT_EQ(speed_title(0, 0), " ↓0K   ↑0K   ");
  EXPECT_EQ(speed_title(1228800, 2048), " ↓1.2M ↑2K   ");
}

// SetUp cleared the language setting, so the first menu is in Chinese. Performing tag::english
// rebuilds it in English.
TEST_F(StatusMenu, FirstMenuInBothLanguages) {
  start();
  EXPECT_EQ(titles(*state().menu),
            (std::vector<std::string>{"Qorvane：代理已关闭", "-", "启用代理", "选择节点（0）", "-",
                                      "节点与订阅", "设置", "工具", "-", "关于 Qorvane…",
                                      "退出 Qorvane"}));
  EXPECT_EQ(titles(*state().node_menu),
            (std::vector<std::string>{"订阅节点（0 个）", "-", "自动选择（最快）", "-",
                                      "立即检测全部节点", "节点自动检测：每 3 分钟"}));
  EXPECT_TRUE(state().node_names.empty());

  controller->perform(tag::english);
  EXPECT_EQ(titles(*state().menu),
            (std::vector<std::string>{"Qorvane: proxy off", "-", "Enable Proxy", "Select Node (0)",
                                      "-", "Nodes & Subscription", "Settings", "Tools", "-",
                                      "About Qorvane…", "Quit Qorvane"}));
  // Settings and Tools are found by position in the top-level menu (items 6 and 7), so inserting
  // an item above them shifts these indices.
  const Menu& settings = *state().menu->items()[6]->submenu();
  EXPECT_EQ(titles(settings),
            (std::vector<std::string>{"System Proxy", "Routing Rules…", "Chain Proxy…", "-",
                                      "TUN Mode (All Traffic)", "Launch at Login (Qorvane)",
                                      "Show Speed in Menu Bar", "-", "Languages"}));
  const Menu& languages = *settings.items().back()->submenu();
  // After the switch, the second language item carries the mark and the first is off.
  EXPECT_EQ(languages.items()[0]->state(), ItemState::off);
  EXPECT_EQ(languages.items()[1]->state(), ItemState::on);
  const Menu& tools = *state().menu->items()[7]->submenu();
  EXPECT_EQ(titles(tools),
            (std::vector<std::string>{"Node Speed Test…", "-", "Exit IP: —", "Verify Exit IP…", "-",
                                      "Open Terminal (Proxy Set)", "View Log", "Open Config Folder",
                                      "-", "Upgrade Center…"}));
}

// Seven rows go in. The row named ZOMRA_CHAIN_EXIT is left out and the repeated HK 01 stays, so
// the count is 6. The current and auto nodes are set after start, and the submenu is rebuilt by
// hand.
TEST_F(StatusMenu, NodeRowsWithIndicatorsDelaysAndTheCurrentNode) {
  english();
  fake_ui::script().probes = rows({row("HK 01", "good", "Available", "12.50 MB/s", "42"),
                                   row("JP & US", "slow", "Slow", "Not measured", "812"),
                                   row("SG", "failed", "Failed", "Incomplete"),
                                   row("TW", "testing", "Testing", "Measuring…"),
                                   row("KR", "paused", "Paused", "Not measured"),
                                   row("ZOMRA_CHAIN_EXIT", "good", "Available", "x", "1"),
                                   row("HK 01", "failed", "Failed", "later row")});
  start();
  state().current_node = "JP & US";
  state().auto_node = "HK 01";
  rebuild_node_menu(state());
  // A row with a delay shows it after "  ·  ". The auto item names the auto node after an arrow.
  // The second HK 01 also shows 42 ms, taken from the first row with that name.
  EXPECT_EQ(titles(*state().node_menu),
            (std::vector<std::string>{"Subscription nodes (6)", "-", "Auto (fastest) → HK 01",
                                      "HK 01  ·  42 ms", "JP & US  ·  812 ms", "SG", "TW", "KR",
                                      "HK 01  ·  42 ms", "-", "Test All Nodes Now",
                                      "Auto test: every 3 min"}));
  EXPECT_EQ(items().select_node_item->title(), "Select Node (6)");
  EXPECT_EQ(state().node_names,
            (std::vector<std::string>{"HK 01", "JP & US", "SG", "TW", "KR", "HK 01"}));

  const std::vector<MenuItemPtr>& entries = state().node_menu->items();
  // The auto item is on because an auto node is set.
  EXPECT_EQ(entries[2]->state(), ItemState::on);
  EXPECT_EQ(entries[2]->tag(), tag::auto_select);
  struct Expect {
    size_t index;
    std::string symbol;
    SymbolColour colour;
    std::string toolTip;
  };
  for (const Expect& e :
       {Expect{3, "checkmark.circle.fill", SymbolColour::system_green,
               "Available · Download: 12.50 MB/s"},
        Expect{4, "clock.fill", SymbolColour::system_yellow, "Slow · Download: Not measured"},
        Expect{5, "xmark.circle.fill", SymbolColour::system_red, "Failed · Download: Incomplete"},
        Expect{6, "arrow.triangle.2.circlepath.circle.fill", SymbolColour::system_blue,
               "Testing · Download: Measuring…"},
        Expect{7, "questionmark.circle.fill", SymbolColour::secondary_label,
               "Paused · Download: Not measured"}}) {
    const MenuItem& item = *entries[e.index];
    ASSERT_TRUE(item.symbol()) << e.index;
    EXPECT_EQ(item.symbol()->name, e.symbol) << e.index;
    EXPECT_EQ(item.symbol()->colours, (std::vector<SymbolColour>{SymbolColour::white, e.colour}))
        << e.index;
    EXPECT_EQ(item.toolTip(), e.toolTip) << e.index;
    // Node tags count from tag::first_node in menu order. The first node sits at index 3, after
    // the header, a separator and the auto item.
    EXPECT_EQ(item.tag(), tag::first_node + static_cast<int>(e.index) - 3);
    // Only the current node, JP & US at index 4, is on.
    EXPECT_EQ(item.state(), e.index == 4 ? ItemState::on : ItemState::off);
  }
  // A repeated name shows its first row.
  EXPECT_EQ(entries[8]->toolTip(), "Available · Download: 12.50 MB/s");

  // Shown: "&" as written, the icon, the tool tip, the check mark.
  QMenu* shown = state().menu_view->menuFor(*state().node_menu);
  ASSERT_NE(shown, nullptr);
  // Qt reads a single "&" as a mnemonic marker, so the shown text doubles it in order to display
  // the ampersand.
  EXPECT_EQ(texts(shown)[4], "JP && US  ·  812 ms");
  QAction* jp = state().menu_view->actionFor(*entries[4]);
  EXPECT_TRUE(jp->isChecked());
  EXPECT_FALSE(jp->icon().isNull());
  EXPECT_EQ(jp->toolTip().toStdString(), "Slow · Download: Not measured");
  EXPECT_EQ(jp->data().toInt(), 10001);
  EXPECT_TRUE(shown->toolTipsVisible());
  EXPECT_EQ(texts(state().menu_view->menu())[3], "Select Node (6)");
}

// With only the chain-exit row, the submenu lists no nodes. Once poll_names is set, rebuilding
// lists those names in poll order with the not-tested symbol.
TEST_F(StatusMenu, WithoutRowsTheNamesComeFromThePoll) {
  english();
  fake_ui::script().probes = rows({row("ZOMRA_CHAIN_EXIT", "good", "Available", "x", "5")});
  start();
  EXPECT_EQ(titles(*state().node_menu),
            (std::vector<std::string>{"Subscription nodes (0)", "-", "Auto (fastest)", "-",
                                      "Test All Nodes Now", "Auto test: every 3 min"}));

  state().poll_names = {"b", "a"};
  state().current_node = "ZOMRA_CHAIN_EXIT";
  state().auto_node = "a";
  rebuild_node_menu(state());
  EXPECT_EQ(titles(*state().node_menu),
            (std::vector<std::string>{"Subscription nodes (2)", "-", "Auto (fastest)", "b", "a",
                                      "-", "Test All Nodes Now", "Auto test: every 3 min"}));
  // Nothing is on. The current node is the chain exit, which is not listed, and the auto item
  // stays off without an arrow even though auto_node names "a".
  for (size_t i : {2u, 3u, 4u}) EXPECT_EQ(state().node_menu->items()[i]->state(), ItemState::off);
  for (size_t i : {3u, 4u}) {
    const MenuItem& item = *state().node_menu->items()[i];
    EXPECT_EQ(item.symbol()->name, "questionmark.circle.fill");
    EXPECT_EQ(item.symbol()->description, "Not tested");
    EXPECT_EQ(item.toolTip(), "Not tested · Download: Not measured");
  }
  EXPECT_EQ(state().node_names, state().poll_names);
}

TEST_F(StatusMenu, MenuStructureKeepsAmpersandsAndLeavesSeparatorsOut) {
  english();
  // The name holds an ampersand and quotes, so the escaping in the JSON output is exercised.
  fake_ui::script().probes = rows({row("A&B \"q\"", "good", "Available", "x")});
  start();
  std::string json = menu_structure_json(*state().menu);
  EXPECT_NE(
      json.find(R"j({"items":[{"title":"Subscription nodes (1)"},{"title":"Auto (fastest)"},)j"
                R"j({"title":"A&B \"q\""},{"title":"Test All Nodes Now"},)j"
                R"j({"title":"Auto test: every 3 min"}],"title":"Select Node (1)"})j"),
      std::string::npos)
      << json;
  // Separators have no title and produce no entries, and the whole JSON stays on one line.
  EXPECT_EQ(json.find("\"title\":\"\""), std::string::npos);
  EXPECT_EQ(json.find('\n'), std::string::npos);
}

// Of the three calls, only the first true asks the module for a glyph, sized 18 and "on". Both
// false and the repeated true ask nothing.
TEST_F(StatusMenu, GlyphIsAskedForOnlyOnAChange) {
  start();
  fake_ui::calls().clear();
  set_status_icon(state(), false);
  set_status_icon(state(), true);
  set_status_icon(state(), true);
  EXPECT_EQ(fake_ui::actions(), std::vector<std::string>{"qor_cat_glyph(18,on)"});
  EXPECT_EQ(surface->iconsSet, 2);
}

// Each update asks the module for the upgrade state. The badge, item title, red symbol and tool
// tip follow from that state, so the second call ends in the same result.
TEST_F(StatusMenu, BadgeFollowsTheUpgradeStateOnce) {
  english();
  start();
  fake_ui::script().upgrades = R"({"has_updates":true})";
  fake_ui::calls().clear();
  update_upgrade_badge(state());
  update_upgrade_badge(state());
  EXPECT_EQ(fake_ui::calls(),
            (std::vector<std::string>{"qor_upgrades_state", "qor_upgrades_state"}));
  EXPECT_TRUE(surface->badge);
  EXPECT_EQ(items().upgrade_item->title(), "Upgrade Center · Update Available…");
  ASSERT_TRUE(items().upgrade_item->symbol());
  EXPECT_EQ(*items().upgrade_item->symbol(),
            (MenuSymbol{"circle.fill", "Update available", {SymbolColour::system_red}}));
  EXPECT_EQ(surface->toolTip, "Qorvane · Update available — open the Upgrade Center");
  EXPECT_FALSE(state().menu_view->actionFor(*items().upgrade_item)->icon().isNull());

  // A language switch draws the badge and the glyph anew.
  surface->badge = false;
  // Switching to Chinese redraws the badge that was reset by hand, and retranslates the item title
  // and the tool tip. The surface ends with two icons set.
  controller->perform(tag::chinese);
  EXPECT_TRUE(surface->badge);
  EXPECT_EQ(items().upgrade_item->title(), "升级中心 · 有可用更新…");
  EXPECT_EQ(surface->toolTip, "Qorvane · 有可用更新，打开升级中心");
  EXPECT_EQ(surface->iconsSet, 2);

  // An upgrade state that is not JSON counts as no updates: the badge and symbol are removed, and
  // the tool tip is reduced to the bare name.
  fake_ui::script().upgrades = "not json";
  on_upgrades_changed();
  EXPECT_FALSE(surface->badge);
  EXPECT_EQ(items().upgrade_item->title(), "升级中心…");
  EXPECT_FALSE(items().upgrade_item->symbol());
  EXPECT_EQ(surface->toolTip, "Qorvane");
}

// The text is 3001 characters: 前, 2999 x, then 尾. The alert keeps the last 2500, so 前 and one x
// are dropped. A short text passes unchanged. The alert has one OK button and activate set.
TEST_F(StatusMenu, AlertShowsTheLastCharactersOfItsText) {
  english();
  start();
  std::string text = "前" + std::string(2999, 'x') + "尾";
  show_alert(state(), "Node Verification", text);
  ASSERT_EQ(alerts->shown().size(), 1u);
  const desktop::Alert alert = alerts->shown()[0];
  EXPECT_EQ(alert.informative, std::string(2499, 'x') + "尾");
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
  EXPECT_TRUE(alert.activate);
  show_alert(state(), "short", "短");
  EXPECT_EQ(alerts->shown()[1].informative, "短");
}

// With the core running, the title is " On" until the speed item is switched on, which starts the
// timer and shows a zero rate. Switching off stops the timer and clears the speed text and the
// sample's time, but keeps its download count of 10.
TEST_F(StatusMenu, SpeedDisplayStartsWhileTheCoreRuns) {
  english();
  coreRunning(true);
  start();
  EXPECT_EQ(surface->title, " On");
  EXPECT_FALSE(state().speed_timer);

  controller->perform(tag::speed);
  EXPECT_EQ(items().speed_item->state(), ItemState::on);
  ASSERT_TRUE(state().speed_timer);
  EXPECT_EQ(surface->title, " ↓0K   ↑0K   ");
  state().last_sample = {10, 20, std::chrono::steady_clock::now()};

  controller->perform(tag::speed);
  EXPECT_EQ(items().speed_item->state(), ItemState::off);
  EXPECT_FALSE(state().speed_timer);
  EXPECT_FALSE(state().speed_text);
  EXPECT_FALSE(state().last_sample.taken_at);
  EXPECT_EQ(state().last_sample.download, 10);
  EXPECT_EQ(surface->title, " On");

  // The core stops: the timer goes with the next refresh.
  controller->perform(tag::speed);
  // The pid file goes; menuWillOpen brings the refresh that finds the core stopped, drops the
  // timer and shows " Off".
  coreRunning(false);
  controller->menuWillOpen();
  EXPECT_FALSE(state().speed_timer);
  EXPECT_EQ(surface->title, " Off");
}

// Without the core running, choosing a node opens the node speed window: c by name, the NUL name
// as null, and an index past the two rows does nothing. With the core running and the chain on, a
// choice opens the chain window instead. With the chain off, the select worker starts and busy is
// set.
TEST_F(StatusMenu, ChoosingANodeDependsOnTheCoreAndTheChain) {
  fake_ui::script().probes =
      rows({row(std::string("a\0b", 3), "good", "可用", "x"), row("c", "good", "可用", "x")});
  start();
  fake_ui::calls().clear();
  controller->perform(tag::first_node + 1);
  controller->perform(tag::first_node);      // a NUL cannot cross as a C string
  controller->perform(tag::first_node + 2);  // no such node (any more)
  EXPECT_EQ(fake_ui::actions(),
            (std::vector<std::string>{"qor_show_node_speed(c)", "qor_show_node_speed(null)"}));

  coreRunning(true);
  fake_ui::script().probes = R"({"rows":[{"name":"c"}],"chain_enabled":true})";
  fake_ui::calls().clear();
  controller->perform(tag::first_node + 1);
  EXPECT_EQ(fake_ui::actions(), std::vector<std::string>{"qor_show_chain"});
  EXPECT_TRUE(selected.empty());

  fake_ui::script().probes = R"({"rows":[{"name":"c"}],"chain_enabled":false})";
  controller->perform(tag::first_node + 1);
  EXPECT_EQ(selected, std::vector<std::string>{"c"});
  EXPECT_TRUE(state().busy);
}

}  // namespace
}  // namespace qorvane::app::testing
