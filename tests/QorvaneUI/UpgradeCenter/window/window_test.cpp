// The Upgrade Center window offscreen: what render() puts into the views,
// the bar's drawing, no redraw for an unchanged state, hiding on close.
#include "QorvaneUI/Common/Window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include "QorvaneUI/UpgradeCenter/UpgradeCenterWindowController.h"
#include "QorvaneUI/gui_test_util.h"
#include "desktop/testing/RecordingDesktop.h"
#include "upgrade_window_util.h"

namespace qorvane::ui {
namespace {

using C = UpgradeComponent;
using testing::Lang;
using testing::near;
using testing::trackOver;
using testing::UpgradeScene;
using testing::UseLanguage;

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  // Installs itself as an event filter on the widget; it has no parent, so the test keeps it on
  // the stack.
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int count = 0;

 protected:
  // Returning false lets the paint reach the widget, so counting does not change what is drawn.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
};

// Five rounds of event processing, each up to 20 ms, so queued layout and paint events arrive
// before the test counts or reads.
void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The controller builds its window hidden, at a fixed 620×650 size, with a minimize button and no
// maximize button.
TEST(UpgradeCenterWindow, BuiltHiddenFixedAndCentred) {
  UseLanguage english(Lang::en);
  UpgradeScene scene;
  UpgradeCenterWindowController controller(scene.make());
  QWidget* window = controller.window();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Qorvane · Upgrade Center");
  // Equal minimum and maximum sizes mean the window cannot be resized.
  EXPECT_EQ(window->size(), QSize(620, 650));
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);

  // Rendered while hidden: the views already hold the coordinator's state.
  EXPECT_EQ(controller.lastChecked()->text(), "No check completed yet");
  EXPECT_EQ(controller.checkButton()->text(), "Check for Updates");
  UpgradeRowView* app = controller.rowView(C::application);
  EXPECT_EQ(app->title()->text(), "Qorvane");
  EXPECT_EQ(app->detail()->text(), "Current version 1.4.2");
  EXPECT_EQ(controller.rowView(C::geoip)->detail()->text(), "Not installed");
  EXPECT_EQ(app->state()->text(), "Not checked yet");
  // Before a check the dot is hidden, yet it already carries its accessible name.
  EXPECT_TRUE(app->dot()->isHidden());
  EXPECT_EQ(app->dot()->accessibleName(), "Update available");

  // Geometry is read only after the window is exposed, once layout has run.
  controller.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  // Cards in component order, as wide as the column, 106 high, 24 from the sides.
  int previous = 0;
  for (C component : kUpgradeComponents) {
    UpgradeRowView* row = controller.rowView(component);
    EXPECT_EQ(row->geometry().x(), 24);
    EXPECT_EQ(row->width(), 620 - 48);
    EXPECT_EQ(row->height(), 106);
    EXPECT_GT(row->y(), previous);
    previous = row->y();
    EXPECT_EQ(row->button()->width(), 118);
    // The button's vertical centre is 16 + 30/2 = 31 from the card's top, matching the card
    // layout's button rectangle.
    EXPECT_EQ(row->button()->y() + row->button()->height() / 2, 31);
    // right()+1 is the first pixel past the button, so the gap from the card's right edge is
    // exactly 16.
    EXPECT_EQ(row->button()->geometry().right() + 1, row->width() - 16);
  }
  // The last card must end at y 632 or above, keeping 18 free at the window's bottom.
  EXPECT_LE(controller.rowView(C::mmdb)->geometry().bottom() + 1, 650 - 18);
  // Closing only hides; show brings it back.
  controller.close();
  EXPECT_FALSE(window->isVisible());
  controller.show();
  EXPECT_TRUE(window->isVisible());
  controller.close();
}

// Every control that shows is named for assistive tools, in both languages.
TEST(UpgradeCenterWindow, EveryControlShownIsNamed) {
  // A fresh scene for each language, so the views are built from scratch in that language.
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    UpgradeScene scene;
    UpgradeCenterWindowController controller(scene.make());
    EXPECT_EQ(ui::testing::unnamedControls(controller.window()), std::vector<std::string>{})
        << qorvane::testing::code(lang);
  }
}

