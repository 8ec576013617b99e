// The menu actions that run workers, and their completion handlers: busy,
// progress titles, the refresh after each action, the alerts in both
// languages, the status poll's and the speed sample's handlers, About.
#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "../workers/scripted_env.h"
#include "QorvaneUI/ui_language.h"
#include "app/action_handlers.h"
#include "shell_fixture.h"

namespace qorvane::app::testing {
namespace {

using namespace std::chrono_literals;
using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;
using scripted::ScriptedEnv;

// Helpers for the service-action tests. surface stays null until the controller asks for its
// status item, so title() is only usable after start().
class ServiceActions : public Shell {
 protected:
  // The core counts as running; refresh then shows the speed title.
  void running() { coreRunning(true); }
  std::string title() { return surface->title; }
  // Returns the message and informative text of the newest alert. With no alert it returns a pair
  // of empty strings, so a comparison against an expected pair fails instead of reading an empty
  // list.
  std::pair<std::string, std::string> lastAlert() {
    auto shown = alerts->shown();
    if (shown.empty()) return {};
    return {shown.back().message, shown.back().informative};
  }
};

// Each case sets the pid file, the system proxy flag and the chain flag in the probe JSON, then
// performs one tag. It checks the title, the busy flag and which worker start was recorded.
// Terminal and About start a worker but leave busy false and the title alone. Auto select starts
// only with the core running and the chain off.
TEST_F(ServiceActions, ActionsSetBusyTheirTitleAndStartTheirWorker) {
  english();
  const struct Case {
    const char* what;
    int tag;
    bool core, systemProxy, chain;
    std::string title;  // empty: left as it was
    bool busy;
    // Entries are formatted by the fixture's worker lambdas. For example, proxy_toggle(false) is
    // recorded when the core was not running before the toggle.
    std::vector<std::string> started;
  } cases[] = {
      {"enable", tag::proxy, false, false, false, " Starting…", true, {"proxy_toggle(false)"}},
      {"disable", tag::proxy, true, false, false, " Stopping…", true, {"proxy_toggle(true)"}},
      {"update",
       tag::update_subscription,
       false,
       false,
       false,
       " Updating…",
       true,
       {"update_subscription"}},
      {"system proxy on",
       tag::system_proxy,
       true,
       false,
       false,
       " Setting system proxy…",
       true,
       {"system_proxy(false)"}},
      {"system proxy off",
       tag::system_proxy,
       true,
       true,
       false,
       " Clearing system proxy…",
       true,
       {"system_proxy(true)"}},
      {"verify", tag::verify, true, false, false, " Verifying…", true, {"verify_node"}},
      {"auto", tag::auto_select, true, false, false, "", true, {"auto_select"}},
      {"auto with the core stopped", tag::auto_select, false, false, false, "", false, {}},
      {"auto with chain proxy on", tag::auto_select, true, false, true, "", false, {}},
      {"terminal",
       tag::terminal,
       false,
       false,
       false,
       "",
       false,
       {"open_terminal(" + terminal_command_line(config_dir()) + ")"}},
      {"about",
       tag::about,
       false,
       false,
       false,
       "",
       false,
       {"core_version(App version: unknown (build unknown))"}},
  };
  // Started once for all cases. The loop resets every field a case reads, so no case depends on
  // what the previous one left behind.
  start();
  for (const Case& c : cases) {
    coreRunning(c.core);
    systemProxy->enabled = c.systemProxy;
    // The chain flag reaches the controller only through this probe JSON, which is rebuilt for
    // each case.
    fake_ui::script().probes =
        std::string(R"({"rows":[],"checking":false,"downloading":false,"chain_enabled":)") +
        (c.chain ? "true" : "false") + R"(,"interval_minutes":3})";
    // Each case starts idle, so a busy flag set by the previous case's worker start cannot carry
    // into this case's check.
    state().busy = false;
    // A sentinel title: an empty expected title means "before" must remain, which shows that the
    // action left the title alone.
    surface->title = "before";
    started.clear();
    controller->perform(c.tag);
    EXPECT_EQ(title(), c.title.empty() ? "before" : c.title) << c.what;
    EXPECT_EQ(state().busy, c.busy) << c.what;
    EXPECT_EQ(started, c.started) << c.what;
  }
  // None of the eleven cases asks anything first, so no alert is shown across the whole loop.
  EXPECT_TRUE(alerts->shown().empty());
}

// Two queued answers drive two asks in order. Cancel starts nothing and leaves busy false.
// Continue starts tun_toggle(true) and sets busy, with no progress title.
TEST_F(ServiceActions, TunAsksBeforeTurningOnOnly) {
  english();
  start();
  alerts->answer(1);  // Cancel
  controller->perform(tag::tun);
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(state().busy);
  alerts->answer(0);  // Continue
  surface->title = "before";
  controller->perform(tag::tun);
  EXPECT_EQ(started, std::vector<std::string>{"tun_toggle(true)"});
  EXPECT_TRUE(state().busy);
  EXPECT_EQ(title(), "before");
  // Both asks were recorded, the cancelled one included. The first alert has its activate flag
  // false.
  auto shown = alerts->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].message, "TUN mode needs administrator rights");
  EXPECT_FALSE(shown[0].activate);

