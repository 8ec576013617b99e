// Start-up in its order, the launch options, the timers, the five callbacks,
// reopen, wake and the quit clean-up.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>

#include "shell_fixture.h"

namespace qorvane::app::testing {
namespace {

using namespace std::chrono_literals;

using Delegate = Shell;

// Start-up prepares the runtime, draws the glyph, initialises the UI with its callbacks and starts
// the probes. The state reads fall between these and are checked by their position in the full
// call list.
TEST_F(Delegate, StartUpCallsTheModuleInOrderAndBuildsTheMenu) {
  start();
  EXPECT_EQ(fake_ui::actions(),
            (std::vector<std::string>{"qor_runtime_prepare", "qor_cat_glyph(18,off)", "qor_ui_init",
                                      "qor_probes_start"}));
  // The glyph comes before the menu, the first refresh after the probes.
  const std::vector<std::string>& calls = fake_ui::calls();
  // Returns the index of the first occurrence, or calls.size() when the call is absent.
  auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  // The probe state is read while building the menu, before qor_ui_init. The login state is read
  // in the first refresh, after qor_probes_start.
  EXPECT_LT(at("qor_probes_state"), at("qor_ui_init"));
  EXPECT_LT(at("qor_probes_start"), at("qor_login_state"));
  // Start-up makes exactly one status poll, from that first refresh.
  EXPECT_EQ(polls, 1);

  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->menu, state().menu_view->menu());
  EXPECT_EQ(surface->iconsSet, 1);
  EXPECT_EQ(surface->title, " 关闭");  // the first refresh: the core is stopped
  EXPECT_EQ(surface->toolTip, "Qorvane");
  EXPECT_FALSE(surface->badge);
  // Three timers exist after start. The speed timer appears only when the speed-monitor default is
  // set, as the restart test does.
  EXPECT_EQ(state().timers.size(), 3u);
  EXPECT_FALSE(state().speed_timer);
  EXPECT_EQ(texts(state().menu_view->menu()).front(), "Qorvane：代理已关闭");
  EXPECT_TRUE(alerts->shown().empty());  // .sub-url is there
  // arguments() holds just the program name from the fixture's default start.
  EXPECT_EQ(controller->arguments(), std::vector<std::string>{"Qorvane"});
}

// When qor_runtime_prepare returns -1, its error string becomes the alert's informative text and
// the app terminates. app_state() stays null because no state was built.
TEST_F(Delegate, FailedPreparationAlertsAndQuitsBeforeAnyState) {
  english();
  fake_ui::script().prepare = -1;
  fake_ui::script().prepare_error = "The package is missing runtime components.";
  start();
  ASSERT_EQ(alerts->shown().size(), 1u);
  EXPECT_EQ(alerts->shown()[0].message, "Could not prepare runtime components");
  EXPECT_EQ(alerts->shown()[0].informative, "The package is missing runtime components.");
  EXPECT_EQ(alerts->shown()[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(app_state(), nullptr);
  EXPECT_EQ(fake_ui::actions(), std::vector<std::string>{"qor_runtime_prepare"});

  // Quitting then still stops the probes and clears a system proxy left on.
  systemProxy->enabled = true;
  controller->applicationWillTerminate();
  EXPECT_EQ(fake_ui::actions().back(), "qor_probes_stop");
  ASSERT_EQ(runs.size(), 1u);
}

// Windows open in a fixed order whatever the argument order. The subscription dialog, shown
// because .sub-url is missing, comes before the upgrade center, and "--whatever" is ignored.
TEST_F(Delegate, LaunchOptionsOpenTheirWindowsThenTheSubscriptionDialogThenTheUpgradeCenter) {
  std::filesystem::remove(config_dir() + "/.sub-url");
  // Logging each alert into the call list lets its position among module calls be checked. Reply 2
  // is Cancel.
  alerts->reply = [](const desktop::Alert& alert) {
    fake_ui::calls().push_back("alert: " + alert.message);
    return desktop::AlertResponse{2, {}};
  };
  start({"Qorvane", "--upgrade-center", "--node-manager", "--node-speed", "--chain-settings",
         "--routing-settings", "--whatever"});
  std::vector<std::string> after = fake_ui::actions();
  // Drops the four start-up actions checked in the first test.
  after.erase(after.begin(), after.begin() + 4);  // prepare, glyph, init, probes
  EXPECT_EQ(after, (std::vector<std::string>{"qor_show_routing", "qor_show_node_speed(null)",
                                             "qor_show_chain", "qor_show_node_manager(null)",
                                             "alert: 修改订阅地址", "qor_show_upgrade_center"}));
}

// --node-manager takes the next argument as the preferred node, even an empty one. It passes null
// when that argument starts with "-" or is missing.
TEST_F(Delegate, NodeManagerOptionTakesTheNextArgumentUnlessItIsAnOption) {
  struct Case {
    std::vector<std::string> arguments;
    std::string shown;
  };
  for (const Case& c :
       {Case{{"Qorvane", "--node-manager", "香港 01"}, "qor_show_node_manager(香港 01)"},
        Case{{"Qorvane", "--node-manager", ""}, "qor_show_node_manager()"},
        Case{{"Qorvane", "--node-manager", "-x"}, "qor_show_node_manager(null)"},
        Case{{"Qorvane", "--node-manager"}, "qor_show_node_manager(null)"}}) {
    // Each case starts fresh, with the fake module reset and the global state cleared.
    fake_ui::reset();
    set_app_state(nullptr);
    start(c.arguments);
    EXPECT_EQ(fake_ui::actions().back(), c.shown) << c.arguments.back();
  }
}

// Start-up works both without a tray host and without a status item. It prints one stderr line in
// the app's language naming the window options, and the menu and actions keep working.
TEST_F(Delegate, StartsWithoutATrayHostOrStatusItem) {
  const std::string zhLine = "Qorvane：没有可用的系统托盘，不显示状态图标；";
  const std::string enLine = "Qorvane: no system tray is available, so there is no status icon; ";
  // With a tray host nothing is said.
  ::testing::internal::CaptureStderr();
  start();
  // With a tray host present, nothing mentioning Qorvane is written to stderr.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Qorvane"), std::string::npos);

  set_app_state(nullptr);
  fake_ui::reset();
  trayHost = false;
  ::testing::internal::CaptureStderr();
  start();
  std::string said = ::testing::internal::GetCapturedStderr();
  // One line, in the application's language.
  EXPECT_EQ(said.rfind(zhLine, 0), 0u) << said;
  EXPECT_NE(said.find("（--routing-settings、--node-speed、--chain-settings、--node-manager、"
                      "--upgrade-center）"),
            std::string::npos)
      << said;
  // The only newline is the last character, so the message is a single line.
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  ASSERT_NE(surface, nullptr);
  // The surface keeps what it is given until a tray host shows it.
  EXPECT_EQ(surface->iconsSet, 1);
  EXPECT_EQ(surface->title, " 关闭");
  EXPECT_EQ(state().timers.size(), 3u);

  set_app_state(nullptr);
  fake_ui::reset();
  // Without a status item no surface is created, and status_item and badge_view stay empty below.
  trayItem = false;
  surface = nullptr;
  english();
  ::testing::internal::CaptureStderr();
  start();
  said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind(enLine, 0), 0u) << said;
  // Every window option, in the order of the launch options.
  EXPECT_NE(said.find("(--routing-settings, --node-speed, --chain-settings, --node-manager, "
                      "--upgrade-center)"),
            std::string::npos)
      << said;
  EXPECT_FALSE(state().status_item);
  EXPECT_FALSE(state().badge_view);
  EXPECT_EQ(titles(*state().menu).back(), "Quit Qorvane");
  // The upgrades callback runs with no badge view present, and an action afterwards still reaches
  // the module.
  on_upgrades_changed();
  controller->perform(tag::node_speed);
  EXPECT_EQ(fake_ui::actions().back(), "qor_show_node_speed(null)");
}

// Each callback reads its JSON from the module again. checking true disables Test All and shows
// the testing summary, and the row count goes into Select Node.
TEST_F(Delegate, CallbacksUpdateTheMenu) {
  english();
  start();
  fake_ui::script().probes =
      R"({"rows":[{"name":"a","title":"a","indicator":"good","indicator_title":"Available","speed":"1.00 MB/s","delay":40}],
          "checking":true,"downloading":false,"chain_enabled":true,"interval_minutes":3})";
  fake_ui::callbacks().probes_changed();
  EXPECT_EQ(items().probe_summary_item->title(), "Testing nodes…");
  EXPECT_FALSE(items().test_all_item->enabled());
  EXPECT_EQ(items().chain_item->state(), ItemState::on);
  EXPECT_EQ(items().select_node_item->title(), "Select Node (1)");