TEST(UpgradeCenterWindow, RenderFollowsTheCoordinator) {
  UseLanguage english(Lang::en);
  UpgradeScene scene;
  scene.gate->close();
  auto c = scene.make();
  UpgradeCenterWindowController controller(c);
  // As the bridge wires it.
  c->onChange = [&controller] { controller.render(); };
  // With the gate closed, the click leaves the check running, and the controller's views can be
  // read in that state.
  controller.checkButton()->click();
  EXPECT_TRUE(c->checking());
  EXPECT_EQ(controller.checkButton()->text(), "Checking…");
  EXPECT_FALSE(controller.checkButton()->isEnabled());
  for (C component : kUpgradeComponents)
    EXPECT_FALSE(controller.rowView(component)->button()->isEnabled());

  scene.gate->open();
  ASSERT_TRUE(testing::waitFor([&] { return UpgradeScene::idle(*c); }));
  EXPECT_TRUE(controller.checkButton()->isEnabled());
  // "Last checked: " is 14 characters long, so left(14) compares only the prefix before the
  // locale-formatted date.
  EXPECT_EQ(controller.lastChecked()->text().left(14), "Last checked: ");
  UpgradeRowView* app = controller.rowView(C::application);
  // A QPushButton treats a single & as a mnemonic marker, so the title shows a literal & by
  // doubling it, while the accessible name keeps a single one.
  EXPECT_EQ(app->button()->text(), "Upgrade && Restart");
  EXPECT_EQ(app->button()->accessibleName(), "Qorvane · Upgrade & Restart");
  EXPECT_FALSE(app->dot()->isHidden());
  EXPECT_EQ(app->state()->text(), "Version 2.0.1 is available");
  EXPECT_EQ(controller.rowView(C::geoip)->button()->accessibleName(), "GeoIP · Upgrade Rule Data");
  EXPECT_EQ(controller.rowView(C::mmdb)->button()->text(), "Download Again");
  for (C component : kUpgradeComponents)
    EXPECT_TRUE(controller.rowView(component)->button()->isEnabled());
  // Clearing the hook before the controller is destroyed means no later change can call render on
  // it.
  c->onChange = nullptr;
}

// The controller is destroyed while the check is still held at the gate, and the coordinator must
// still finish the check on its own.
TEST(UpgradeCenterWindow, ADroppedWindowLeavesTheCoordinatorAlone) {
  UpgradeScene scene;
  scene.gate->close();
  auto c = scene.make();
  {
    UpgradeCenterWindowController controller(c);
    controller.checkButton()->click();
    EXPECT_FALSE(c->onChange);  // the owner wires changes, not the window
  }
  scene.gate->open();
  ASSERT_TRUE(testing::waitFor([&] { return UpgradeScene::idle(*c); }));
  // The scripted rule-data answer marks geoip available, so this shows the check completed after
  // the window was gone.
  EXPECT_TRUE(c->row(C::geoip).available);
}