  // With tun enable true in config.yaml, the action treats TUN as on. It starts tun_toggle(false)
  // and asks nothing, so the alert count stays at two.
  write("config.yaml", "tun:\n  enable: true\n");
  started.clear();
  controller->perform(tag::tun);
  EXPECT_EQ(started, std::vector<std::string>{"tun_toggle(false)"});
  EXPECT_EQ(alerts->shown().size(), 2u) << "turning TUN mode off asks nothing";
}

// While busy, the login action starts nothing. Otherwise it starts the opposite of the reported
// state, marks busy, and disables the item under a progress title.
TEST_F(ServiceActions, LaunchAtLoginSwitchesOrAsksForApproval) {
  english();
  start();
  state().busy = true;
  controller->perform(tag::login);
  EXPECT_TRUE(started.empty()) << "nothing while busy";

  state().busy = false;
  // Each tuple holds the login word the fake module reports, the value the started worker must
  // receive, and the item's progress title.
  for (auto [word, enable, shown] : {std::tuple{"disabled", true, "Enabling launch at login…"},
                                     std::tuple{"enabled", false, "Disabling launch at login…"}}) {
    fake_ui::script().login = word;
    started.clear();
    state().busy = false;
    controller->perform(tag::login);
    EXPECT_EQ(started, std::vector<std::string>{std::string("launch_at_login(") +
                                                (enable ? "true" : "false") + ")"});
    EXPECT_TRUE(state().busy);
    EXPECT_FALSE(items().login_item->enabled());
    EXPECT_EQ(items().login_item->title(), shown);
  }

  // Waiting for approval: the alert instead of a change; each of its buttons.
  state().busy = false;
  // "requiresApproval" makes the action show the approval alert in place of a switch. Three
  // answers are queued so that each of the three performs presses a different button.
  fake_ui::script().login = "requiresApproval";
  started.clear();
  alerts->answer(0);
  alerts->answer(1);
  alerts->answer(2);
  // Button 0 opens the settings page and button 2 turns login off through the module. Button 1
  // (Later) calls nothing, so three presses give two qor_login calls, no worker start and busy
  // still false.
  for (int i = 0; i < 3; ++i) controller->perform(tag::login);
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(state().busy);
  auto shown = alerts->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].message, "Launch at login needs approval");
  EXPECT_EQ(shown[0].buttons,
            (std::vector<std::string>{"Open System Settings", "Later", "Turn Off"}));
  std::vector<std::string> calls;
  // Only module calls with the qor_login prefix are kept, so other module traffic recorded since
  // start does not affect the comparison.
  for (const std::string& call : fake_ui::actions())
    if (call.starts_with("qor_login")) calls.push_back(call);
  EXPECT_EQ(calls, (std::vector<std::string>{"qor_login_open_settings", "qor_login_set(false)"}));
}

