// The menu's actions that open windows, the refresh, the language switch and
// the Edit Subscription URL dialog.
#include "shell_fixture.h"

namespace qorvane::app::testing {
namespace {

using Actions = Shell;

// Each tag leads to at most one module call. The unknown tags (0, -3, 21, 899) and tag::first_node
// lead to none in this state, and tag::chinese does nothing because Chinese is already the
// language.
TEST_F(Actions, TagsReachTheModule) {
  start();
  struct Case {
    int tag;
    std::vector<std::string> calls;
  };
  for (const Case& c :
       {Case{tag::node_manager, {"qor_show_node_manager(null)"}},
        Case{tag::routing, {"qor_show_routing"}}, Case{tag::chain, {"qor_show_chain"}},
        Case{tag::node_speed, {"qor_show_node_speed(null)"}},
        Case{tag::upgrade_center, {"qor_show_upgrade_center"}},
        Case{tag::test_all, {"qor_probes_detect"}}, Case{tag::chinese, {}},  // already the language
        Case{0, {}}, Case{-3, {}}, Case{21, {}}, Case{899, {}}, Case{tag::first_node, {}}}) {
    // Clearing the list before each case leaves actions() showing only what this one perform call
    // caused.
    fake_ui::calls().clear();
    controller->perform(c.tag);
    EXPECT_EQ(fake_ui::actions(), c.calls) << c.tag;
  }
  // No tag, valid or not, ends in an alert.
  EXPECT_TRUE(alerts->shown().empty());
}

TEST_F(Actions, QuitCleansUpThenTerminates) {
  start();
  systemProxy->enabled = true;
  fake_ui::calls().clear();
  // Because the system proxy reports enabled, quitting stops the probes, runs "proxyctl.sh off"
  // once and then terminates exactly once.
  controller->perform(tag::quit);
  EXPECT_EQ(fake_ui::actions(), std::vector<std::string>{"qor_probes_stop"});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].arguments, (std::vector<std::string>{config_dir() + "/proxyctl.sh", "off"}));
  EXPECT_EQ(terminations, 1);
}

TEST_F(Actions, NodeManagerPrefersThePinnedThenTheAutomaticNode) {
  start();
  struct Case {
    std::optional<std::string> current, automatic, given;
    std::string shown;
  };
  // A given name is passed through as is, even when empty. Without one, the pinned node is used,
  // then the automatic one; the name ZOMRA_CHAIN_EXIT is skipped in either place, and null is
  // passed when nothing is left.
  for (const Case& c :
       {Case{"a", "b", std::nullopt, "qor_show_node_manager(a)"},
        Case{"ZOMRA_CHAIN_EXIT", "b", std::nullopt, "qor_show_node_manager(b)"},
        Case{std::nullopt, "ZOMRA_CHAIN_EXIT", std::nullopt, "qor_show_node_manager(null)"},
        Case{"a", "b", "", "qor_show_node_manager()"},
        Case{"a", "b", std::string("x\0y", 3), "qor_show_node_manager(null)"}}) {
    state().current_node = c.current;
    state().auto_node = c.automatic;
    fake_ui::calls().clear();
    // The last case gives a three-byte name with an embedded NUL. It yields null rather than
    // falling back to the pinned "a".
    open_node_manager(state(), c.given);
    EXPECT_EQ(fake_ui::actions(), std::vector<std::string>{c.shown});
  }
}

// Refresh builds the items from the core's running state, tun.enable in config.yaml and the
// launch-at-login word the module reports.
TEST_F(Actions, RefreshFollowsTheCoreTunAndLaunchAtLogin) {
  english();
  start();
  EXPECT_EQ(items().proxy_item->title(), "Enable Proxy");
  EXPECT_EQ(items().exit_ip_item->title(), "Exit IP: —");
  EXPECT_EQ(items().status_line->title(), "Qorvane: proxy off");
  EXPECT_EQ(items().tun_item->state(), ItemState::off);

  // A running core with tun enabled turns the TUN item on. The status text is appended to the
  // status line after " · ".
  coreRunning(true);
  write("config.yaml", "mixed-port: 7890\ntun:\n  enable: true\n");
  state().status_text = "HK 01 (auto) (42ms)";
  // "requiresApproval" maps to the mixed state and adds the "(needs approval)" suffix to the
  // title.
  fake_ui::script().login = "requiresApproval";
  refresh(state());
  EXPECT_EQ(items().proxy_item->title(), "Disable Proxy");
  EXPECT_EQ(items().status_line->title(), "Qorvane: proxy on · HK 01 (auto) (42ms)");
  EXPECT_EQ(surface->title, " On");
  EXPECT_EQ(items().tun_item->state(), ItemState::on);
  EXPECT_EQ(items().login_item->state(), ItemState::mixed);
  EXPECT_EQ(items().login_item->title(), "Launch at Login (needs approval)");
  // Qt has no mixed state: shown unchecked, the title says it.
  QAction* login = state().menu_view->actionFor(*items().login_item);
  EXPECT_FALSE(login->isChecked());
  EXPECT_EQ(login->text().toStdString(), "Launch at Login (needs approval)");

  // The comparison is case-sensitive: only "enabled" turns the item on. "Enabled", "disabled" and
  // "unavailable" all leave it off, and every one of them keeps the plain title.
  for (auto [word, expected] :
       {std::pair{"enabled", ItemState::on}, std::pair{"disabled", ItemState::off},
        std::pair{"Enabled", ItemState::off}, std::pair{"unavailable", ItemState::off}}) {
    fake_ui::script().login = word;
    refresh(state());
    EXPECT_EQ(items().login_item->state(), expected) << word;
    EXPECT_EQ(items().login_item->title(), "Launch at Login (Qorvane)") << word;
    EXPECT_EQ(state().menu_view->actionFor(*items().login_item)->isChecked(),
              expected == ItemState::on);
  }

  // Once the core stops, refresh clears status_text, so the node part leaves the status line and
  // the tray title becomes " Off".
  coreRunning(false);
  refresh(state());
  EXPECT_FALSE(state().status_text);
  EXPECT_EQ(items().status_line->title(), "Qorvane: proxy off");
  EXPECT_EQ(surface->title, " Off");
}

