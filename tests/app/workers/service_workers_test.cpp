// The workers that change the proxy's state, over a scripted runner and the
// recording desktop fakes, and the alerts their handlers show.
#include "app/service_workers.h"

#include <gtest/gtest.h>

#include "QorvaneUI/ui_language.h"
#include "scripted_env.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::app {
namespace {

using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;
using scripted::ScriptedEnv;

// Shared success output with status 0, used where no alert is expected.
const CommandOutput kOk{"✓ done\n", 0};

// Expected Chinese and English forms of one part of an alert.
struct Texts {
  std::string zh;
  std::string en;
};

// The alert in both languages, made anew in each.
template <typename Make>
void expect_alert(const Make& make, const std::optional<std::pair<Texts, Texts>>& expected,
                  const std::string& what) {
  // UseLanguage switches the language for one iteration, and make() runs inside it, so the strings
  // come out in that language. An absent expectation requires no alert in either language.
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    std::optional<AlertMessage> alert = make();
    if (!expected) {
      EXPECT_FALSE(alert.has_value()) << what;
      continue;
    }
    // A failed ASSERT returns from expect_alert, which skips the remaining language as well.
    ASSERT_TRUE(alert.has_value()) << what;
    bool en = lang == Lang::en;
    EXPECT_EQ(alert->title, en ? expected->first.en : expected->first.zh) << what;
    EXPECT_EQ(alert->text, en ? expected->second.en : expected->second.zh) << what;
  }
}