  // downloading alone keeps Test All disabled, and with chain_enabled absent the chain item turns
  // off.
  fake_ui::script().probes = R"({"rows":[],"downloading":true})";
  fake_ui::callbacks().probes_changed();
  EXPECT_EQ(items().probe_summary_item->title(), "Auto test: every 3 min");
  EXPECT_FALSE(items().test_all_item->enabled());
  EXPECT_EQ(items().chain_item->state(), ItemState::off);
  // An empty object enables Test All again.
  fake_ui::script().probes = "{}";
  fake_ui::callbacks().probes_changed();
  EXPECT_TRUE(items().test_all_item->enabled());

  // has_updates true turns on the tray badge.
  fake_ui::script().upgrades = R"({"has_updates":true,"app_version":"2.0.0"})";
  fake_ui::callbacks().upgrades_changed();
  EXPECT_TRUE(surface->badge);

  // nodes_saved causes exactly one status poll.
  int before = polls;
  fake_ui::callbacks().nodes_saved();
  EXPECT_EQ(polls, before + 1);
}

// While a routing save runs, opening the menu neither reads state nor polls, and only the login
// item is disabled. Ending the save refreshes once and picks up the core that started meanwhile.
TEST_F(Delegate, RoutingSaveHoldsTheMenuUntilItEnds) {
  english();
  start();
  fake_ui::callbacks().routing_saving(true);
  coreRunning(true);
  fake_ui::calls().clear();
  state().menu_view->menu()->aboutToShow();
  controller->menuWillOpen();
  // Only the launch-at-login item follows the hold.
  EXPECT_FALSE(items().login_item->enabled());
  EXPECT_EQ(items().proxy_item->title(), "Enable Proxy");
  EXPECT_TRUE(fake_ui::calls().empty());
  // polls is still 1, the start-up refresh.
  EXPECT_EQ(polls, 1);

  fake_ui::callbacks().routing_saving(false);
  EXPECT_TRUE(items().login_item->enabled());
  EXPECT_EQ(items().proxy_item->title(), "Disable Proxy");
  // The end of the save is the second poll.
  EXPECT_EQ(polls, 2);
}

