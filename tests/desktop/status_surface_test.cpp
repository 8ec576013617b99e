/*
 * Tests the tray status surface through its free helpers and the tray class: statusToolTip builds
 * the tooltip text, iconWithBadge paints a red dot onto an icon, and TrayStatusSurface keeps its
 * title, icon, badge and menu even where no tray host exists. The last test drives the tray's
 * activated signal by hand to check which click reasons open the menu. A recording fake is also
 * exercised through the StatusSurface interface, so code written against that interface can be
 * tested without a tray.
 */
#include <gtest/gtest.h>

#include <QCursor>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

#include "desktop/StatusSurface.h"
#include "desktop/testing/RecordingDesktop.h"
#include "support/render/renders.h"

namespace qorvane::desktop {
namespace {

// Solid black at 36 px, so any pixel that is not black afterwards was painted by the badge.
QIcon squareIcon() {
  QPixmap pixmap(36, 36);
  pixmap.fill(Qt::black);
  return QIcon(pixmap);
}

TEST(StatusSurface, TitleIsTheToolTipsFirstLine) {
  // The title is trimmed of blanks and becomes the first line above the tooltip; when either part
  // is empty only the other is kept, with no stray line break, so two empty parts give an empty
  // text.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {" Off", "Qorvane", "Off\nQorvane"},
      {" ↓1.2M ↑0K   ", "Qorvane · Update available — open the Upgrade Center",
       "↓1.2M ↑0K\nQorvane · Update available — open the Upgrade Center"},
      {"", "Qorvane", "Qorvane"},
      {" 开启", "", "开启"},
      {"", "", ""},
  };
  for (const auto& [title, toolTip, expected] : cases)
    EXPECT_EQ(statusToolTip(title, toolTip).toStdString(), expected) << title;
}

TEST(StatusSurface, BadgeIsARedDotInTheTopRightCorner) {
  QIcon badged = iconWithBadge(squareIcon());
  QImage image = badged.pixmap(36, 36).toImage();
  ASSERT_EQ(image.size(), QSize(36, 36));
  // At 36 px, (30, 6) lies inside the dot near the top-right corner, while (6, 30) in the
  // bottom-left and the centre must still show the black icon.
  EXPECT_EQ(image.pixel(30, 6), qRgb(255, 59, 48));  // the dot
  EXPECT_EQ(image.pixel(6, 30), qRgb(0, 0, 0));      // the icon below
  EXPECT_EQ(image.pixel(18, 18), qRgb(0, 0, 0));
  // Crisp at twice the pixels too.
  QImage twice = badged.pixmap(QSize(36, 36), 2.0).toImage();
  EXPECT_EQ(twice.size(), QSize(72, 72));
  EXPECT_EQ(twice.pixel(60, 12), qRgb(255, 59, 48));
  // Saved at four times the size so the dot can be inspected by eye.
  qorvane::testing::save_render(image.scaled(144, 144), "status-badge.png");
}

TEST(StatusSurface, TrayKeepsItsStateWithoutATrayHost) {
  TrayStatusSurface surface;
  // The offscreen platform offers no tray host, so no button exists; the setters below must still
  // keep state that shownToolTip and shownIcon report.
  EXPECT_FALSE(surface.hasButton());  // offscreen: no tray host
  QMenu menu;
  menu.addAction("Quit Qorvane");
  surface.setMenu(&menu);
  surface.setIcon(squareIcon());
  surface.setTitle(" Off");
  surface.setToolTip("Qorvane");
  EXPECT_EQ(surface.shownToolTip().toStdString(), "Off\nQorvane");
  // (30, 6) is the badge spot: black without a badge, red with one, and black again once it is
  // cleared, so clearing the badge restores the plain icon.
  EXPECT_EQ(surface.shownIcon().pixmap(36, 36).toImage().pixel(30, 6), qRgb(0, 0, 0));
  surface.setBadge(true);
  EXPECT_EQ(surface.shownIcon().pixmap(36, 36).toImage().pixel(30, 6), qRgb(255, 59, 48));
  surface.setBadge(false);
  EXPECT_EQ(surface.shownIcon().pixmap(36, 36).toImage().pixel(30, 6), qRgb(0, 0, 0));

  // Called through a StatusSurface reference so each call goes through the interface; iconsSet
  // counts setIcon calls, here one.
  testing::RecordingStatusSurface recording;
  StatusSurface& fake = recording;
  fake.setIcon(squareIcon());
  fake.setTitle(" Off");
  fake.setBadge(true);
  fake.setMenu(&menu);
  EXPECT_EQ(recording.iconsSet, 1);
  EXPECT_EQ(recording.title, " Off");
  EXPECT_TRUE(recording.badge);
  EXPECT_EQ(recording.menu, &menu);
}

TEST(StatusSurface, LeftClickOpensTheMenuAtThePointer) {
  TrayStatusSurface surface;
  // A left click before any menu is set must be ignored without failing.
  emit surface.tray().activated(QSystemTrayIcon::Trigger);  // no menu yet: nothing to open
  QMenu menu;
  menu.addAction("Quit Qorvane");
  int opened = 0;
  QObject::connect(&menu, &QMenu::aboutToShow, [&] { ++opened; });
  surface.setMenu(&menu);
  // Moves the pointer so the menu's position can be compared with it.
  QCursor::setPos(200, 150);

  // A right click is the tray host's, a double click follows a left one.
  for (auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::DoubleClick,
                      QSystemTrayIcon::MiddleClick}) {
    // None of these reasons may show the menu: the context menu belongs to the tray host and a
    // double click comes after a left click that already opened it.
    emit surface.tray().activated(reason);
    EXPECT_FALSE(menu.isVisible()) << reason;
  }
  // Only Trigger, a plain left click, shows the menu, placed at the pointer, and aboutToShow fires
  // exactly once.
  emit surface.tray().activated(QSystemTrayIcon::Trigger);
  ASSERT_TRUE(menu.isVisible());
  EXPECT_EQ(menu.pos(), QPoint(200, 150));
  EXPECT_EQ(opened, 1);
  // A second click while it is open does not open it again.
  emit surface.tray().activated(QSystemTrayIcon::Trigger);
  // The count stays at one, so a click while the menu is visible does not show it again.
  EXPECT_EQ(opened, 1);
  // Hidden so the menu is not left open after the test.
  menu.hide();
}

}  // namespace
}  // namespace qorvane::desktop