// Both actions go to the recording opener: first the log path inside the config folder, then the
// folder itself. The first log request, made before mihomo.log exists, also shows the "No log file
// yet" alert. Once the file is written, a second request adds no alert.
TEST_F(ServiceActions, LogAndConfigFolderOpenInTheDesktop) {
  english();
  start();
  controller->perform(tag::log);
  controller->perform(tag::config_folder);
  EXPECT_EQ(opener->opened(),
            (std::vector<std::string>{config_dir() + "/mihomo.log", config_dir()}));
  EXPECT_EQ(lastAlert(), (std::pair<std::string, std::string>{
                             "Log", "No log file yet (the core may never have started)."}));
  write("mihomo.log", "time=x level=info msg=up\n");
  controller->perform(tag::log);
  EXPECT_EQ(alerts->shown().size(), 1u);
}

// Every worker handler: busy cleared, a refresh (which starts a poll), then
// the alert of the outcome (or none).
TEST_F(ServiceActions, HandlersClearBusyRefreshThenAlert) {
  using Alert = std::optional<std::pair<std::string, std::string>>;
  // Each case calls one completion handler with a worker result. It gives the alert expected in
  // Chinese and in English, or nullopt where the handler must stay silent.
  const struct Case {
    const char* what;
    std::function<void(AppState&)> handle;
    Alert zh, en;
  } cases[] = {
      {"proxy toggled",
       [](AppState& s) {
         on_proxy_toggled(s, {ProxyToggle::done, "", ""});
       },
       std::nullopt, std::nullopt},
      {"proxy not enabled",
       [](AppState& s) {
         // enable_failed carries a log text that becomes the informative part unchanged in both
         // languages.
         on_proxy_toggled(s, {ProxyToggle::enable_failed, "✗ log\n", ""});
       },
       std::pair{"无法启用代理", "✗ log\n"}, std::pair{"Could not enable the proxy", "✗ log\n"}},
      {"system proxy set",
       [](AppState& s) {
         on_system_proxy_set(s, {"ok", 0});
       },
       std::nullopt, std::nullopt},
      {"system proxy failed",
       [](AppState& s) {
         // A nonzero status makes the system proxy result alert; the status 0 case above stays
         // silent.
         on_system_proxy_set(s, {"✗ no", 1});
       },
       std::pair{"系统代理操作结果", "✗ no"}, std::pair{"System Proxy", "✗ no"}},
      {"TUN failed",
       [](AppState& s) {
         // TUN with status 126 alerts with its output as informative text; the status 0 case below
         // is silent.
         on_tun_toggled(s, {"dismissed", 126});
       },
       std::pair{"TUN 操作结果", "dismissed"}, std::pair{"TUN Mode", "dismissed"}},
      {"TUN done",
       [](AppState& s) {
         on_tun_toggled(s, {"✓", 0});
       },
       std::nullopt, std::nullopt},
      {"update",
       [](AppState& s) {
         // The subscription update alerts even with status 0, unlike the proxy, system proxy and
         // TUN handlers.
         on_subscription_result(s, {"✓ 3 nodes", 0});
       },
       std::pair{"更新订阅", "✓ 3 nodes"}, std::pair{"Update Subscription", "✓ 3 nodes"}},
      {"subscription test",
       [](AppState& s) {
         on_subscription_url_result(s, {true, {"✗ bad", 1}});
       },
       std::pair{"订阅测试结果", "✗ bad"}, std::pair{"Subscription Test", "✗ bad"}},
      {"login enabled",
       [](AppState& s) {
         // Enabling login alerts with a fixed localized title and text rather than any worker
         // output.
         on_login_set(s, {appcore::LoginState::enabled, true});
       },
       std::pair{"已开启开机自启", "Qorvane 会在你登录后自动启动。"},
       std::pair{"Launch at login enabled", "Qorvane will start automatically when you log in."}},
      {"node chosen", [](AppState& s) { on_node_choice_done(s); }, std::nullopt, std::nullopt},
      {"verified",
       [](AppState& s) {
         // The verification result alerts with its output whatever its status.
         on_node_verified(s, {"Node: a\n✗ exit\n", 1});
       },
       std::pair{"节点验证结果", "Node: a\n✗ exit\n"},
       std::pair{"Node Verification", "Node: a\n✗ exit\n"}},
  };
  start();
  coreRunning(true);
  for (const Case& c : cases) {
    for (Lang lang : {Lang::zh, Lang::en}) {
      // UseLanguage switches the language for this pass only. Both passes run against the same
      // state, so busy, the title, the poll count and the alert count are set or captured anew on
      // each pass.
      UseLanguage use(lang);
      state().busy = true;
      surface->title = " Starting…";
      int before = polls;
      size_t shown = alerts->shown().size();
      c.handle(state());
      EXPECT_FALSE(state().busy) << c.what;
      // Exactly one poll per handler call, so the refresh ran once.
      EXPECT_EQ(polls, before + 1) << c.what;
      // The progress title is gone, which shows the refresh redrew the title after busy was
      // cleared.
      EXPECT_NE(title(), " Starting…") << c.what;
      const Alert& expected = lang == Lang::en ? c.en : c.zh;
      // The count must grow by one when an alert is expected and by zero otherwise. A handler that
      // alerts twice or unexpectedly fails here before lastAlert is read.
      ASSERT_EQ(alerts->shown().size(), shown + (expected ? 1 : 0)) << c.what;
      if (expected) {
        EXPECT_EQ(lastAlert(), *expected) << c.what;
      }
    }
  }
}

