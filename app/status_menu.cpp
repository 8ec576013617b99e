/*
 * Builds and refreshes the status menu model held in AppState and drives the status item's icon,
 * title, badge and tool tip. build_menu makes the fixed menu, keeps the items changed later in
 * state.menu_items and ends by calling rebuild_node_menu, which reads menu_items and so needs a
 * build_menu first. rebuild_node_menu refills the node submenu from probe rows, or from
 * state.poll_names, and saves the listed names to state.node_names, so tag first_node + i maps
 * back to names[i]. Other helpers format traffic rates, keep the speed-monitor flag in user
 * defaults and show one-button alerts.
 */
#include "app/status_menu.h"

#include <QIcon>
#include <QSettings>
#include <QTimer>
#include <charconv>
#include <unordered_map>

#include "QorvaneUI/QorvaneUI.h"
#include "app/delegate.h"
#include "app/language.h"
#include "app/menu_view.h"
#include "app/system.h"
#include "appcore/bundle.h"
#include "appqt/user_defaults.h"
#include "base/text.h"
#include "base/unicode.h"
#include "desktop/AlertPresenter.h"
#include "desktop/StatusSurface.h"

namespace qorvane::app {

namespace {

// The user-defaults key of the speed-monitor flag. When the key is absent, the flag reads as off.
constexpr char kSpeedMonitorKey[] = "QorvaneSpeedMonitor";
// Alerts keep only the last this many code points of their informative text.
constexpr size_t kAlertTextLimit = 2500;

std::string L(std::string_view zh, std::string_view en) {
  return pick_app_text(zh, en);
}

std::string pick_filled(std::string_view zh, std::string_view en, const std::string& value) {
  return format_text(L(zh, en), {value});
}

// Fixed notation with the given decimals, whatever the C library's locale.
std::string fixed(double value, int decimals) {
  char buffer[64];
  // to_chars ignores the locale, so the decimal point is always '.'. An error, such as output too
  // long for the buffer, yields "0".
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

}  // namespace

AppState::AppState() = default;
AppState::~AppState() = default;

// The controller is shared with the caller. menu and node_menu start empty and are filled by
// build_menu.
std::shared_ptr<AppState> new_app_state(std::shared_ptr<QorvaneController> controller) {
  auto state = std::make_shared<AppState>();
  state->controller = std::move(controller);
  state->menu = std::make_shared<Menu>();
  state->node_menu = std::make_shared<Menu>();
  return state;
}

void build_menu(AppState& state) {
  bool english = current_language();
  ProbesState probes = probes_state();

  MenuItems items;
  items.status_line = info_item(L("Qorvane：检测中…", "Qorvane: checking…"));
  items.proxy_item = action_item(L("启用代理", "Enable Proxy"), tag::proxy, "t");
  // This item has tag 0 and no key, so it only opens node_menu. The same Menu object is refilled
  // later by rebuild_node_menu, and the item keeps pointing at it.
  items.select_node_item = std::make_shared<MenuItem>(L("选择节点", "Select Node"), 0, "", true);
  items.select_node_item->setSubmenu(state.node_menu);
  items.nodes_header = info_item(L("订阅节点", "Subscription Nodes"));
  items.test_all_item = action_item(L("立即检测全部节点", "Test All Nodes Now"), tag::test_all);
  items.probe_summary_item =
      info_item(probe_summary_title(probes.interval_minutes, probes.checking));
  items.chain_item = action_item(L("链式代理…", "Chain Proxy…"), tag::chain);
  items.upgrade_item = action_item(L("升级中心…", "Upgrade Center…"), tag::upgrade_center);
  items.system_proxy_item = action_item(L("系统代理", "System Proxy"), tag::system_proxy, "s");
  items.tun_item = action_item(L("TUN 全局接管", "TUN Mode (All Traffic)"), tag::tun);
  items.login_item = action_item(L("开机自启（Qorvane）", "Launch at Login (Qorvane)"), tag::login);
  items.speed_item = action_item(L("菜单栏显示网速", "Show Speed in Menu Bar"), tag::speed);
  items.speed_item->setState(speed_monitor_enabled() ? ItemState::on : ItemState::off);
  items.exit_ip_item = info_item(L("出口 IP：—", "Exit IP: —"));

  // The language pair works as radio items: english turns exactly one of the two on.
  MenuItemPtr chinese = action_item("中文", tag::chinese);
  chinese->setState(english ? ItemState::off : ItemState::on);
  MenuItemPtr englishItem = action_item("English", tag::english);
  englishItem->setState(english ? ItemState::on : ItemState::off);

  // Each call makes a new separator, since an item belongs to one menu at a time.
  auto separator = [] { return MenuItem::separator(); };
  state.menu->setItems({
      items.status_line,
      separator(),
      items.proxy_item,
      items.select_node_item,
      separator(),
      submenu_item(
          L("节点与订阅", "Nodes & Subscription"),
          {action_item(L("节点管理…", "Node Management…"), tag::node_manager, "e"), separator(),
           action_item(L("修改订阅地址…", "Edit Subscription URL…"), tag::edit_subscription, "u"),
           action_item(L("更新订阅并重启", "Update Subscription & Restart"),
                       tag::update_subscription, "r")}),
      submenu_item(
          L("设置", "Settings"),
          {items.system_proxy_item,
           action_item(L("分流设置…", "Routing Rules…"), tag::routing, ","), items.chain_item,
           separator(), items.tun_item, items.login_item, items.speed_item, separator(),
           submenu_item("Languages", {chinese, englishItem})}),
      submenu_item(
          L("工具", "Tools"),
          {action_item(L("节点测速…", "Node Speed Test…"), tag::node_speed, "d"), separator(),
           items.exit_ip_item, action_item(L("验证出口 IP…", "Verify Exit IP…"), tag::verify, "v"),
           separator(),
           action_item(L("打开终端（已配代理）", "Open Terminal (Proxy Set)"), tag::terminal),
           action_item(L("查看日志", "View Log"), tag::log, "l"),
           action_item(L("打开配置目录", "Open Config Folder"), tag::config_folder), separator(),
           items.upgrade_item}),
      separator(),
      action_item(L("关于 Qorvane…", "About Qorvane…"), tag::about),
      action_item(L("退出 Qorvane", "Quit Qorvane"), tag::quit, "q"),
  });
  state.menu_items = std::move(items);
  rebuild_node_menu(state);
}

MenuSymbol indicator_symbol(const std::string& indicator, const std::string& description) {
  struct Look {
    const char* indicator;
    const char* symbol;
    SymbolColour colour;
  };
  static constexpr Look kLooks[] = {
      {"good", "checkmark.circle.fill", SymbolColour::system_green},
      {"slow", "clock.fill", SymbolColour::system_yellow},
      {"failed", "xmark.circle.fill", SymbolColour::system_red},
      {"testing", "arrow.triangle.2.circlepath.circle.fill", SymbolColour::system_blue},
  };
  // Any indicator other than the four listed, "unknown" included, gets the question mark in the
  // secondary label colour. Every palette starts with white, followed by the indicator's colour.
  for (const Look& look : kLooks)
    if (indicator == look.indicator)
      return {look.symbol, description, {SymbolColour::white, look.colour}};
  return {"questionmark.circle.fill",
          description,
          {SymbolColour::white, SymbolColour::secondary_label}};
}

void rebuild_node_menu(AppState& state) {
  const MenuItems& items = *state.menu_items;
  ProbesState probes = probes_state();

  std::vector<std::string> names;
  // The chain exit row is never listed as a node.
  for (const ProbeRow& row : probes.rows)
    if (row.name != kChainExit) names.push_back(row.name);
  // Names come from the probe rows when any row names a node. Otherwise they come from
  // state.poll_names, with no row to supply a delay or an indicator.
  bool fromRows = !names.empty();
  // The first row of each name.
  std::unordered_map<std::string, const ProbeRow*> rowOf;
  if (fromRows) {
    // When a name repeats, try_emplace keeps its first row. names still holds the repeat, so that
    // node is listed twice.
    for (const ProbeRow& row : probes.rows) rowOf.try_emplace(row.name, &row);
  } else {
    names = state.poll_names;
  }
  std::string count = std::to_string(names.size());
  items.nodes_header->setTitle(pick_filled("订阅节点（{} 个）", "Subscription nodes ({})", count));
  items.select_node_item->setTitle(pick_filled("选择节点（{}）", "Select Node ({})", count));

  std::vector<MenuItemPtr> entries{items.nodes_header, MenuItem::separator()};
  // The automatic entry is on and shows its target only when an auto node is known and neither it
  // nor the current node is the chain exit. For example, auto node "HK-1" gives "Auto (fastest) →
  // HK-1".
  bool autoShown = state.auto_node && *state.auto_node != kChainExit &&
                   state.current_node.value_or("") != kChainExit;
  MenuItemPtr automatic = action_item(
      L("自动选择（最快）", "Auto (fastest)") + (autoShown ? " → " + *state.auto_node : ""),
      tag::auto_select);
  automatic->setState(autoShown ? ItemState::on : ItemState::off);
  entries.push_back(automatic);

  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    auto found = rowOf.find(name);
    const ProbeRow* row = found == rowOf.end() ? nullptr : found->second;
    std::string title = name;
    // A row with a delay of 83 gives "name  ·  83 ms". A name without a row, or a row without a
    // delay, shows the bare name.
    if (row != nullptr && row->delay) title += "  ·  " + std::to_string(*row->delay) + " ms";
    // The tag is first_node plus the position in names, the list saved to state.node_names below,
    // so the action handler can find the name by index.
    MenuItemPtr item = action_item(std::move(title), tag::first_node + static_cast<int>(i));
    std::string indicator = row ? row->indicator : "unknown";
    std::string indicatorText = row ? row->indicator_title : L("未检测", "Not tested");
    item->setSymbol(indicator_symbol(indicator, indicatorText));
    item->setToolTip(indicatorText + L(" · 下载：", " · Download: ") +
                     (row ? row->speed : L("未测速", "Not measured")));
    // An empty current_node equals no name, so no node is ticked.
    item->setState(state.current_node == name ? ItemState::on : ItemState::off);
    entries.push_back(std::move(item));
  }
  state.node_names = std::move(names);
  entries.push_back(MenuItem::separator());
  entries.push_back(items.test_all_item);
  entries.push_back(items.probe_summary_item);
  state.node_menu->setItems(std::move(entries));
}

void select_node(AppState& state, const std::string& name) {
  // While the core is stopped, choosing a node only opens the speed view for it, and with the
  // chain enabled only the chain view opens. Neither path sets busy.
  if (!core_running()) {
    // A name with a NUL cannot cross as a C string.
    qor_show_node_speed(name.find('\0') == std::string::npos ? name.c_str() : nullptr);
    return;
  }
  if (probes_state().chain_enabled) {
    qor_show_chain();
    return;
  }
  state.busy = true;
  if (const auto& start = state.controller->services().workers.select_node) start(name);
}

void set_status_icon(AppState& state, bool on) {
  Drawn wanted = on ? Drawn::on : Drawn::off;
  // The glyph is drawn, and the icon set, only when the wanted state differs from icon_state.
  if (state.icon_state == wanted) return;
  state.icon_state = wanted;
  qor_image* glyph = qor_cat_glyph(18.0, on);
  if (glyph == nullptr) return;
  // A tray icon has no accessible text of its own; the glyph is its whole face.
  if (state.status_item) state.status_item->setIcon(*qor_image_icon(glyph));
  qor_image_release(glyph);
}

void set_button_title(AppState& state, const std::string& title) {
  if (state.status_item) state.status_item->setTitle(title);
}

std::string format_rate(double rate) {
  // The rate is divided by 1024. Below 1000 it shows whole K; otherwise it shows M, with one
  // decimal below 102400 K and none above. So 512000 gives "500K", 2097152 gives "2.0M" and
  // 157286400 gives "150M".
  double k = rate / 1024;
  std::string text;
  if (k < 1000) {
    text = fixed(k, 0) + "K";
  } else {
    double m = k / 1024;
    text = fixed(m, k < 102400 ? 1 : 0) + "M";
  }
  // Padding to five characters keeps the title's width steady: "2.0M" becomes "2.0M ".
  if (text.size() < 5) text.append(5 - text.size(), ' ');
  return text;
}

std::string speed_title(double down, double up) {
  return " ↓" + format_rate(down) + "↑" + format_rate(up);
}

std::string probe_summary_title(int64_t minutes, bool checking) {
  if (checking) return L("节点检测中…", "Testing nodes…");
  return pick_filled("节点自动检测：每 {} 分钟", "Auto test: every {} min",
                     std::to_string(minutes));
}

bool speed_monitor_enabled() {
  return appqt::user_defaults()->value(kSpeedMonitorKey, false).toBool();
}

void set_speed_monitor_enabled(bool enabled) {
  appqt::user_defaults()->setValue(kSpeedMonitorKey, enabled);
}

void set_speed_timer(AppState& state, bool running) {
  if (running && speed_monitor_enabled()) {
    // An existing timer is kept, so a repeated call neither restarts the sampling nor resets
    // speed_text.
    if (state.speed_timer) return;
    state.speed_text = speed_title(0, 0);
    state.speed_timer = std::make_unique<QTimer>();
    state.speed_timer->setInterval(state.controller->services().timings.speed_sample);
    // The timeout looks up app_state() rather than capturing state, and does nothing once that
    // state is gone.
    QObject::connect(state.speed_timer.get(), &QTimer::timeout, [] {
      std::shared_ptr<AppState> shared = app_state();
      if (!shared) return;
      if (const auto& start = shared->controller->services().workers.traffic_sample) start();
    });
    state.speed_timer->start();
    return;
  }
  state.speed_timer.reset();
  // The next sample starts a new measurement; the totals stay.
  state.last_sample.taken_at.reset();
  state.speed_text.reset();
}

void update_upgrade_badge(AppState& state) {
  bool available = upgrades_state().has_updates;
  Drawn wanted = available ? Drawn::on : Drawn::off;
  if (state.badge_state == wanted) return;
  state.badge_state = wanted;
  // The badge needs both a badge view and a status item. The menu item's title and symbol follow
  // the new state either way.
  if (state.badge_view && state.status_item) state.status_item->setBadge(available);
  const MenuItems& items = *state.menu_items;
  items.upgrade_item->setTitle(
      available ? L("升级中心 · 有可用更新…", "Upgrade Center · Update Available…")
                : L("升级中心…", "Upgrade Center…"));
  items.upgrade_item->setSymbol(
      available
          ? std::optional<MenuSymbol>(MenuSymbol{
                "circle.fill", L("有可用更新", "Update available"), {SymbolColour::system_red}})
          : std::nullopt);
  if (state.status_item)
    state.status_item->setToolTip(available
                                      ? L("Qorvane · 有可用更新，打开升级中心",
                                          "Qorvane · Update available — open the Upgrade Center")
                                      : "Qorvane");
}

void show_alert(desktop::AlertPresenter& alerts, const std::string& message,
                const std::string& text) {
  desktop::Alert alert;
  alert.message = message;
  // last_code_points keeps the tail of the text, so a long script output shows its end.
  alert.informative = std::string(last_code_points(text, kAlertTextLimit));
  alert.buttons = {L("好", "OK")};
  alert.cancelButton = 0;
  alert.activate = true;
  alerts.run(alert);
}

void show_alert(AppState& state, const std::string& message, const std::string& text) {
  show_alert(*state.controller->services().alerts, message, text);
}

std::optional<std::string> info_string(const std::string& key) {
  return appcore::info_string(appcore::main_bundle(), key);
}

}  // namespace qorvane::app