// Switching stores "en", resets the windows and redraws the glyph. The root items are rebuilt
// while the node submenu keeps its QMenu, and choosing the language already in use makes no module
// call.
TEST_F(Actions, SwitchingTheLanguageRebuildsTheMenuAndClosesTwoWindows) {
  start();
  QMenu* nodeMenu = state().menu_view->menuFor(*state().node_menu);
  MenuItemPtr oldStatusLine = items().status_line;
  fake_ui::calls().clear();
  controller->perform(tag::english);
  EXPECT_EQ(appqt::user_defaults()->value("QorvaneLanguage").toString().toStdString(), "en");
  // Windows reset, the glyph drawn anew with the new language; the badge asked again.
  EXPECT_EQ(fake_ui::actions(),
            (std::vector<std::string>{"qor_reset_windows", "qor_cat_glyph(18,off)"}));
  // A new item pointer shows the root items were rebuilt rather than retitled.
  EXPECT_NE(items().status_line, oldStatusLine);
  EXPECT_EQ(texts(state().menu_view->menu())[0], "Qorvane: proxy off");
  // The node submenu stays the same menu, shown by the same QMenu.
  EXPECT_EQ(state().menu_view->menuFor(*state().node_menu), nodeMenu);
  EXPECT_EQ(texts(nodeMenu)[0], "Subscription nodes (0)");
  // Root index 6 holds the settings submenu, whose last entry is the Languages submenu.
  QMenu* settings = state().menu_view->menuFor(*state().menu->items()[6]->submenu());
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(texts(settings).back(), "Languages");
  // The doubled ampersand is Qt's escape for a literal "&", since a single one would mark a
  // mnemonic.
  EXPECT_EQ(texts(state().menu_view->menu())[5], "Nodes && Subscription");

  fake_ui::calls().clear();
  controller->perform(tag::english);
  // Not even the state reads happen, so calls() stays empty.
  EXPECT_TRUE(fake_ui::calls().empty());
}

// The QAction side of the menu: each action's data holds its tag, some actions carry shortcuts,
// and both triggering and showing route back into the controller.
TEST_F(Actions, ShownMenuCarriesTagsKeysAndOneHandler) {
  english();
  start();
  QMenu* root = state().menu_view->menu();
  // Root index 2 is the proxy toggle with Ctrl+T, and index 0, the status line, is disabled
  // (checked below).
  QAction* proxy = root->actions()[2];
  EXPECT_EQ(proxy->data().toInt(), tag::proxy);
  EXPECT_EQ(proxy->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_T));
  QMenu* settings = root->actions()[6]->menu();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->actions()[1]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  EXPECT_TRUE(settings->actions()[2]->shortcut().isEmpty());
  EXPECT_FALSE(root->actions()[0]->isEnabled());

  // Triggering goes through perform with the action's tag.
  QMenu* tools = root->actions()[7]->menu();
  fake_ui::calls().clear();
  // The first tools action opens node speed with no name, so the module receives null.
  tools->actions()[0]->trigger();
  EXPECT_EQ(fake_ui::actions(), std::vector<std::string>{"qor_show_node_speed(null)"});
  // Opening any menu refreshes.
  int before = polls;
  // Emitting aboutToShow on any submenu counts as one status poll.
  tools->aboutToShow();
  EXPECT_EQ(polls, before + 1);

  // The language item replaces the menu that holds it; that is safe.
  QMenu* languages = settings->actions().back()->menu();
  // The first Languages entry is Chinese. Triggering it rebuilds the menu that owns the triggered
  // action, and the new titles appear in the shown QMenu.
  languages->actions()[0]->trigger();
  EXPECT_EQ(items().proxy_item->title(), "启用代理");
  EXPECT_EQ(texts(state().menu_view->menu())[2], "启用代理");
}

