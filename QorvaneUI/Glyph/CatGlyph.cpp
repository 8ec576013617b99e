/*
 * Draws a cat-face glyph as vector shapes on a 100 by 100 grid with y pointing up: ears and head
 * are filled, then a left-top notch, the eyes and the nose are erased. `renderCatGlyph` paints it
 * into a transparent square image. `CatGlyphEngine` turns it into a `QIcon` that redraws at each
 * requested device-pixel size in the palette's window-text colour. The application icon lays a
 * white glyph over a blue gradient rounded tile, drawn lazily by its own icon engine.
 */
#include "QorvaneUI/Glyph/CatGlyph.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <cmath>

namespace qorvane::ui {

namespace {

// Dereferences the first point unconditionally, so the list must not be empty; every call here
// passes three or four points.
QPainterPath polygon(std::initializer_list<QPointF> points) {
  QPainterPath path;
  auto it = points.begin();
  path.moveTo(*it);
  for (++it; it != points.end(); ++it) path.lineTo(*it);
  path.closeSubpath();
  return path;
}

// The round-joined stroke reaches half its width past the outline, which rounds the polygon's
// corners.
void fillAndStroke(QPainter* painter, const QPainterPath& path, qreal width, const QColor& colour) {
  painter->fillPath(path, colour);
  painter->strokePath(path, QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

// The lower arc of a closed eye: 200 to 340 degrees counter-clockwise on the
// y-up grid. Qt counts angles on a y-down plane, so they are mirrored here.
QPainterPath closedEye(QPointF centre) {
  constexpr qreal radius = 9;
  QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
  QPainterPath path;
  // `arcMoveTo` places the start point on the arc without drawing a line from the origin; the
  // sweep of -140 ends at -340.
  path.arcMoveTo(box, -200);
  path.arcTo(box, -200, -140);
  return path;
}

QColor windowText(QIcon::Mode mode) {
  // Without a `QGuiApplication` there is no palette to read, so black is used.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return Qt::black;
  QPalette::ColorGroup group = mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active;
  return QGuiApplication::palette().color(group, QPalette::WindowText);
}

class CatGlyphEngine : public QIconEngine {
 public:
  CatGlyphEngine(double size, bool on) : size_(size), on_(on) {}

  // The icon is drawn into the centred square of the rectangle at device pixels; for example, side
  // 16 at ratio 2 renders 32 pixels tagged with ratio 2, which fill the 16-unit target.
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    int side = std::min(rect.width(), rect.height());
    QRect target(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side,
                 side);
    painter->drawPixmap(target, render(static_cast<int>(std::lround(side * ratio)), ratio, mode));
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    return render(std::min(size.width(), size.height()), 1.0, mode);
  }

  // Qt asks with the size in device pixels already.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
    return render(std::min(size.width(), size.height()), scale, mode);
  }

  // Any square is offered because the glyph is redrawn rather than scaled.
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    int side = std::min(size.width(), size.height());
    return QSize(side, side);
  }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    // The construction size, rounded, is the one size the icon reports.
    int side = static_cast<int>(std::lround(size_));
    return {QSize(side, side)};
  }

  QIconEngine* clone() const override { return new CatGlyphEngine(size_, on_); }
  QString key() const override { return QStringLiteral("qorvane-cat-glyph"); }

 private:
  // Drawn at the device's own pixels, so nothing is scaled afterwards.
  QPixmap render(int pixels, qreal ratio, QIcon::Mode mode) const {
    // At least one pixel, so a zero or negative size still yields a valid image.
    QImage image = renderCatGlyph(std::max(pixels, 1), on_, windowText(mode));
    image.setDevicePixelRatio(ratio);
    return QPixmap::fromImage(std::move(image));
  }

  double size_;
  bool on_;
};

}  // namespace

