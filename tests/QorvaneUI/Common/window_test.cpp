#include "QorvaneUI/Common/Window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>


namespace qorvane::ui::common {
namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "ui_common_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

TEST(WindowConventions, PointsArePixelsAndRolesAreColours) {
  application();
  QFont f = font(25, FontWeight::semibold);
  EXPECT_EQ(f.pixelSize(), 25);
  EXPECT_EQ(f.weight(), QFont::DemiBold);
  QPalette palette = QGuiApplication::palette();
  EXPECT_EQ(colour(ColourRole::label), palette.color(QPalette::WindowText));
  EXPECT_EQ(colour(ColourRole::secondaryLabel), palette.color(QPalette::PlaceholderText));
  EXPECT_EQ(colour(ColourRole::systemRed), QColor(255, 59, 48));
  QColor faint = colour(ColourRole::quaternaryLabel);
  EXPECT_EQ(faint.rgb(), palette.color(QPalette::WindowText).rgb());
  EXPECT_EQ(faint.alpha(), 26);
  EXPECT_EQ(colour(statusColour(StatusTone::success)), QColor(52, 199, 89));
  EXPECT_EQ(statusColour(StatusTone::progress), ColourRole::secondaryLabel);
  EXPECT_EQ(statusColour(StatusTone::pending), ColourRole::systemBlue);

  QLabel* label = makeLabel(std::string(400, 'w') + " end", {12, FontWeight::regular,
                                                             ColourRole::secondaryLabel});
  EXPECT_TRUE(label->wordWrap());
  EXPECT_EQ(label->maximumHeight(), QFontMetrics(label->font()).lineSpacing() * 2);
  setStatus(label, "failed", StatusTone::failure);
  EXPECT_EQ(label->text(), "failed");
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(255, 59, 48));
  delete label;
  EXPECT_EQ(buttonTitle("Save & Apply"), "Save && Apply");
  EXPECT_EQ(contentMinimum(QSize(950, 550)), QSize(950, 522));
}

TEST(WindowConventions, CentredShownReturnAndRendered) {
  application();
  QWidget window;
  window.resize(400, 300);
  auto* layout = new QVBoxLayout(&window);
  auto* button = new QPushButton("OK");
  layout->addWidget(new QLabel("Hello"));
  layout->addWidget(button);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  setReturnButton(&window, button);
  centreOnPrimaryScreen(&window);
  QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(window.geometry().center().x() / 2, area.center().x() / 2);

  // Rendering a hidden window leaves it hidden, time after time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(renderImage(&window).size(), QSize(400, 300));
    EXPECT_FALSE(window.isVisible());
  }

  showWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTest::keyClick(&window, Qt::Key_Return);
  QTest::keyClick(&window, Qt::Key_Enter);
  EXPECT_EQ(clicks, 2);
  button->setEnabled(false);
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_EQ(clicks, 2);
  // Closing hides; the window is still there to show again.
  window.close();
  EXPECT_FALSE(window.isVisible());
  showWindow(&window);
  EXPECT_TRUE(window.isVisible());
  // A minimised window is brought back, not left minimised.
  window.showMinimized();
  ASSERT_TRUE(window.isMinimized());
  showWindow(&window);
  EXPECT_FALSE(window.isMinimized());
  EXPECT_TRUE(window.isVisible());
}

}  // namespace
}  // namespace qorvane::ui::common