TEST_F(Actions, SubscriptionDialogChecksTheAddress) {
  english();
  write(".sub-url", " \u3000https://example.net/subs/abc \n");
  start();
  struct Case {
    size_t button;
    std::string entered;
    std::string alert;  // the alert that follows, if any
    std::string started;
    std::string title;
  };
  for (const Case& c :
       {Case{0, "  https://a.example/s?x=1 \t", "", "https://a.example/s?x=1 (save)", " Updating…"},
        Case{1, "http://b.example/s", "", "http://b.example/s (test)", " Testing…"},
        Case{2, "http://c.example/s", "", "", " Off"},
        Case{0, " \n ", "Empty subscription URL", "", " Off"},
        Case{1, "HTTPS://d.example/s", "Invalid format", "", " Off"},
        Case{0, "ftp://e.example/s", "Invalid format", "", " Off"}}) {
    // Resetting the recorded subscriptions, busy and the title isolates each case. before marks
    // where this case's alerts begin in the shared list.
    subscriptions.clear();
    state().busy = false;
    surface->title = " Off";
    size_t before = alerts->shown().size();
    // The alert fake answers the next dialog with this button and field text.
    alerts->answer(c.button, c.entered);
    controller->perform(tag::edit_subscription);
    std::vector<desktop::Alert> shown = alerts->shown();
    ASSERT_GE(shown.size(), before + 1);
    const desktop::Alert& dialog = shown[before];
    EXPECT_EQ(dialog.message, "Edit Subscription URL");
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Save & Update", "Test Only", "Cancel"}));
    EXPECT_EQ(dialog.cancelButton, 2u);
    ASSERT_TRUE(dialog.field);
    EXPECT_EQ(dialog.field->text, "https://example.net/subs/abc");
    EXPECT_TRUE(dialog.field->placeholder.ends_with("/subs/xxxxxxxx"));
    EXPECT_EQ(dialog.field->width, 440);
    // A rejected entry adds a second alert after the dialog and starts nothing. An accepted one
    // starts exactly one run, sets busy and shows the Updating or Testing title.
    if (c.alert.empty()) {
      EXPECT_EQ(shown.size(), before + 1) << c.entered;
    } else {
      ASSERT_EQ(shown.size(), before + 2) << c.entered;
      EXPECT_EQ(shown.back().message, c.alert);
    }
    EXPECT_EQ(subscriptions,
              c.started.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.started});
    EXPECT_EQ(state().busy, !c.started.empty());
    EXPECT_EQ(surface->title, c.title);
  }
  // Index 4 is the empty-entry case's alert. Cases 0 to 2 take indices 0 to 2, and case 3 puts its
  // dialog at 3 and its alert at 4.
  EXPECT_EQ(alerts->shown()[4].informative, "Nothing was entered; no changes made.");
  EXPECT_EQ(alerts->shown().back().informative,
            "The subscription URL must start with http:// or https://.");
}

// Non-text bytes, an empty file and a directory in place of .sub-url all leave the field empty.
// The dialog still opens, in Chinese.
TEST_F(Actions, SubscriptionDialogStartsEmptyWithoutAReadableAddress) {
  start();
  for (std::string content : {std::string("\xff\xfe"), std::string()}) {
    write(".sub-url", content);
    // Button 2 is Cancel, so each opening ends without a change.
    alerts->answer(2);
    edit_subscription_url(state());
    EXPECT_EQ(alerts->shown().back().field->text, "");
    EXPECT_EQ(alerts->shown().back().message, "修改订阅地址");
  }
  std::filesystem::remove(config_dir() + "/.sub-url");
  std::filesystem::create_directory(config_dir() + "/.sub-url");
  alerts->answer(2);
  edit_subscription_url(state());
  EXPECT_EQ(alerts->shown().back().field->text, "");
}

// With no .sub-url, start-up opens the dialog by itself. Answering Test Only starts a test run
// that leaves the app busy under the Chinese testing title.
TEST_F(Actions, MissingSubscriptionAddressAsksAtStartUp) {
  std::filesystem::remove(config_dir() + "/.sub-url");
  alerts->answer(1, "https://example.org/subs/x");
  start();
  ASSERT_EQ(alerts->shown().size(), 1u);
  EXPECT_EQ(subscriptions, std::vector<std::string>{"https://example.org/subs/x (test)"});
  EXPECT_EQ(surface->title, " 测试订阅…");
  EXPECT_TRUE(state().busy);
}

}  // namespace
}  // namespace qorvane::app::testing
