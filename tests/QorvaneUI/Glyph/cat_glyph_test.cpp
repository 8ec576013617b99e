#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include "QorvaneUI/Glyph/CatGlyph.h"
#include "support/render/renders.h"

namespace qorvane::ui {
namespace {

// The pixel of a 36 x 36 image under a point of the 100 x 100 grid (y up).
QPoint pixelAt(double gridX, double gridY) {
  return QPoint(static_cast<int>(gridX * 0.36), static_cast<int>((100 - gridY) * 0.36));
}

int alphaAt(const QImage& image, double gridX, double gridY) {
  return qAlpha(image.pixel(pixelAt(gridX, gridY)));
}

// Eye areas of both glyphs, open and closed, on the grid, with a margin for
// the edge pixels: x 19 to 45 and 55 to 81, y 28 to 54.
bool inEyeArea(QPoint pixel) {
  double x = (pixel.x() + 0.5) / 0.36;
  double y = 100 - (pixel.y() + 0.5) / 0.36;
  bool eyeColumn = (x > 19 - 3 && x < 45 + 3) || (x > 55 - 3 && x < 81 + 3);
  return eyeColumn && y > 28 - 3 && y < 54 + 3;
}

TEST(CatGlyph, PixelFactsAt36Pixels) {
  for (bool on : {true, false}) {
    QImage image = renderCatGlyph(36, on, Qt::black);
    for (QPoint corner : {QPoint(0, 0), QPoint(35, 0), QPoint(0, 35), QPoint(35, 35)})
      EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << on;
    // The head's centre is opaque black.
    EXPECT_EQ(image.pixel(pixelAt(50, 40)), qRgba(0, 0, 0, 255)) << on;
    EXPECT_EQ(alphaAt(image, 50, 64), 255) << on;  // forehead, between the ears
    // The nose is cut out; at 36 pixels it is under four pixels wide, so its
    // middle pixels keep only an edge's trace of cover.
    EXPECT_LT(qAlpha(image.pixel(17, 26)), 32) << on;
    EXPECT_LT(qAlpha(image.pixel(18, 26)), 32) << on;
    // Ears: the right one whole, the left one with its top cut off.
    EXPECT_EQ(alphaAt(image, 80, 85), 255) << on;
    EXPECT_EQ(alphaAt(image, 20, 93), 0) << on;
    EXPECT_EQ(alphaAt(image, 20, 78), 255) << on;
    // Outside the head below the ears.
    EXPECT_EQ(alphaAt(image, 3, 90), 0) << on;
  }
  QImage open = renderCatGlyph(36, true, Qt::black);
  EXPECT_EQ(alphaAt(open, 32, 41), 0);  // open eyes are holes
  EXPECT_EQ(alphaAt(open, 68, 41), 0);
  EXPECT_EQ(alphaAt(open, 32, 50), 0);
  QImage closed = renderCatGlyph(36, false, Qt::black);
  EXPECT_EQ(alphaAt(closed, 32, 35), 0);  // the lid's lowest point is cut
  EXPECT_EQ(alphaAt(closed, 68, 35), 0);
  EXPECT_EQ(alphaAt(closed, 32, 50), 255);  // above the lid the face stays
  EXPECT_EQ(alphaAt(closed, 68, 50), 255);
}

TEST(CatGlyph, OnAndOffDifferOnlyAtTheEyes) {
  QImage on = renderCatGlyph(36, true, Qt::black);
  QImage off = renderCatGlyph(36, false, Qt::black);
  int differing = 0;
  for (int y = 0; y < 36; ++y) {
    for (int x = 0; x < 36; ++x) {
      if (on.pixel(x, y) == off.pixel(x, y)) continue;
      ++differing;
      EXPECT_TRUE(inEyeArea(QPoint(x, y))) << x << "," << y;
    }
  }
  EXPECT_GT(differing, 20);
  qorvane::testing::save_render(on.scaled(144, 144), "glyph-on-36.png");
  qorvane::testing::save_render(off.scaled(144, 144), "glyph-off-36.png");
}

TEST(CatGlyph, IconPaintsCrispPixelsInTheWindowTextColour) {
  QPalette palette = QGuiApplication::palette();
  QPalette changed = palette;
  changed.setColor(QPalette::Active, QPalette::WindowText, QColor(20, 120, 200));
  QGuiApplication::setPalette(changed);

  QIcon icon = makeCatGlyph(18, true);
  EXPECT_EQ(icon.availableSizes(), QList<QSize>{QSize(18, 18)});
  // At a device pixel ratio of 2 the tray gets 36 real pixels, drawn at that
  // size rather than scaled up.
  QPixmap pixmap = icon.pixmap(QSize(18, 18), 2.0);
  QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(image.size(), QSize(36, 36));
  EXPECT_EQ(image.devicePixelRatio(), 2.0);
  QImage expected = renderCatGlyph(36, true, QColor(20, 120, 200));
  expected.setDevicePixelRatio(2.0);
  EXPECT_EQ(image, expected);
  EXPECT_EQ(image.pixel(pixelAt(50, 40)), QColor(20, 120, 200).rgba());

  // Painted onto a larger canvas through QIcon::paint it stays the same glyph.
  QImage canvas(72, 72, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    QPainter painter(&canvas);
    icon.paint(&painter, QRect(0, 0, 72, 72));
  }
  EXPECT_EQ(canvas, renderCatGlyph(72, true, QColor(20, 120, 200)));
  qorvane::testing::save_render(canvas, "glyph-on-72-tinted.png");
  QGuiApplication::setPalette(palette);
}

TEST(CatGlyph, NothingIsDrawnWithoutAnActivePainter) {
  QPainter idle;
  EXPECT_FALSE(drawCatGlyph(&idle, QRectF(0, 0, 36, 36), true, Qt::black));
  EXPECT_FALSE(drawCatGlyph(nullptr, QRectF(0, 0, 36, 36), true, Qt::black));
}

// The eyes and the nose show the tile through them: the glyph's cut-outs must
// not punch holes in the icon.
TEST(ApplicationIcon, OpaqueTileWithAWhiteCat) {
  QImage icon = renderApplicationIcon(256);
  qorvane::testing::save_render(icon, "application-icon-256.png");
  EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << "rounded corner";
  for (QPoint inside : {QPoint(128, 20), QPoint(128, 236), QPoint(20, 128), QPoint(236, 128)})
    EXPECT_EQ(qAlpha(icon.pixel(inside)), 255) << inside.x() << "," << inside.y();
  int white = 0;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      if (QColor(icon.pixel(x, y)) == QColor(Qt::white)) ++white;
  EXPECT_GT(white, 256 * 256 / 10);
  for (int y = 40; y < 216; y += 4)
    for (int x = 40; x < 216; x += 4) ASSERT_EQ(qAlpha(icon.pixel(x, y)), 255) << x << "," << y;
  QImage small = makeApplicationIcon().pixmap(54, 54).toImage();
  ASSERT_EQ(small.size(), QSize(54, 54));
  EXPECT_EQ(qAlpha(small.pixel(0, 0)), 0) << "rounded corner of the icon as windows get it";
  EXPECT_EQ(qAlpha(small.pixel(27, 5)), 255);
}

}  // namespace
}  // namespace qorvane::ui
