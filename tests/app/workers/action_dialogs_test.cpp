// The alerts the menu actions ask with, in both languages.
#include "app/action_dialogs.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QLabel>
#include <map>

#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/ui_language.h"
#include "app/status_workers.h"
#include "desktop/AlertDialog.h"
#include "support/render/renders.h"

namespace qorvane::app {
namespace {

using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;

// Both languages are checked. The index constants must point at the named buttons: kTunContinue at
// Continue, kApprovalTurnOff at the third button. The TUN alert cancels with button 1, does not
// activate and uses the warning style. The approval alert activates and is informational.
TEST(ActionDialogs, TextsButtonsAndActivation) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    bool en = lang == Lang::en;

    desktop::Alert tun = tun_alert();
    EXPECT_EQ(tun.message,
              en ? "TUN mode needs administrator rights" : "开启 TUN 全局接管需要管理员权限");
    EXPECT_EQ(
        tun.informative,
        en ? "All app traffic will go through the proxy. The system will ask for your password."
           : "开启后所有 App 的流量都会被接管。系统会弹出密码框。");
    EXPECT_EQ(tun.buttons,
              (std::vector<std::string>{en ? "Continue" : "继续", en ? "Cancel" : "取消"}));
    EXPECT_EQ(tun.buttons[kTunContinue], en ? "Continue" : "继续");
    EXPECT_EQ(tun.cancelButton, 1u);
    EXPECT_FALSE(tun.activate);
    EXPECT_EQ(tun.style, desktop::AlertStyle::warning);

    desktop::Alert approval = login_approval_alert();
    EXPECT_EQ(approval.message, en ? "Launch at login needs approval" : "开机自启需要系统允许");
    EXPECT_EQ(approval.buttons,
              (std::vector<std::string>{en ? "Open System Settings" : "打开系统设置",
                                        en ? "Later" : "稍后", en ? "Turn Off" : "取消自启"}));
    EXPECT_EQ(approval.buttons[kApprovalTurnOff], en ? "Turn Off" : "取消自启");
    EXPECT_TRUE(approval.activate);
    EXPECT_EQ(approval.style, desktop::AlertStyle::informational);

    // The about alert's second button depends on the updates flag, and kAboutUpgradeCenter must
    // index it in both cases.
    for (bool updates : {false, true}) {
      desktop::Alert about = about_alert("text", updates);
      EXPECT_EQ(about.message, en ? "About Qorvane" : "关于 Qorvane");
      EXPECT_EQ(about.informative, "text");
      std::string second =
          updates ? (en ? "Upgrade Now…" : "立即升级…") : (en ? "Upgrade Center…" : "升级中心…");
      EXPECT_EQ(about.buttons, (std::vector<std::string>{en ? "OK" : "好", second}));
      EXPECT_EQ(about.buttons[kAboutUpgradeCenter], second);
      EXPECT_TRUE(about.activate);
    }
  }
}

// The alerts as the desktop shows them, in both languages, into renders/:
// the TUN question with the warning icon, the About text's "🆕" in colour.
TEST(ActionDialogs, Renders) {
  using qorvane::testing::area_in;
  using qorvane::testing::distinct_colours;
  using qorvane::testing::vivid_pixels;
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    qorvane::testing::RenderFont font(lang == Lang::en);
    const std::string prefix = std::string("menu-actions-") + (lang == Lang::en ? "en-" : "zh-");
    // The about text has the update flag set, so it includes the coloured marker that the last
    // checks look for.
    std::string informative = about_text(about_header("1.2.0", "7"),
                                         {CoreVersion::Kind::found, "v1.19.0"}, "1.3.0", true);
    const std::pair<std::string, desktop::Alert> alerts[] = {
        {"tun", tun_alert()},
        {"login-approval", login_approval_alert()},
        {"about", about_alert(informative, true)},
    };
    std::map<std::string, QImage> images;
    for (const auto& [name, alert] : alerts) {
      desktop::AlertDialog dialog(alert);
      QImage image = qorvane::testing::save_render(ui::common::renderImage(&dialog),
                                                   prefix + name + ".png");
      QLabel* icon = nullptr;
      QLabel* text = nullptr;
      // The icon is found as the label with empty text, and the text as the label whose text
      // equals the informative string exactly. A change to either breaks these lookups.
      for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->text().isEmpty()) icon = label;
        if (label->text().toStdString() == alert.informative) text = label;
      }
      ASSERT_NE(icon, nullptr);
      ASSERT_NE(text, nullptr) << name;
      // More than 4 distinct colours shows that the text was actually drawn.
      EXPECT_GT(distinct_colours(image, area_in(text, &dialog)), 4) << name;
      images[name + "-icon"] = image.copy(area_in(icon, &dialog));
      images[name + "-text"] = image.copy(area_in(text, &dialog));
    }
    // The style's warning icon is a yellow sign; the others show none.
    auto yellow = [](const QImage& image) {
      int count = 0;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
          QColor c = image.pixelColor(x, y);
          if (c.hsvSaturation() > 100 && c.value() > 100 && c.hsvHue() >= 30 && c.hsvHue() <= 65)
            ++count;
        }
      return count;
    };
    // The TUN alert's icon must have more than 200 such pixels, and the approval alert's icon
    // none.
    EXPECT_GT(yellow(images["tun-icon"]), 200);
    EXPECT_EQ(yellow(images["login-approval-icon"]), 0);
    // "🆕" in the colour emoji font's pale blue, not in grey.
    EXPECT_GT(vivid_pixels(images["about-text"], {}, 40), 40);
    EXPECT_EQ(vivid_pixels(images["login-approval-text"], {}, 40), 0);
  }
}

}  // namespace
}  // namespace qorvane::app
