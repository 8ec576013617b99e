/*
 * Runs the service scripts in env.dir through /bin/bash with time limits and turns their results
 * into alert texts. Ordinary runs go through env.run, while TUN runs go through env.elevation with
 * kTunLimit seconds. The workers return plain records, and each *_alert function reads only its
 * record, picking the Chinese or English text at the moment it is called.
 */
#include "app/service_workers.h"

#include <chrono>

#include "app/language.h"
#include "desktop/Elevation.h"
#include "desktop/SystemProxyProbe.h"
#include "desktop/TerminalLauncher.h"
#include "runtime/files.h"

namespace qorvane::app {

namespace {

std::string L(std::string_view zh, std::string_view en) {
  return pick_app_text(zh, en);
}

std::string script(const WorkerEnv& env, const char* name) {
  return env.dir + "/" + name;
}

CommandOutput run_script(const WorkerEnv& env, const char* name, std::vector<std::string> words,
                         unsigned limit) {
  // The script path becomes bash's first argument, ahead of the given words: {"on"} becomes {dir +
  // "/" + kProxyScript, "on"}.
  words.insert(words.begin(), script(env, name));
  return env.run("/bin/bash", words, limit);
}

}  // namespace

ProxyToggleResult proxy_toggle_worker(const WorkerEnv& env, bool running) {
  ProxyToggleResult result;
  result.proxyctl = script(env, runtime::kProxyScript);
  // The system proxy is turned off first and its result is ignored, so a failure there never keeps
  // the core from being stopped.
  if (running) {
    (void)run_script(env, runtime::kProxyScript, {"off"}, kScriptLimit);
    CommandOutput stopped = run_script(env, runtime::kServiceScript, {"stop"}, kScriptLimit);
    // A core started as administrator (TUN mode) is stopped as administrator.
    if (stopped.status != 0) stopped = run_tun_script(env, "stop");
    // Only the last attempt is reported. When the service stop fails, stopped is replaced by the
    // TUN stop, and its status and output decide the result.
    if (stopped.status != 0) {
      result.outcome = ProxyToggle::disable_failed;
      result.output = std::move(stopped.output);
    }
    return result;
  }
  // env.tun_enabled() picks the administrator start path. A failed start returns before the system
  // proxy is touched.
  CommandOutput started = env.tun_enabled()
                              ? run_tun_script(env, "start")
                              : run_script(env, runtime::kServiceScript, {"start"}, kScriptLimit);
  if (started.status != 0) {
    result.outcome = ProxyToggle::enable_failed;
    result.output = std::move(started.output);
    return result;
  }
  CommandOutput proxy = run_script(env, runtime::kProxyScript, {"on"}, kScriptLimit);
  // Nothing is stopped here, so the core keeps running. system_proxy_failed lets the alert say so
  // and show the proxy script path for a manual run.
  if (proxy.status != 0) {
    result.outcome = ProxyToggle::system_proxy_failed;
    result.output = std::move(proxy.output);
  }
  return result;
}

CommandOutput system_proxy_worker(const WorkerEnv& env, bool on_now) {
  // on_now is the current state, so the word sent is its opposite: true sends "off".
  return run_script(env, runtime::kProxyScript, {on_now ? "off" : "on"}, kScriptLimit);
}

CommandOutput tun_toggle_worker(const WorkerEnv& env, bool enable) {
  return run_tun_script(env, enable ? "on" : "off");
}

CommandOutput run_tun_script(const WorkerEnv& env, const std::string& word) {
  // Without elevation no process runs. The -1 status makes the callers and tun_toggled_alert treat
  // it as a failed run.
  if (!env.elevation)
    return {L("无法执行: 无法获得管理员权限", "Could not run: no administrator rights"), -1};
  return env.elevation->runAsAdministrator("/bin/bash", {script(env, runtime::kTunScript), word},
                                           std::chrono::seconds(kTunLimit));
}

bool system_proxy_enabled(const WorkerEnv& env) {
  return env.system_proxy && env.system_proxy->webProxyEnabled();
}

CommandOutput update_subscription_worker(const WorkerEnv& env) {
  return run_script(env, runtime::kServiceScript, {"refresh"}, kSubscriptionLimit);
}

SubscriptionUrlResult subscription_url_worker(const WorkerEnv& env, const std::string& url,
                                              bool test_only) {
  // test_only picks "test" over "sub" and is carried back in the result so the alert can choose
  // its title.
  return {test_only, run_script(env, runtime::kServiceScript, {test_only ? "test" : "sub", url},
                                kSubscriptionLimit)};
}

std::string shell_quote(const std::string& word) {
  // Inside single quotes the shell reads every character literally except the quote itself. Each
  // quote therefore closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string terminal_command_line(const std::string& dir) {
  // The folder and the heading go through shell_quote, since they may hold spaces or quotes.
  // no_proxy is single-quoted so the shell does not expand its *.
  return "cd " + shell_quote(dir) +
         " && export https_proxy=http://127.0.0.1:7890 http_proxy=http://127.0.0.1:7890"
         " all_proxy=socks5://127.0.0.1:7890"
         " no_proxy='localhost,127.0.0.1,::1,*.local,192.168.0.0/16,10.0.0.0/8'"
         " && echo " +
         shell_quote(L("已配置代理环境变量:", "Proxy environment variables set:")) +
         " && env | grep -i proxy";
}

void open_terminal_worker(const WorkerEnv& env, const std::string& command_line) {
  // Nothing is reported, not even a terminal that could not start.
  if (env.terminal) (void)env.terminal->launch(command_line);
}

LoginResult launch_at_login_worker(const WorkerEnv& env, bool enable) {
  return {env.set_login(enable), enable};
}

std::optional<AlertMessage> proxy_toggled_alert(const ProxyToggleResult& result) {
  switch (result.outcome) {
    case ProxyToggle::done:
      return std::nullopt;
    case ProxyToggle::disable_failed:
      return AlertMessage{L("无法关闭代理", "Could not disable the proxy"), result.output};
    case ProxyToggle::enable_failed:
      return AlertMessage{L("无法启用代理", "Could not enable the proxy"), result.output};
    case ProxyToggle::system_proxy_failed:
      return AlertMessage{
          L("系统代理设置失败", "Could not set system proxy"),
          L("代理内核已启动，但系统代理未能开启，浏览器仍会直连。\n\n可尝试手动执行：",
            "The proxy core started, but the system proxy could not be enabled, so browsers "
            "still connect directly.\n\nTry running manually:") +
              "\n  " + result.proxyctl + " on\n\n" + result.output};
  }
  return std::nullopt;
}

std::optional<AlertMessage> system_proxy_set_alert(const CommandOutput& output) {
  if (output.status == 0) return std::nullopt;
  return AlertMessage{L("系统代理操作结果", "System Proxy"), output.output};
}

std::optional<AlertMessage> tun_toggled_alert(const CommandOutput& output) {
  if (output.status == 0) return std::nullopt;
  return AlertMessage{L("TUN 操作结果", "TUN Mode"), output.output};
}

AlertMessage subscription_result_alert(const CommandOutput& output) {
  return {L("更新订阅", "Update Subscription"), output.output};
}

AlertMessage subscription_url_alert(const SubscriptionUrlResult& result) {
  // A test always gets the test title, whatever its status. Otherwise the status alone picks the
  // failed title or the updated title.
  std::string title = result.test_only            ? L("订阅测试结果", "Subscription Test")
                      : result.output.status != 0 ? L("订阅更新失败", "Subscription Update Failed")
                                                  : L("订阅更新成功", "Subscription Updated");
  return {std::move(title), result.output.output};
}

LoginAlert login_set_alert(const LoginResult& result) {
  if (!result.result.ok())
    return {AlertMessage{L("自启设置失败", "Launch at login failed"), result.result.error()}};
  // requires_approval asks for the approval alert and leaves alert empty.
  if (*result.result == appcore::LoginState::requires_approval) return {std::nullopt, true};
  // The texts follow the value asked for, not the state reached.
  if (result.enable)
    return {AlertMessage{
        L("已开启开机自启", "Launch at login enabled"),
        L("Qorvane 会在你登录后自动启动。", "Qorvane will start automatically when you log in.")}};
  return {AlertMessage{L("已关闭开机自启", "Launch at login disabled"),
                       L("Qorvane 不再随登录自动启动，当前应用继续运行。",
                         "Qorvane will no longer start at login; the running app keeps running.")}};
}

}  // namespace qorvane::app