// Each case sets the core's running state and the TUN flag, scripts runner answers and queued
// administrator answers, then checks the outcome, the reported output, the runner keys in order
// and the words given to tun.sh.
TEST(ProxyToggleWorker, StartsAndStopsWithTheirFallbacks) {
  const CommandOutput failed{"✗ failed\n", 1};
  // Models a dismissed administrator prompt: status 126 with its message.
  const CommandOutput cancelled{"Error executing command as another user: Request dismissed\n",
                                126};
  // From the cases: a start runs mihomoctl.sh start and then proxyctl.sh on, except in TUN mode,
  // where tun.sh start runs as administrator in place of mihomoctl.sh. A stop runs proxyctl.sh off
  // first and ignores its failure, then mihomoctl.sh stop, falling back to tun.sh stop when that
  // fails. The output is reported only for failed outcomes.
  const struct {
    const char* what;
    bool running;
    bool tun;
    std::vector<std::pair<std::string, CommandOutput>> answers;
    std::vector<appcore::CommandOutput> elevated;  // answers of tun.sh as administrator
    std::vector<std::string> runs;
    std::vector<std::string> tun_words;
    ProxyToggle outcome;
    std::string output;
  } cases[] = {
      {"start",
       false,
       false,
       {},
       {},
       {"mihomoctl.sh start", "proxyctl.sh on"},
       {},
       ProxyToggle::done,
       ""},
      {"start fails: no system proxy",
       false,
       false,
       {{"mihomoctl.sh start", failed}},
       {},
       {"mihomoctl.sh start"},
       {},
       ProxyToggle::enable_failed,
       "✗ failed\n"},
      {"start in TUN mode as administrator",
       false,
       true,
       {},
       {},
       {"proxyctl.sh on"},
       {"start"},
       ProxyToggle::done,
       ""},
      {"TUN start refused",
       false,
       true,
       {},
       {{cancelled.output, 126}},
       {},
       {"start"},
       ProxyToggle::enable_failed,
       cancelled.output},
      {"system proxy fails after a good start",
       false,
       false,
       {{"proxyctl.sh on", {"✗ No desktop proxy settings found\n", 1}}},
       {},
       {"mihomoctl.sh start", "proxyctl.sh on"},
       {},
       ProxyToggle::system_proxy_failed,
       "✗ No desktop proxy settings found\n"},
      {"stop",
       true,
       false,
       {},
       {},
       {"proxyctl.sh off", "mihomoctl.sh stop"},
       {},
       ProxyToggle::done,
       ""},
      {"a failing proxyctl.sh off is ignored",
       true,
       false,
       {{"proxyctl.sh off", failed}},
       {},
       {"proxyctl.sh off", "mihomoctl.sh stop"},
       {},
       ProxyToggle::done,
       ""},
      {"a core of the administrator stops through tun.sh",
       true,
       false,
       {{"mihomoctl.sh stop", {"✗ runs as another user\n", 1}}},
       {},
       {"proxyctl.sh off", "mihomoctl.sh stop"},
       {"stop"},
       ProxyToggle::done,
       ""},
      {"both stops fail: tun.sh's output",
       true,
       false,
       {{"mihomoctl.sh stop", {"✗ runs as another user\n", 1}}},
       {{cancelled.output, 126}},
       {"proxyctl.sh off", "mihomoctl.sh stop"},
       {"stop"},
       ProxyToggle::disable_failed,
       cancelled.output},
  };
  // A fresh ScriptedEnv per case keeps answers and records from leaking between cases.
  for (const auto& c : cases) {
    ScriptedEnv scripted;
    scripted.tun->store(c.tun);
    for (const auto& [key, output] : c.answers) scripted.answer(key, output);
    // Queued for the administrator runs of tun.sh, in the order they happen.
    for (const auto& result : c.elevated) scripted.elevation->answer(result);
    ProxyToggleResult result = proxy_toggle_worker(scripted.env, c.running);
    EXPECT_EQ(result.outcome, c.outcome) << c.what;
    EXPECT_EQ(result.output, c.output) << c.what;
    // The full proxyctl path is expected in every outcome; the system-proxy alert quotes it as the
    // command to run by hand.
    EXPECT_EQ(result.proxyctl, "/rt/proxyctl.sh") << c.what;
    EXPECT_EQ(scripted.run_keys(), c.runs) << c.what;
    // Every plain run is expected to go through bash with a 25-second limit.
    for (const auto& run : scripted.runs()) {
      EXPECT_EQ(run.program, "/bin/bash") << c.what;
      EXPECT_EQ(run.timeout, 25u) << c.what;
    }
    std::vector<std::string> tun_words;
    // Each administrator call must be bash with the tun.sh path and exactly one word, limited to
    // 60 s. The size ASSERT guards the index read below.
    for (const auto& call : scripted.elevation->calls()) {
      EXPECT_EQ(call.program, "/bin/bash") << c.what;
      ASSERT_EQ(call.arguments.size(), 2u) << c.what;
      EXPECT_EQ(call.arguments[0], "/rt/tun.sh") << c.what;
      EXPECT_EQ(call.limit, std::chrono::seconds(60)) << c.what;
      tun_words.push_back(call.arguments[1]);
    }
    EXPECT_EQ(tun_words, c.tun_words) << c.what;
  }
}

// Only done gives no alert. The failure outcomes show the script output as text, and the
// system-proxy one wraps that output with the manual command built from the result's proxyctl
// path.
TEST(ProxyToggleWorker, AlertsOfEachOutcome) {
  auto alert_of = [](ProxyToggle outcome, std::string output) {
    // Captures by value, so each maker builds a fresh result whenever expect_alert calls it in a
    // language.
    return [=] { return proxy_toggled_alert({outcome, output, "/rt/proxyctl.sh"}); };
  };
  expect_alert(alert_of(ProxyToggle::done, ""), std::nullopt, "done");
  expect_alert(alert_of(ProxyToggle::disable_failed, "out"),
               std::pair{Texts{"无法关闭代理", "Could not disable the proxy"}, Texts{"out", "out"}},
               "disable");
  expect_alert(alert_of(ProxyToggle::enable_failed, "out"),
               std::pair{Texts{"无法启用代理", "Could not enable the proxy"}, Texts{"out", "out"}},
               "enable");
  expect_alert(
      alert_of(ProxyToggle::system_proxy_failed, "✗ no desktop\n"),
      std::pair{Texts{"系统代理设置失败", "Could not set system proxy"},
                Texts{"代理内核已启动，但系统代理未能开启，浏览器仍会直连。\n\n可尝试手动执行：\n  "
                      "/rt/proxyctl.sh on\n\n✗ no desktop\n",
                      "The proxy core started, but the system proxy could not be enabled, so "
                      "browsers still connect directly.\n\nTry running manually:\n  "
                      "/rt/proxyctl.sh on\n\n✗ no desktop\n"}},
      "system proxy");
}