// Short timings let every timer fire inside the loops below. restart_for_update then stops them
// all, and quitting afterwards skips the proxy-off script.
TEST_F(Delegate, RestartForUpdateLeavesNoTimerAndKeepsTheSystemProxy) {
  timings.refresh = 1ms;
  timings.first_upgrade_check = 1ms;
  timings.upgrade_check = 1ms;
  timings.speed_sample = 1ms;
  // Setting this default before start makes start-up create the speed timer.
  appqt::user_defaults()->setValue("QorvaneSpeedMonitor", true);
  coreRunning(true);
  start();
  ASSERT_TRUE(state().speed_timer);
  // The timers run.
  QElapsedTimer waited;
  waited.start();
  // Pumps events until a speed sample and polls beyond the start-up one have happened, or until 5
  // s pass.
  while ((samples == 0 || polls < 3) && waited.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_GT(samples, 0);
  EXPECT_GE(polls, 3);

  fake_ui::callbacks().restart_for_update();
  EXPECT_TRUE(state().quitting_for_update);
  EXPECT_TRUE(state().timers.empty());
  EXPECT_FALSE(state().speed_timer);
  fake_ui::calls().clear();
  int pollsBefore = polls, samplesBefore = samples;
  waited.restart();
  while (waited.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(polls, pollsBefore);
  EXPECT_EQ(samples, samplesBefore);
  EXPECT_TRUE(fake_ui::calls().empty());

  // A wake and an opened menu still do their own step.
  wake->wake();
  controller->menuWillOpen();
  EXPECT_EQ(fake_ui::actions(), std::vector<std::string>{"qor_upgrades_automatic_check"});
  EXPECT_EQ(polls, pollsBefore + 1);

  systemProxy->enabled = true;
  controller->applicationWillTerminate();
  EXPECT_EQ(fake_ui::actions().back(), "qor_probes_stop");
  // Quitting for an update leaves the system proxy as it is, so no script runs.
  EXPECT_TRUE(runs.empty());
}

// The first check fires after 1 ms and then every 5 ms. Three checks show the check repeats, and
// the timer count stays at three.
TEST_F(Delegate, UpgradeChecksRunAfterTheirDelays) {
  timings.first_upgrade_check = 1ms;
  timings.upgrade_check = 5ms;
  start();
  QElapsedTimer waited;
  waited.start();
  auto checks = [] {
    return std::count(fake_ui::calls().begin(), fake_ui::calls().end(),
                      "qor_upgrades_automatic_check");
  };
  while (checks() < 3 && waited.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_GE(checks(), 3);
  EXPECT_EQ(state().timers.size(), 3u);
}

// The proxy-off script runs through /bin/bash with timeout 25 only when the system proxy reports
// enabled. The probes stop in both cases.
TEST_F(Delegate, QuitCleanUpTurnsOnlyAnEnabledSystemProxyOff) {
  start();
  controller->applicationWillTerminate();
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(fake_ui::actions().back(), "qor_probes_stop");

  systemProxy->enabled = true;
  controller->applicationWillTerminate();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "/bin/bash");
  EXPECT_EQ(runs[0].arguments, (std::vector<std::string>{config_dir() + "/proxyctl.sh", "off"}));
  // The timeout is stored as an unsigned value, hence 25u.
  EXPECT_EQ(runs[0].timeout, 25u);
}

TEST_F(Delegate, ReopenShowsTheRoutingRulesOrWhyNot) {
  // Reopen returns true even before start-up and makes no module call.
  EXPECT_TRUE(QorvaneController(services(), {}).applicationShouldHandleReopen());
  EXPECT_TRUE(fake_ui::calls().empty());

  english();
  start();
  fake_ui::calls().clear();
  EXPECT_TRUE(controller->applicationShouldHandleReopen());
  EXPECT_EQ(fake_ui::actions(), std::vector<std::string>{"qor_show_routing"});
  EXPECT_TRUE(alerts->shown().empty());

  // A non-null error string from qor_show_routing becomes the informative text of an alert.
  fake_ui::script().routing_error = "config.yaml: the rules block is not a list";
  EXPECT_TRUE(controller->applicationShouldHandleReopen());
  ASSERT_EQ(alerts->shown().size(), 1u);
  EXPECT_EQ(alerts->shown()[0].message, "Could not open routing rules");
  EXPECT_EQ(alerts->shown()[0].informative, "config.yaml: the rules block is not a list");
}

// Before any state exists, the menu methods and every callback return without calling the module
// or polling.
TEST_F(Delegate, CallbacksAndMenuMethodsWaitForTheState) {
  QorvaneController early(services(), {});
  early.menuWillOpen();
  early.perform(tag::node_speed);
  on_probes_changed();
  on_upgrades_changed();
  on_nodes_saved();
  on_routing_saving(false);
  on_restart_for_update();
  EXPECT_TRUE(fake_ui::calls().empty());
  EXPECT_EQ(polls, 0);
}

// store_controller keeps the first controller and ignores later ones; release_cells empties the
// cell.
TEST_F(Delegate, ControllerCellKeepsTheFirst) {
  auto first = std::make_shared<QorvaneController>(services(), std::vector<std::string>{});
  store_controller(first);
  store_controller(std::make_shared<QorvaneController>(services(), std::vector<std::string>{}));
  EXPECT_EQ(controller_cell(), first);
  release_cells();
  EXPECT_EQ(controller_cell(), nullptr);
}

}  // namespace
}  // namespace qorvane::app::testing
