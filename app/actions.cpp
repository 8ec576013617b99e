/*
 * Maps the status menu's tags to what they do and keeps the menu in step with the core.
 * handle_action sends node tags to select_node and every other known tag through a fixed table.
 * refresh redraws titles, icons and check states and then starts a status poll, unless an action
 * holds the busy flag. The Edit Subscription URL dialog checks its input here before handing it to
 * the subscription worker. switch_language stores the choice and rebuilds the windows, the menu
 * and the badge.
 */
#include "app/actions.h"

#include <QSettings>
#include <unordered_map>

#include "QorvaneUI/QorvaneUI.h"
#include "app/action_handlers.h"
#include "app/bridge.h"
#include "app/delegate.h"
#include "app/language.h"
#include "app/status_menu.h"
#include "app/system.h"
#include "appcore/language.h"
#include "appqt/user_defaults.h"
#include "base/file_io.h"
#include "base/unicode.h"
#include "desktop/AlertPresenter.h"
#include "desktop/SystemProxyProbe.h"
#include "runtime/files.h"

namespace qorvane::app {

namespace {

// Any example host; the path is the pattern subscription services use.
constexpr char kSubscriptionPlaceholder[] = "https://example.com/subs/xxxxxxxx";

std::string L(std::string_view zh, std::string_view en) {
  return pick_app_text(zh, en);
}

// The one C string form of a name: null when it holds a NUL.
const char* c_name(const std::optional<std::string>& name) {
  // A name with an embedded NUL would reach the C side cut short, so it is passed as null, like a
  // missing name; the returned pointer points into name and is valid only while name lives.
  if (!name || name->find('\0') != std::string::npos) return nullptr;
  return name->c_str();
}

void toggle_speed_monitor(AppState& state) {
  set_speed_monitor_enabled(!speed_monitor_enabled());
  state.menu_items->speed_item->setState(speed_monitor_enabled() ? ItemState::on : ItemState::off);
  bool running = core_running();
  // The timer runs only while the core does, and the title changes only when no action owns the
  // button.
  set_speed_timer(state, running);
  if (running && !state.busy) apply_speed_title(state);
}

// The Quit item: the same clean-up as any other termination, before it.
void quit(AppState& state) {
  const AppServices& services = state.controller->services();
  qor_probes_stop();
  // Probes stop first; then, only when a web proxy is on, the proxy script runs with "off" within
  // kScriptLimit, all before terminate.
  if (services.system_proxy->webProxyEnabled())
    services.run("/bin/bash", {config_dir() + "/" + runtime::kProxyScript, "off"}, kScriptLimit);
  services.terminate();
}

using Action = void (*)(AppState&);

// The actions of the fixed tags; the node items are 10000 + i.
const std::unordered_map<int, Action>& actions() {
  // Built once, on the first call; a function-local static is initialised only once even with
  // concurrent callers.
  static const std::unordered_map<int, Action> table{
      {tag::proxy, toggle_proxy},
      {tag::node_manager, [](AppState& state) { open_node_manager(state, std::nullopt); }},
      {tag::edit_subscription, edit_subscription_url},
      {tag::update_subscription, update_subscription},
      {tag::system_proxy, toggle_system_proxy},
      {tag::routing, open_routing_rules},
      {tag::chain, [](AppState&) { qor_show_chain(); }},
      {tag::tun, toggle_tun},
      {tag::login, toggle_launch_at_login},
      {tag::speed, toggle_speed_monitor},
      {tag::node_speed, [](AppState&) { qor_show_node_speed(nullptr); }},
      {tag::verify, verify_exit_ip},
      {tag::terminal, open_terminal},
      {tag::log, view_log},
      {tag::config_folder, open_config_folder},
      {tag::upgrade_center, [](AppState&) { qor_show_upgrade_center(); }},
      {tag::about, about},
      {tag::quit, quit},
      {tag::test_all, [](AppState&) { qor_probes_detect(); }},
      {tag::auto_select, auto_select},
      {tag::chinese, [](AppState& state) { switch_language(state, false); }},
      {tag::english, [](AppState& state) { switch_language(state, true); }},
  };
  return table;
}

}  // namespace

void handle_action(AppState& state, int tag) {
  // Node tags are offsets from tag::first_node, so first_node + 2 selects state.node_names[2].
  if (tag >= tag::first_node) {
    size_t index = static_cast<size_t>(tag - tag::first_node);
    // The submenu may have been rebuilt between showing and choosing.
    if (index < state.node_names.size()) {
      // select_node receives a copy of the name, not a reference into state.node_names.
      std::string name = state.node_names[index];
      select_node(state, name);
    }
    return;
  }
  auto found = actions().find(tag);
  if (found != actions().end()) found->second(state);
}

void apply_speed_title(AppState& state) {
  if (!state.status_item) return;
  set_button_title(state, state.speed_text ? *state.speed_text : L(" 开启", " On"));
}

void set_status_line(AppState& state, bool on) {
  std::string line;
  if (on) {
    line = L("Qorvane：代理已开启", "Qorvane: proxy on");
    // The status text comes from the last status poll, and refresh clears it when the core stops.
    if (state.status_text) line += " · " + *state.status_text;
  } else {
    line = L("Qorvane：代理已关闭", "Qorvane: proxy off");
  }
  state.menu_items->status_line->setTitle(std::move(line));
}

void refresh(AppState& state) {
  const MenuItems& items = *state.menu_items;
  // Set before the busy check, so the item stays disabled while any action runs and is enabled
  // again by the refresh that finishes it.
  items.login_item->setEnabled(!state.busy);
  // An action in progress owns the status button and the menu.
  if (state.busy) return;
  bool running = core_running();
  items.proxy_item->setTitle(running ? L("关闭代理", "Disable Proxy")
                                     : L("启用代理", "Enable Proxy"));
  set_status_icon(state, running);
  set_speed_timer(state, running);
  if (running) {
    apply_speed_title(state);
    set_status_line(state, true);
  } else {
    set_button_title(state, L(" 关闭", " Off"));
    // Cleared while the core is stopped, so a later set_status_line shows no stale status text.
    state.status_text.reset();
    set_status_line(state, false);
    items.exit_ip_item->setTitle(L("出口 IP: —", "Exit IP: —"));
  }
  items.tun_item->setState(tun_enabled() ? ItemState::on : ItemState::off);
  switch (login_state()) {
    case LoginState::enabled:
      items.login_item->setState(ItemState::on);
      items.login_item->setTitle(L("开机自启（Qorvane）", "Launch at Login (Qorvane)"));
      break;
    case LoginState::requires_approval:
      items.login_item->setState(ItemState::mixed);
      items.login_item->setTitle(L("开机自启（待系统允许）", "Launch at Login (needs approval)"));
      break;
    case LoginState::disabled:
    case LoginState::unavailable:
      items.login_item->setState(ItemState::off);
      items.login_item->setTitle(L("开机自启（Qorvane）", "Launch at Login (Qorvane)"));
      break;
  }
  if (const auto& start = state.controller->services().workers.status_poll) start();
}

void probes_changed(AppState& state) {
  rebuild_node_menu(state);
  ProbesState probes = probes_state();
  const MenuItems& items = *state.menu_items;
  items.probe_summary_item->setTitle(probe_summary_title(probes.interval_minutes, probes.checking));
  items.test_all_item->setEnabled(!probes.checking && !probes.downloading);
  items.chain_item->setState(probes.chain_enabled ? ItemState::on : ItemState::off);
}

void switch_language(AppState& state, bool english) {
  // Compares the language flag directly: true means English, as the tag::english entry shows.
  if (current_language() == english) return;
  std::string_view code =
      appcore::language_code(english ? appcore::Language::en : appcore::Language::zh);
  // Written before the rebuilds that follow, which take their texts at the moment they are made.
  appqt::user_defaults()->setValue(
      appcore::kLanguageKey, QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())));
  qor_reset_windows();
  build_menu(state);
  // Each remembered state is reset just before the call that draws it: the badge before
  // update_upgrade_badge, and the icon before refresh sets it.
  state.badge_state = Drawn::unset;
  update_upgrade_badge(state);
  state.icon_state = Drawn::unset;
  probes_changed(state);
  refresh(state);
}