TEST(UpgradeCenterWindow, OnlyTheFirstAnswerUpgradesTheApplication) {
  UseLanguage english(Lang::en);
  UpgradeScene scene;
  auto c = scene.make();
  // answer picks the button index the next question returns, and shown records each question that
  // was put.
  auto alerts = std::make_shared<desktop::testing::ScriptedAlertPresenter>();
  UpgradeCenterWindowController controller(c, alerts);
  c->onChange = [&controller] { controller.render(); };
  // No release known yet: the application button checks, without a question.
  controller.rowView(C::application)->button()->click();
  EXPECT_TRUE(c->checking());
  ASSERT_TRUE(testing::waitFor([&] { return UpgradeScene::idle(*c); }));
  EXPECT_TRUE(alerts->shown().empty());

  // Index 1 is "Cancel", the question's cancel button.
  alerts->answer(1);
  controller.rowView(C::application)->button()->click();
  std::vector<desktop::Alert> shown = alerts->shown();
  ASSERT_EQ(shown.size(), 1u);
  const desktop::Alert& asked = shown[0];
  EXPECT_EQ(asked.message, "Upgrade to Qorvane 2.0.1?");
  EXPECT_EQ(asked.informative,
            "Qorvane will reopen after downloading and verifying; subscriptions and settings are "
            "kept.");
  EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Upgrade & Restart", "Cancel"}));
  EXPECT_EQ(asked.cancelButton, 1u);
  EXPECT_EQ(asked.window, controller.window());
  EXPECT_TRUE(UpgradeScene::idle(*c));  // "Cancel" starts nothing
  EXPECT_EQ(controller.rowView(C::application)->button()->text(), "Upgrade && Restart");

  // Index 0 accepts the question, so the application upgrade starts at once, and every other row's
  // button is disabled while it runs.
  alerts->answer(0);
  controller.rowView(C::application)->button()->click();
  EXPECT_EQ(c->active(), C::application);
  EXPECT_EQ(controller.rowView(C::application)->button()->text(), "Upgrading…");
  EXPECT_EQ(controller.rowView(C::application)->state()->text(), "Preparing download…");
  EXPECT_FALSE(controller.rowView(C::geoip)->button()->isEnabled());
  // The scene's installer script exits with 1, so the upgrade fails; the row then reports that the
  // current version still works and offers the upgrade again.
  ASSERT_TRUE(testing::waitFor([&] { return UpgradeScene::idle(*c); }));
  // The bundle's installer refuses: the row tells, the offer stays.
  EXPECT_EQ(controller.rowView(C::application)->button()->text(), "Upgrade && Restart");
  EXPECT_NE(
      controller.rowView(C::application)->state()->text().indexOf("current version still works"),
      -1)
      << controller.rowView(C::application)->state()->text().toStdString();

  // Rule data never asks.
  controller.rowView(C::geoip)->button()->click();
  // Both questions shown so far came from the two application clicks; the geoip click added none.
  EXPECT_EQ(c->active(), C::geoip);
  EXPECT_EQ(alerts->shown().size(), 2u);
  ASSERT_TRUE(testing::waitFor([&] { return UpgradeScene::idle(*c); }));
  c->onChange = nullptr;
}

TEST(UpgradeCenterWindow, BarOnlyForTheActiveRowWithATotal) {
  UseLanguage english(Lang::en);
  UpgradeScene scene;
  auto c = scene.make();
  // Geoip is downloading with a known total, so its bar shows the fraction 5.8/16.5.
  c->preparePreview(true, false);
  UpgradeCenterWindowController controller(c);
  UpgradeRowView* geoip = controller.rowView(C::geoip);
  EXPECT_FALSE(geoip->bar()->isHidden());
  EXPECT_DOUBLE_EQ(geoip->bar()->fraction(), 5.8 / 16.5);
  EXPECT_EQ(geoip->button()->text(), "Upgrading…");
  EXPECT_FALSE(geoip->button()->isEnabled());
  EXPECT_TRUE(controller.rowView(C::application)->bar()->isHidden());

  c->preparePreview(true, true, false);
  // No onChange is wired here, so the new preview state reaches the views only through an explicit
  // render.
  controller.render();
  EXPECT_TRUE(geoip->bar()->isHidden());
  UpgradeRowView* app = controller.rowView(C::application);
  EXPECT_TRUE(app->bar()->isHidden());
  EXPECT_EQ(app->state()->text(), "Downloading… downloaded 20.0 MB");

  // Now the application downloads with a known total of 57 MB, so its bar shows 20/57.
  c->preparePreview(true, true);
  controller.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.window()));
  EXPECT_FALSE(app->bar()->isHidden());
  EXPECT_DOUBLE_EQ(app->bar()->fraction(), 20.0 / 57.0);
  // The bar sits 18 from the card's sides and 12 above its bottom.
  EXPECT_EQ(app->bar()->geometry(), QRect(18, 106 - 12 - 5, 572 - 36, 5));
  controller.close();
}

// Rendering an unchanged state twice must not repaint the bar, while setting a new fraction must.
TEST(UpgradeCenterWindow, UnchangedRenderDoesNotRedrawTheBar) {
  UpgradeScene scene;
  auto c = scene.make();
  c->preparePreview(true, false);
  UpgradeCenterWindowController controller(c);
  controller.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.window()));
  UpgradeDownloadBar* bar = controller.rowView(C::geoip)->bar();
  PaintCounter paints(bar);
  // Settling first lets the first paints from show land before the baseline count is taken.
  settle();
  int before = paints.count;
  controller.render();
  controller.render();
  settle();
  EXPECT_EQ(paints.count, before);
  EXPECT_DOUBLE_EQ(bar->fraction(), 5.8 / 16.5);
  // A new fraction does redraw it.
  bar->setFraction(0.9);
  settle();
  EXPECT_GT(paints.count, before);
  controller.close();
}

