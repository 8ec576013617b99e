/*
 * Tests symbol_image and has_symbol: only a fixed set of exactly spelled names gives an image, and
 * that image keeps the description passed in. The image's pixmap is checked at several sizes and
 * device ratios by sampling colours at fractional positions: the first colour is used for the mark
 * and the second for the disc. With one colour the mark is cut out of the disc instead, and
 * circle.fill uses only its first colour. Each test first makes sure a QGuiApplication exists,
 * reusing the program's own one if main created it.
 */
#include "desktop/SymbolImage.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>

namespace qorvane::desktop {
namespace {

// The program's application object (its main makes one), else one made here.
QGuiApplication& application() {
  // Static because QGuiApplication requires argc and argv to stay valid for as long as it lives;
  // the instance is chosen once and then reused by every later call.
  static int argc = 1;
  static char name[] = "desktop_tests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* instance =
      qGuiApp != nullptr ? qGuiApp : new QGuiApplication(argc, argv);
  return *instance;
}

const QColor kGreen(52, 199, 89);

// The colour at a point given in fractions of the image.
QColor at(const QImage& image, double x, double y) {
  // Fractions are truncated to whole pixels, for example 0.44 of a 64-pixel side gives column 28.
  return image.pixelColor(int(x * image.width()), int(y * image.height()));
}

TEST(SymbolImageTest, KnownNamesOnlyWithTheirDescription) {
  application();
  // Exactly these six names are accepted, and each must produce a non-null icon.
  for (const char* name : {"checkmark.circle.fill", "xmark.circle.fill", "questionmark.circle.fill",
                           "clock.fill", "arrow.triangle.2.circlepath.circle.fill", "circle.fill"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(has_symbol(name));
    auto image = symbol_image(name, "Available", {Qt::white, kGreen});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->description, "Available");
    EXPECT_FALSE(image->icon.isNull());
  }
  // Matching is exact and case-sensitive: the empty name, a name lacking .fill, a capitalised name
  // and an unknown name are all refused by both functions.
  for (const char* name : {"", "checkmark.circle", "Checkmark.circle.fill", "star.fill"}) {
    EXPECT_FALSE(has_symbol(name)) << name;
    EXPECT_FALSE(symbol_image(name, "x", {Qt::white}).has_value()) << name;
  }
}

TEST(SymbolImageTest, AWhiteMarkOnTheStateColourAtEverySizeAndRatio) {
  application();
  auto image = symbol_image("checkmark.circle.fill", "Available", {Qt::white, kGreen});
  ASSERT_TRUE(image);
  // Every side is combined with every ratio; the pixel size is the side times the ratio, for
  // example 17 at 3.0 gives 51×51, and the image carries that ratio.
  for (int side : {17, 18, 64}) {
    for (qreal ratio : {1.0, 2.0, 3.0}) {
      SCOPED_TRACE(std::to_string(side) + " at " + std::to_string(ratio));
      QImage pixels = image->pixmap(side, ratio).toImage();
      EXPECT_EQ(pixels.size(), QSize(side, side) * ratio);
      EXPECT_EQ(pixels.devicePixelRatio(), ratio);
      // (0.5, 0.2) lies on the disc above the mark, (0.44, 0.66) lies on the check stroke, and the
      // far corner lies outside the circle and must stay transparent.
      EXPECT_EQ(at(pixels, 0.5, 0.2), kGreen) << "the disc";
      EXPECT_EQ(at(pixels, 0.44, 0.66), QColor(Qt::white)) << "the mark";
      EXPECT_EQ(at(pixels, 0.01, 0.01).alpha(), 0) << "outside the disc";
    }
  }
}

TEST(SymbolImageTest, OneColourCutsTheMarkOutAndCircleTakesTheFirst) {
  application();
  // With a single colour the disc takes that colour and the cross becomes transparent, shown by
  // the zero alpha at the centre.
  auto single = symbol_image("xmark.circle.fill", "", {kGreen});
  ASSERT_TRUE(single);
  QImage pixels = single->pixmap(64).toImage();
  EXPECT_EQ(at(pixels, 0.5, 0.2), kGreen);
  EXPECT_EQ(at(pixels, 0.5, 0.5).alpha(), 0) << "the cross is cut out";

  // circle.fill has no mark, so it draws the first colour and the white second colour does not
  // appear at its centre.
  auto dot = symbol_image("circle.fill", "Update available", {QColor(255, 59, 48), Qt::white});
  ASSERT_TRUE(dot);
  EXPECT_EQ(at(dot->pixmap(32).toImage(), 0.5, 0.5), QColor(255, 59, 48));
}

}  // namespace
}  // namespace qorvane::desktop
