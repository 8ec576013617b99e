/*
 * Builds the desktop alerts that the menu actions show, with each text chosen between Chinese and
 * English by the current language when the alert is made. The button order here is what the index
 * constants in the header name.
 */
#include "app/action_dialogs.h"

#include "app/language.h"
#include "app/status_workers.h"

namespace qorvane::app {

namespace {

std::string L(std::string_view zh, std::string_view en) {
  return pick_app_text(zh, en);
}

}  // namespace

desktop::Alert tun_alert() {
  desktop::Alert alert;
  alert.message = L("开启 TUN 全局接管需要管理员权限", "TUN mode needs administrator rights");
  alert.informative = L("开启后所有 App 的流量都会被接管。系统会弹出密码框。",
                        "All app traffic will go through the proxy. The system will ask for your "
                        "password.");
  alert.buttons = {L("继续", "Continue"), L("取消", "Cancel")};
  // Index 1 is Cancel, so dismissing the alert reports the same button as pressing Cancel, never
  // kTunContinue.
  alert.cancelButton = 1;
  // Asked in place, without bringing the application forward first.
  alert.activate = false;
  // A question about administrator rights: the warning icon.
  alert.style = desktop::AlertStyle::warning;
  return alert;
}

desktop::Alert login_approval_alert() {
  desktop::Alert alert;
  alert.message = L("开机自启需要系统允许", "Launch at login needs approval");
  alert.informative =
      L("系统已登记 Qorvane，但尚未允许它随登录启动。请在桌面的「自动启动」设置中允许 Qorvane。",
        "The desktop registered Qorvane but hasn't allowed it to start at login. Allow Qorvane in "
        "the desktop's autostart settings.");
  alert.buttons = {L("打开系统设置", "Open System Settings"), L("稍后", "Later"),
                   L("取消自启", "Turn Off")};
  // Later is the cancel button; only Open System Settings (0) and Turn Off (2) have constants.
  alert.cancelButton = 1;
  alert.activate = true;
  return alert;
}

desktop::Alert about_alert(const std::string& informative, bool has_updates) {
  desktop::Alert alert;
  alert.message = L("关于 Qorvane", "About Qorvane");
  alert.informative = informative;
  alert.buttons = {L("好", "OK"), about_second_button(has_updates)};
  // OK doubles as the cancel response, which leaves index 1 for the upgrade center button.
  alert.cancelButton = 0;
  alert.activate = true;
  return alert;
}

}  // namespace qorvane::app