// With requires_approval, the login handler clears busy and shows the approval alert (answered
// Later) instead of a result alert. A failed result alerts "Launch at login failed" with the error
// text as informative.
TEST_F(ServiceActions, LoginHandlerShowsTheApprovalAlertInstead) {
  english();
  start();
  state().busy = true;
  alerts->answer(1);  // Later
  on_login_set(state(), {appcore::LoginState::requires_approval, true});
  EXPECT_FALSE(state().busy);
  ASSERT_EQ(alerts->shown().size(), 1u);
  EXPECT_EQ(alerts->shown()[0].message, "Launch at login needs approval");
  on_login_set(state(), {fail(std::string("the folder is a file")), true});
  EXPECT_EQ(lastAlert(), (std::pair<std::string, std::string>{"Launch at login failed",
                                                              "the folder is a file"}));
}

// on_status only copies the report into the state and the menu items: it starts no poll and leaves
// busy as it was. A report without an exit IP counts one failure and shows "fetching…"; one with
// an exit IP sets the count back to zero.
TEST_F(ServiceActions, StatusReportFillsTheMenuWithoutRefreshing) {
  english();
  fake_ui::script().probes =
      R"({"rows":[{"name":"HK","title":"Hong Kong","indicator":"good","indicator_title":"OK",)"
      R"("speed":"","delay":88}],"checking":false,"downloading":false,"chain_enabled":false,)"
      R"("interval_minutes":3})";
  start();
  coreRunning(true);
  state().busy = true;  // the handler leaves it alone
  int before = polls;
  // The report names HK and JP as polled nodes and HK as the auto node, with no exit IP and no
  // fixed node.
  StatusReport report{{"HK", "JP"}, std::nullopt, "HK", std::nullopt, 5, true, true};
  on_status(state(), report);
  EXPECT_EQ(polls, before);
  EXPECT_TRUE(state().busy);
  EXPECT_EQ(state().poll_names, (std::vector<std::string>{"HK", "JP"}));
  EXPECT_EQ(state().auto_node, "HK");
  EXPECT_EQ(state().current_node, std::nullopt);
  // The status text takes the probe row's title and delay for HK, "Hong Kong" and 88 ms, marked as
  // automatic.
  EXPECT_EQ(state().status_text, "Hong Kong (auto) (88ms)");
  EXPECT_EQ(items().status_line->title(), "Qorvane: proxy on · Hong Kong (auto) (88ms)");
  EXPECT_EQ(items().exit_ip_item->title(), "Exit IP: fetching…");
  EXPECT_EQ(state().exit_ip_failures, 1u);
  EXPECT_EQ(items().system_proxy_item->title(), "System proxy: on ✓");
  EXPECT_EQ(items().system_proxy_item->state(), ItemState::on);

  // A fixed node JP replaces the automatic choice: current_node becomes JP and auto_node is
  // cleared. The text still names the HK row, flagged as standing in for the unavailable
  // selection.
  report.exit_ip = "203.0.113.7 / Japan";
  report.fixed_node = "JP";
  report.system_proxy = false;
  on_status(state(), report);
  EXPECT_EQ(items().exit_ip_item->title(), "Exit IP: 203.0.113.7 / Japan");
  EXPECT_EQ(state().exit_ip_failures, 0u);
  EXPECT_EQ(state().current_node, "JP");
  EXPECT_EQ(state().auto_node, std::nullopt);
  EXPECT_EQ(state().status_text, "Hong Kong (selected node unavailable, using this) (88ms)");
  EXPECT_EQ(items().system_proxy_item->state(), ItemState::off);
  // The node submenu follows: the pinned node carries the check mark.
  EXPECT_EQ(state().node_names, (std::vector<std::string>{"HK"}));

  // With the core stopped, the status line reads "proxy off", the status text is cleared and the
  // exit IP is not fetched. The system proxy item still shows on, worded as left on.
  coreRunning(false);
  on_status(state(), {{}, std::nullopt, std::nullopt, std::nullopt, 0, false, true});
  EXPECT_EQ(items().exit_ip_item->title(), "Exit IP: — (core not running)");
  EXPECT_EQ(items().status_line->title(), "Qorvane: proxy off");
  EXPECT_EQ(items().system_proxy_item->title(), "System proxy: left on (core stopped)");
  EXPECT_EQ(items().system_proxy_item->state(), ItemState::on);
  EXPECT_FALSE(state().status_text.has_value());
}