bool drawCatGlyph(QPainter* painter, const QRectF& rect, bool on, const QColor& colour) {
  // Returns false without drawing when there is no active painter; `save`/`restore` leave the
  // caller's painter state unchanged.
  if (painter == nullptr || !painter->isActive()) return false;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // The 100 x 100 grid, y upward from the bottom left.
  qreal scale = rect.width() / 100;
  painter->translate(rect.left(), rect.top() + 100 * scale);
  painter->scale(scale, -scale);

  fillAndStroke(painter,
                polygon({{13, 46}, {20, 93}, {46, 68}}) + polygon({{87, 46}, {80, 93}, {54, 68}}),
                7, colour);
  painter->setPen(Qt::NoPen);
  painter->setBrush(colour);
  painter->drawEllipse(QRectF(7, 6, 86, 68));

  // Everything below erases.
  painter->setCompositionMode(QPainter::CompositionMode_DestinationOut);
  painter->fillPath(polygon({{0, 83}, {40, 90}, {40, 100}, {0, 100}}), colour);
  if (on) {
    painter->setPen(Qt::NoPen);
    painter->setBrush(colour);
    painter->drawEllipse(QRectF(22, 29, 20, 24));
    painter->drawEllipse(QRectF(58, 29, 20, 24));
  } else {
    QPen lid(colour, 6.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->strokePath(closedEye({32, 44}), lid);
    painter->strokePath(closedEye({68, 44}), lid);
  }
  fillAndStroke(painter, polygon({{45, 27}, {55, 27}, {50, 21}}), 2.5, colour);
  painter->restore();
  return true;
}

QImage renderCatGlyph(int side, bool on, const QColor& colour) {
  // The image is premultiplied and starts fully transparent, so the erased parts show whatever
  // lies beneath.
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  drawCatGlyph(&painter, QRectF(0, 0, side, side), on, colour);
  return image;
}

QIcon makeCatGlyph(double size, bool on) {
  return QIcon(new CatGlyphEngine(size, on));
}

QImage renderApplicationIcon(int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The tile is inset by 6% on each side with a corner radius of 20%. For side 64, the glyph is
  // qRound(39.68) = 40 pixels at offset 12.
  QRectF tile(side * 0.06, side * 0.06, side * 0.88, side * 0.88);
  QLinearGradient fill(tile.topLeft(), tile.bottomLeft());
  fill.setColorAt(0, QColor(0x4a, 0x9d, 0xf8));
  fill.setColorAt(1, QColor(0x1f, 0x6f, 0xe0));
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(tile, side * 0.2, side * 0.2);
  // The glyph cuts its eyes and nose to transparency, so it is drawn on its
  // own layer first and laid over the tile whole.
  int glyphSide = qRound(side * 0.62);
  QImage glyph = renderCatGlyph(glyphSide, true, Qt::white);
  int offset = (side - glyphSide) / 2;
  painter.drawImage(offset, offset, glyph);
  return image;
}

namespace {

// Drawn at the size asked for, when it is asked for: nothing at start-up.
class ApplicationIconEngine : public QIconEngine {
 public:
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    int side = qMin(rect.width(), rect.height());
    // An empty rectangle draws nothing.
    if (side <= 0) return;
    qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    // Rendered at device pixels and tagged with the ratio, so it fills the centred logical square
    // sharply.
    QImage image = renderApplicationIcon(qRound(side * ratio));
    image.setDevicePixelRatio(ratio);
    painter->drawImage(QRectF(rect.left() + (rect.width() - side) / 2.0,
                              rect.top() + (rect.height() - side) / 2.0, side, side),
                       image);
  }
  // Qt's own pixmap leaves the corners uninitialised.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    // Filling with transparent first lets the rounded corners stay clear.
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
  }
  QIconEngine* clone() const override { return new ApplicationIconEngine; }
};

}  // namespace

QIcon makeApplicationIcon() {
  // The engine draws only when asked, so making the icon costs nothing until it is painted.
  return QIcon(new ApplicationIconEngine);
}

}  // namespace qorvane::ui