// on_now is the current state, so the worker must run the opposite word. Nothing is scripted, so
// status 0 comes from the runner's default.
TEST(SystemProxyWorker, TurnsTheOtherWayAndAlertsOnlyOnFailure) {
  for (bool on_now : {true, false}) {
    ScriptedEnv scripted;
    CommandOutput output = system_proxy_worker(scripted.env, on_now);
    EXPECT_EQ(output.status, 0);
    EXPECT_EQ(scripted.run_keys(),
              std::vector<std::string>{on_now ? "proxyctl.sh off" : "proxyctl.sh on"});
    EXPECT_EQ(scripted.runs()[0].timeout, 25u);
  }
  // Success gives no alert. A failed status, -2 here, shows the output under the System Proxy
  // title.
  expect_alert([] { return system_proxy_set_alert(kOk); }, std::nullopt, "success");
  expect_alert(
      [] {
        return system_proxy_set_alert({"Command timed out", -2});
      },
      std::pair{Texts{"系统代理操作结果", "System Proxy"},
                Texts{"Command timed out", "Command timed out"}},
      "failure");

  ScriptedEnv scripted;
  // The result follows the fake probe's flag, and it turns false once env no longer holds a probe.
  EXPECT_FALSE(system_proxy_enabled(scripted.env));
  scripted.system_proxy->enabled = true;
  EXPECT_TRUE(system_proxy_enabled(scripted.env));
  // Clears only env's pointer; scripted.system_proxy still holds the fake.
  scripted.env.system_proxy.reset();
  EXPECT_FALSE(system_proxy_enabled(scripted.env));
}

TEST(TunToggleWorker, RunsTunShAsAdministrator) {
  ScriptedEnv scripted;
  // The first answer serves the "on" run. The second, a refusal with status 126, serves the "off"
  // run.
  scripted.elevation->answer({"✓ TUN mode is on\n", 0});
  scripted.elevation->answer({"Request dismissed\n", 126});
  EXPECT_EQ(tun_toggle_worker(scripted.env, true).output, "✓ TUN mode is on\n");
  CommandOutput refused = tun_toggle_worker(scripted.env, false);
  EXPECT_EQ(refused.status, 126);
  auto calls = scripted.elevation->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"/rt/tun.sh", "on"}));
  EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"/rt/tun.sh", "off"}));
  // TUN toggling goes only through elevation; the plain runner sees no call.
  EXPECT_TRUE(scripted.runs().empty());
  expect_alert([] { return tun_toggled_alert({"✓ TUN mode is on\n", 0}); }, std::nullopt, "on");
  expect_alert([&] { return tun_toggled_alert(refused); },
               std::pair{Texts{"TUN 操作结果", "TUN Mode"},
                         Texts{"Request dismissed\n", "Request dismissed\n"}},
               "refused");

  // Without a way to administrator rights the run fails like a refused prompt.
  scripted.env.elevation.reset();
  // English is set because the failure text is checked against its English prefix.
  UseLanguage english(Lang::en);
  CommandOutput none = run_tun_script(scripted.env, "start");
  // Without elevation the status is -1, unlike the 126 of a dismissed prompt.
  EXPECT_EQ(none.status, -1);
  EXPECT_TRUE(none.output.starts_with("Could not run: ")) << none.output;
}