// The pixels sampled at y 2, the middle of the 5-high bar, show the track wherever nothing is
// filled. A negative fraction draws like zero, 1.7 fills up to x 196, and 0.5 fills past x 90 but
// stops before x 110.
TEST(UpgradeCenterWindow, BarDrawsItsTrackAndFraction) {
  testing::guiApplication();
  UpgradeDownloadBar bar;
  bar.resize(200, 5);
  QColor background = bar.palette().color(QPalette::Window);
  QColor accent = common::colour(ColourRole::accent);
  auto pixel = [&](double fraction, int x) {
    bar.setFraction(fraction);
    return common::renderImage(&bar).pixelColor(x, 2);
  };
  EXPECT_TRUE(near(pixel(0, 100), trackOver(background)));
  EXPECT_TRUE(near(pixel(0, 3), trackOver(background)));
  EXPECT_TRUE(near(pixel(-1, 100), trackOver(background)));
  EXPECT_TRUE(near(pixel(1.7, 196), accent));
  EXPECT_TRUE(near(pixel(1.7, 3), accent));
  EXPECT_TRUE(near(pixel(0.5, 90), accent));
  EXPECT_TRUE(near(pixel(0.5, 110), trackOver(background)));
}

TEST(UpgradeCenterWindow, ButtonTitlesFitTheirWidthInAWideFont) {
  UseLanguage english(Lang::en);
  UpgradeScene scene;
  QFont wide = QApplication::font("QPushButton");
  QFont previous = wide;
  wide.setPixelSize(17);
  // The application-wide button font must be in place before the controller is built, so that its
  // buttons start at 17 px.
  QApplication::setFont(wide, "QPushButton");
  auto c = scene.make();
  c->preparePreview(false, false);
  UpgradeCenterWindowController controller(c);
  // The old font is restored right away, so later tests see it, while the buttons built above keep
  // the wide font.
  QApplication::setFont(previous, "QPushButton");
  for (C component : kUpgradeComponents) {
    QPushButton* button = controller.rowView(component)->button();
    SCOPED_TRACE(button->text().toStdString());
    EXPECT_EQ(button->width(), 118);
    // Each button must shrink its own font below 17 px to fit its fixed 118 width.
    EXPECT_LT(button->font().pixelSize(), 17);
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    // TextShowMnemonic measures the text the way the button draws it, with the & markers handled
    // rather than counted as characters.
    QSize text = QFontMetrics(button->font()).size(Qt::TextShowMnemonic, button->text());
    EXPECT_LE(
        button->style()->sizeFromContents(QStyle::CT_PushButton, &option, text, button).width(),
        118);
  }
}

// In Chinese the same plain preview gives the window, check button, row titles and accessible
// names in that language, with mmdb still shown as not installed.
TEST(UpgradeCenterWindow, ChineseTexts) {
  UseLanguage chinese(Lang::zh);
  UpgradeScene scene;
  auto c = scene.make();
  c->preparePreview(false, false);
  UpgradeCenterWindowController controller(c);
  EXPECT_EQ(controller.window()->windowTitle(), "Qorvane · 升级中心");
  EXPECT_EQ(controller.lastChecked()->text(), "尚未完成检查");
  EXPECT_EQ(controller.checkButton()->text(), "检查更新");
  UpgradeRowView* app = controller.rowView(C::application);
  EXPECT_EQ(app->button()->text(), "升级并重启");
  EXPECT_EQ(app->button()->accessibleName(), "Qorvane · 升级并重启");
  EXPECT_EQ(app->dot()->accessibleName(), "有可用更新");
  EXPECT_EQ(app->state()->text(), "有新版本可升级");
  EXPECT_EQ(controller.rowView(C::geosite)->button()->text(), "升级规则库");
  EXPECT_EQ(controller.rowView(C::mmdb)->button()->text(), "重新下载");
  EXPECT_EQ(controller.rowView(C::mmdb)->detail()->text(), "尚未安装");
}

}  // namespace
}  // namespace qorvane::ui