// A rate needs the speed timer and two samples. 100000 bytes in 200 ms is expected as 200000 per
// second, not 500000, as if at least half a second had passed; this is the floor in the test's
// name. The pair 10 then 1034 over a full second gives the plain 1024.
TEST_F(ServiceActions, SpeedSamplesGiveTheTitleWithTheFloor) {
  english();
  start();
  auto t0 = std::chrono::steady_clock::now();
  // Without the speed timer a sample is dropped.
  on_speed_sample(state(), {1000000, 10000, t0});
  EXPECT_FALSE(state().last_sample.taken_at.has_value());

  coreRunning(true);
  appqt::user_defaults()->setValue("QorvaneSpeedMonitor", true);
  // A refresh with the monitor setting on and the core running creates the speed timer, and the
  // title shows a zero rate.
  refresh(state());
  ASSERT_TRUE(state().speed_timer);
  EXPECT_EQ(title(), speed_title(0, 0));
  on_speed_sample(state(), {1000000, 10000, t0});
  EXPECT_EQ(title(), speed_title(0, 0)) << "one sample gives no rate";
  on_speed_sample(state(), {1100000, 10000, t0 + 200ms});
  EXPECT_EQ(state().speed_text, speed_title(200000, 0));
  EXPECT_EQ(title(), speed_title(200000, 0));

  // A restarted core: nothing this time, the next sample measures from it.
  on_speed_sample(state(), {10, 0, t0 + 1200ms});
  // A download count below the previous one (10 after 1100000) gives no new rate, so the text
  // keeps 200000.
  EXPECT_EQ(state().speed_text, speed_title(200000, 0));
  // Busy: the text follows, the title stays the action's.
  state().busy = true;
  surface->title = " Verifying…";
  // While busy, the speed text still moves to 1024 per second, but the title keeps the action's
  // progress text.
  on_speed_sample(state(), {1034, 0, t0 + 2200ms});
  EXPECT_EQ(state().speed_text, speed_title(1024, 0));
  EXPECT_EQ(title(), " Verifying…");
  // Removed so the setting does not reach later code in this test; SetUp also clears all defaults
  // before each test.
  appqt::user_defaults()->remove("QorvaneSpeedMonitor");
}