// Refresh takes no URL, a test passes the URL after "test", and an update passes it after "sub".
// Every run is expected to get a 180-second limit.
TEST(SubscriptionWorkers, ScriptWordsLimitsAndTitles) {
  ScriptedEnv scripted;
  scripted.answer("mihomoctl.sh sub https://example.com/s?a=1", {"✗ fetch failed\n", 1});
  (void)update_subscription_worker(scripted.env);
  SubscriptionUrlResult tested =
      subscription_url_worker(scripted.env, "https://example.com/s?a=1", true);
  SubscriptionUrlResult updated =
      subscription_url_worker(scripted.env, "https://example.com/s?a=1", false);
  SubscriptionUrlResult fine = subscription_url_worker(scripted.env, "http://x/y", false);
  EXPECT_EQ(scripted.run_keys(),
            (std::vector<std::string>{
                "mihomoctl.sh refresh", "mihomoctl.sh test https://example.com/s?a=1",
                "mihomoctl.sh sub https://example.com/s?a=1", "mihomoctl.sh sub http://x/y"}));
  for (const auto& run : scripted.runs()) EXPECT_EQ(run.timeout, 180u);

  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    bool en = lang == Lang::en;
    // A test is reported as a test whatever its status.
    SubscriptionUrlResult failed_test{true, {"✗ bad\n", 1}};
    EXPECT_EQ(subscription_url_alert(failed_test),
              (AlertMessage{en ? "Subscription Test" : "订阅测试结果", "✗ bad\n"}));
    EXPECT_EQ(subscription_url_alert(tested).title, en ? "Subscription Test" : "订阅测试结果");
    // A failed update gets the failure title, with the raw script output as its text.
    EXPECT_EQ(
        subscription_url_alert(updated),
        (AlertMessage{en ? "Subscription Update Failed" : "订阅更新失败", "✗ fetch failed\n"}));
    EXPECT_EQ(subscription_url_alert(fine).title, en ? "Subscription Updated" : "订阅更新成功");
    // A refresh keeps one title whether it fails or succeeds.
    EXPECT_EQ(subscription_result_alert({"✗ x\n", 1}),
              (AlertMessage{en ? "Update Subscription" : "更新订阅", "✗ x\n"}));
    EXPECT_EQ(subscription_result_alert(kOk).title, en ? "Update Subscription" : "更新订阅");
  }
}

// Each word is wrapped in single quotes, and an inner quote becomes '\'' (close, escaped quote,
// reopen). This keeps $(...), backticks and double quotes literal, and the empty word becomes ''.
TEST(TerminalCommand, QuotesForTheShell) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf ~) `x` \"y\"", "'$(rm -rf ~) `x` \"y\"'"},
      {"", "''"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(shell_quote(word), quoted) << word;
}

