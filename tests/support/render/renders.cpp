/*
 * Writes test renders as PNG files under the build tree and measures pixel facts in them.
 * write_png encodes in memory and hands the bytes to the base library's atomic file write.
 * save_render wraps that with a non-fatal test expectation. distinct_colours and vivid_pixels each
 * scan one rectangle clipped to the image. RenderFont swaps the application font for its scope and
 * restores it only when it changed it.
 */
#include "support/render/renders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFontDatabase>
#include <QStringList>
#include <QWidget>
#include <set>

#include "base/file_io.h"

namespace qorvane::testing {

namespace {

// An empty area stands for the whole image; otherwise the parts outside the image are dropped, so
// the pixel loops never read outside it.
QRect clipped(const QImage& image, const QRect& area) {
  return area.isEmpty() ? image.rect() : area.intersected(image.rect());
}

}  // namespace

RenderFont::RenderFont(bool english) : previous_(QApplication::font()) {
  if (!english) return;
  // The first installed family wins; with none present the font is left alone and changed_ stays
  // false, so the destructor restores nothing.
  for (const char* family : {"DejaVu Sans", "Liberation Sans", "Noto Sans"}) {
    if (!QFontDatabase::hasFamily(QString::fromLatin1(family))) continue;
    QFont latin = previous_;
    // The previous family follows as a fallback for the glyphs the Latin family lacks, such as
    // Chinese.
    latin.setFamilies({QString::fromLatin1(family), previous_.family()});
    QApplication::setFont(latin);
    changed_ = true;
    return;
  }
}

RenderFont::~RenderFont() {
  if (changed_) QApplication::setFont(previous_);
}

std::string render_path(std::string_view name) {
  return std::string(QORVANE_BINARY_DIR) + "/renders/" + std::string(name);
}

bool write_png(const QImage& image, const std::string& path) {
  if (image.isNull()) return false;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return false;
  if (!write_file_atomic(path,
                         std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))))
    return false;
  ::chmod(path.c_str(), 0644);
  return true;
}

QImage save_render(const QImage& image, std::string_view name) {
  std::string path = render_path(name);
  // EXPECT rather than ASSERT: a failed write marks the test failed, but the image still goes back
  // for the caller's checks.
  EXPECT_TRUE(write_png(image, path)) << path;
  return image;
}

QRect area_in(const QWidget* child, const QWidget* window) {
  return QRect(child->mapTo(window, QPoint(0, 0)), child->size());
}

int distinct_colours(const QImage& image, const QRect& area, int limit) {
  std::set<QRgb> colours;
  QRect r = clipped(image, area);
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      colours.insert(image.pixel(x, y));
      // Stops at limit without scanning the rest: an area of 1000 colours reports 64 with the
      // default limit.
      if (static_cast<int>(colours.size()) >= limit) return limit;
    }
  return static_cast<int>(colours.size());
}

int vivid_pixels(const QImage& image, const QRect& area, int saturation) {
  int count = 0;
  QRect r = clipped(image, area);
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      QColor c = image.pixelColor(x, y);
      // Alpha above 100 leaves out faint, mostly transparent pixels, and value above 100 leaves
      // out dark ones whatever their hue.
      if (c.hsvSaturation() > saturation && c.value() > 100 && c.alpha() > 100) ++count;
    }
  return count;
}

}  // namespace qorvane::testing