// The queued answer presses button 1, which with updates available is "Upgrade Now…" and opens the
// upgrade center; no poll is started. The second About has no queued answer, and its OK opens
// nothing.
TEST_F(ServiceActions, AboutShowsTheCoreVersionAndOpensTheUpgradeCenter) {
  english();
  start();
  fake_ui::script().upgrades = R"({"has_updates":true})";
  alerts->answer(1);
  int before = polls;
  // The core version is prefixed with mihomo. When updates exist, a blank line and the rule-data
  // notice follow.
  show_about(state(), "App version: 1.2 (build 7)", {CoreVersion::Kind::found, "v1.19.0"});
  ASSERT_EQ(alerts->shown().size(), 1u);
  desktop::Alert shown = alerts->shown()[0];
  EXPECT_EQ(shown.message, "About Qorvane");
  EXPECT_EQ(shown.informative,
            "App version: 1.2 (build 7)\nCore version: mihomo v1.19.0\n\n🆕 Rule data updates are "
            "available.");
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"OK", "Upgrade Now…"}));
  EXPECT_EQ(fake_ui::actions().back(), "qor_show_upgrade_center");
  EXPECT_EQ(polls, before);

  fake_ui::calls().clear();
  fake_ui::script().upgrades = R"({"has_updates":false})";
  // not_installed reads "not installed". Without updates, button 1 is worded "Upgrade Center…" and
  // no notice is added.
  show_about(state(), "h", {CoreVersion::Kind::not_installed, ""});
  EXPECT_EQ(alerts->shown()[1].buttons[1], "Upgrade Center…");
  EXPECT_EQ(alerts->shown()[1].informative, "h\nCore version: not installed");
  EXPECT_TRUE(fake_ui::actions().empty()) << "OK opens nothing";
}

// The real starts: each worker on its own thread, its one result handled on
// the GUI thread.
TEST_F(ServiceActions, WorkersPostTheirResultToTheGuiThread) {
  // Uses the real worker starts over a ScriptedEnv instead of the fixture's recording lambdas, so
  // results travel back through the event queue.
  english();
  start();
  ScriptedEnv scripted;
  // The plain stop fails and the elevation prompt is dismissed with 126. The toggle therefore ends
  // in "Could not disable the proxy", carrying the prompt's output.
  scripted.answer("mihomoctl.sh stop", {"✗ runs as another user\n", 1});
  scripted.elevation->answer({126, "Request dismissed\n"});
  std::thread::id gui = std::this_thread::get_id();
  std::thread::id worker;
  // Wraps the scripted run to note which thread calls it, then forwards to the original. It is
  // installed before worker_starts receives the environment.
  scripted.env.run = [&, inner = scripted.env.run](const std::string& program,
                                                   const std::vector<std::string>& arguments,
                                                   unsigned timeout) {
    worker = std::this_thread::get_id();
    return inner(program, arguments, timeout);
  };
  WorkerStarts starts = worker_starts(scripted.env);
  state().busy = true;
  // true is the current running state, so the worker stops the proxy, which matches the scripted
  // stop answer.
  starts.proxy_toggle(true);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The result is posted to the GUI thread, so events must be pumped here. The loop ends when busy
  // clears or after ten seconds.
  while (state().busy && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_FALSE(state().busy);
  // The command ran off the GUI thread.
  EXPECT_NE(worker, gui);
  EXPECT_EQ(lastAlert(), (std::pair<std::string, std::string>{"Could not disable the proxy",
                                                              "Request dismissed\n"}));

  // The traffic sample posts nothing when it read nothing.
  size_t shown = alerts->shown().size();
  // No traffic data is scripted, so the sample reads nothing and must post nothing. open_terminal
  // hands its line to the scripted terminal.
  starts.traffic_sample();
  starts.open_terminal("echo hi");
  // A fixed 300 ms of event pumping gives any posted result time to arrive before the checks.
  auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_FALSE(state().last_sample.taken_at.has_value());
  EXPECT_EQ(alerts->shown().size(), shown);
  EXPECT_EQ(scripted.terminal->commandLines(), std::vector<std::string>{"echo hi"});
}

// The production services must fill the opener and each of the thirteen worker starts; an empty
// std::function fails here.
TEST(DesktopServices, StartEveryWorker) {
  AppServices s = desktop_services();
  EXPECT_TRUE(s.opener);
  const WorkerStarts& w = s.workers;
  EXPECT_TRUE(w.status_poll && w.traffic_sample && w.select_node && w.subscription_url &&
              w.proxy_toggle && w.update_subscription && w.system_proxy && w.tun_toggle &&
              w.launch_at_login && w.auto_select && w.verify_node && w.open_terminal &&
              w.core_version);
}

}  // namespace
}  // namespace qorvane::app::testing