// The command line as the terminal's bash runs it: in a folder whose name
// the shell must not read, with the four variables exported.
TEST(TerminalCommand, RunsInTheRuntimeFolderWithTheProxySet) {
  qorvane::testing::TempDir root("terminal");
  // The folder name holds a quote, spaces and a command substitution, which survive only if the
  // line quotes the path.
  std::string dir = root.mkdir("it's $(echo no) here");
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    qorvane::testing::RunOptions options;
    // The child starts with a stale http_proxy that the line must override, and an unrelated
    // variable that must pass through.
    options.env = {{"http_proxy", "http://elsewhere:1"}, {"PROXYISH", "kept"}};
    qorvane::testing::ProgramResult result = qorvane::testing::run_program(
        "/bin/bash", {"-c", terminal_command_line(dir) + " && echo \"[$PWD]\""}, options);
    ASSERT_TRUE(result.ok()) << result.describe();
    // The line must print a localized heading first, before the variables.
    std::string heading =
        lang == Lang::en ? "Proxy environment variables set:\n" : "已配置代理环境变量:\n";
    EXPECT_TRUE(result.out.starts_with(heading)) << result.out;
    // Each expected line starts with a newline, so a match is a whole line. Without it,
    // "http_proxy=" would also match inside "https_proxy=".
    for (const char* line :
         {"\nhttps_proxy=http://127.0.0.1:7890\n", "\nhttp_proxy=http://127.0.0.1:7890\n",
          "\nall_proxy=socks5://127.0.0.1:7890\n",
          "\nno_proxy=localhost,127.0.0.1,::1,*.local,192.168.0.0/16,10.0.0.0/8\n",
          "\nPROXYISH=kept\n"})
      EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
    EXPECT_TRUE(result.out.ends_with("[" + dir + "]\n")) << result.out;
  }
  // A folder that is gone stops the line at its first step.
  qorvane::testing::ProgramResult missing = qorvane::testing::run_program(
      "/bin/bash", {"-c", terminal_command_line(root.file("gone")) + " && echo reached"});
  // Both the non-zero status and the missing marker are checked, so a line that continued past the
  // failed step cannot pass.
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.out.find("reached"), std::string::npos);
}

// The second launch fails in the fake, yet both command lines are recorded and the runner sees no
// call.
TEST(TerminalCommand, WorkerStartsTheTerminalAndReportsNothing) {
  ScriptedEnv scripted;
  open_terminal_worker(scripted.env, terminal_command_line("/rt"));
  scripted.terminal->succeeds = false;
  open_terminal_worker(scripted.env, terminal_command_line("/rt"));
  auto lines = scripted.terminal->commandLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], terminal_command_line("/rt"));
  EXPECT_TRUE(scripted.runs().empty());
}

// The worker passes the requested value to set_login and keeps it in the result's enable field,
// whatever state comes back.
TEST(LaunchAtLoginWorker, AlertsFollowTheValueAskedFor) {
  ScriptedEnv scripted;
  std::vector<bool> asked;
  // Always unavailable, so the enable fields can only come from the request.
  scripted.env.set_login = [&](bool enable) -> Result<appcore::LoginState, std::string> {
    asked.push_back(enable);
    return appcore::LoginState::unavailable;
  };
  LoginResult on = launch_at_login_worker(scripted.env, true);
  LoginResult off = launch_at_login_worker(scripted.env, false);
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  EXPECT_TRUE(on.enable);
  EXPECT_FALSE(off.enable);

  // From the cases: a failure shows its message; requires_approval asks for approval and shows no
  // alert; otherwise the alert follows enable rather than the returned state, as the "enabled"
  // case built from unavailable shows.
  const struct {
    const char* what;
    LoginResult result;
    bool approval;
    std::optional<std::pair<Texts, Texts>> alert;
  } cases[] = {
      {"failed",
       {fail(std::string("disk full")), true},
       false,
       std::pair{Texts{"自启设置失败", "Launch at login failed"}, Texts{"disk full", "disk full"}}},
      {"needs approval", {appcore::LoginState::requires_approval, true}, true, std::nullopt},
      {"enabled (whatever state came back)", on, false,
       std::pair{Texts{"已开启开机自启", "Launch at login enabled"},
                 Texts{"Qorvane 会在你登录后自动启动。",
                       "Qorvane will start automatically when you log in."}}},
      {"disabled",
       {appcore::LoginState::enabled, false},
       false,
       std::pair{Texts{"已关闭开机自启", "Launch at login disabled"},
                 Texts{"Qorvane 不再随登录自动启动，当前应用继续运行。",
                       "Qorvane will no longer start at login; the running app keeps running."}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(login_set_alert(c.result).approval, c.approval) << c.what;
    // Captures c by reference, which stays valid because expect_alert calls the lambda within this
    // iteration.
    expect_alert([&] { return login_set_alert(c.result).alert; }, c.alert, c.what);
  }
}

}  // namespace
}  // namespace qorvane::app
