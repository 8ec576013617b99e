// Renders written for a person to look at, and the pixel facts their tests
// check. Each PNG under renders/ of the build tree is replaced whole, so an
// interrupted run or two runs at once never leave a partial or empty file.
#pragma once

#include <QFont>
#include <QImage>
#include <QRect>
#include <string>
#include <string_view>

class QWidget;

namespace qorvane::testing {

// The application's font as a desktop of the render's language has it, for
// the scope: the tests run under a Chinese locale, where fontconfig puts a
// Chinese family first and " · " and quotes draw wide; an English desktop
// draws with its Latin family first (DejaVu Sans where present) and takes
// Chinese from the fallback. For Chinese the font stays as it is.
class RenderFont {
 public:
  explicit RenderFont(bool english);
  ~RenderFont();
  RenderFont(const RenderFont&) = delete;
  RenderFont& operator=(const RenderFont&) = delete;

 private:
  QFont previous_;
  bool changed_ = false;
};

// renders/ of the build tree joined with name ("status-menu/menu-en.png").
std::string render_path(std::string_view name);

// The image as a PNG at path, folders made as needed: encoded in memory,
// written to a temporary file in the same folder and renamed over path,
// readable by all as a plain save leaves it. False for a null image or when
// the file cannot be written (path untouched).
bool write_png(const QImage& image, const std::string& path);

// write_png at render_path(name), a failure reported; the image back for the
// caller's checks.
QImage save_render(const QImage& image, std::string_view name);

// Where child lies in window's coordinates: its pixels in window's render.
QRect area_in(const QWidget* child, const QWidget* window);

// The different colours inside area (the whole image when area is empty),
// counted up to limit: 1 is a blank area, text and controls give more.
int distinct_colours(const QImage& image, const QRect& area = {}, int limit = 64);

// The pixels inside area (the whole image when area is empty) of a colour
// (HSV saturation above saturation, value above 100), as state colours and
// warning icons have (pale ones, like some colour emoji, need a lower
// saturation) and text in the palette's greys has not.
int vivid_pixels(const QImage& image, const QRect& area = {}, int saturation = 100);

}  // namespace qorvane::testing