void open_node_manager(AppState& state, std::optional<std::string> name) {
  if (!name) {
    // The chain exit is never preselected; when neither node can be used, the window opens with a
    // null name.
    if (state.current_node && *state.current_node != kChainExit)
      name = state.current_node;
    else if (state.auto_node && *state.auto_node != kChainExit)
      name = state.auto_node;
  }
  qor_show_node_manager(c_name(name));
}

void open_routing_rules(AppState& state) {
  // A non-null result from qor_show_routing is the reason the window could not open, and it
  // becomes the alert text.
  if (std::optional<std::string> error = take_c_string(qor_show_routing()))
    show_alert(state, L("无法打开分流设置", "Could not open routing rules"), *error);
}

void edit_subscription_url(AppState& state) {
  // A missing or unreadable file gives no text, and the field then starts empty.
  std::optional<std::string> saved = read_utf8_file(join_path(config_dir(), runtime::kSubscriptionUrlFile),
                     runtime::kSmallFileReadLimit);
  desktop::Alert alert;
  alert.message = L("修改订阅地址", "Edit Subscription URL");
  alert.informative =
      L("支持 base64 编码的原始链接订阅，也支持 Clash/YAML "
        "格式。\n保存后会自动重新拉取节点并重启代理。",
        "Supports base64-encoded link subscriptions and Clash YAML.\nSaving re-fetches the nodes "
        "and restarts the proxy.");
  alert.buttons = {L("保存并更新", "Save & Update"), L("仅测试", "Test Only"), L("取消", "Cancel")};
  alert.cancelButton = 2;
  alert.field = desktop::AlertField{saved ? std::string(trim_unicode_space(*saved)) : std::string(),
                                    kSubscriptionPlaceholder, 440};
  alert.activate = true;
  desktop::AlertResponse response = state.controller->services().alerts->run(alert);
  // Index 2 is Cancel and also the cancel button, so closing the dialog changes nothing.
  if (response.button == 2) return;
  std::string url(trim_unicode_space(response.fieldText));
  if (url.empty()) {
    show_alert(state, L("订阅地址为空", "Empty subscription URL"),
               L("没有输入任何内容，未做修改。", "Nothing was entered; no changes made."));
    return;
  }
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    show_alert(state, L("格式不正确", "Invalid format"),
               L("订阅地址必须以 http:// 或 https:// 开头。",
                 "The subscription URL must start with http:// or https://."));
    return;
  }
  // Button 1 is Test Only and 0 is Save & Update; both go to the same worker, and test tells it
  // which was chosen.
  bool test = response.button == 1;
  set_button_title(state, test ? L(" 测试订阅…", " Testing…") : L(" 更新订阅…", " Updating…"));
  state.busy = true;
  if (const auto& start = state.controller->services().workers.subscription_url) start(url, test);
}

}  // namespace qorvane::app
