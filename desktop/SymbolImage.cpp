/*
 * Draws a fixed set of named symbols as icons at any size: symbol_image maps a name to a Symbol
 * and wraps it, with its colours, in an icon engine. Each paint sets up a square of side s and
 * calls paintSymbol, which fills a disc and then draws the mark at fractions of s. With fewer than
 * two colours, the mark is cut out of the disc.
 */
#include "desktop/SymbolImage.h"

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace qorvane::desktop {

namespace {

enum class Symbol { checkmark, xmark, questionmark, clock, circlepath, circle };

// Unknown names give none; has_symbol and symbol_image both rely on that.
std::optional<Symbol> symbolNamed(std::string_view name) {
  if (name == "checkmark.circle.fill") return Symbol::checkmark;
  if (name == "xmark.circle.fill") return Symbol::xmark;
  if (name == "questionmark.circle.fill") return Symbol::questionmark;
  if (name == "clock.fill") return Symbol::clock;
  if (name == "arrow.triangle.2.circlepath.circle.fill") return Symbol::circlepath;
  if (name == "circle.fill") return Symbol::circle;
  return std::nullopt;
}

// An arc of the circle around the centre, with an arrowhead at its end;
// angles in degrees, counter-clockwise from three o'clock.
void arrowArc(QPainter& p, QPointF centre, qreal radius, qreal from, qreal span, qreal head) {
  QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
  QPainterPath arc;
  arc.arcMoveTo(box, from);
  arc.arcTo(box, from, span);
  p.drawPath(arc);
  // The arrowhead points along the arc's direction at its end.
  qreal end = (from + span) * M_PI / 180.0;
  QPointF tip(centre.x() + radius * std::cos(end), centre.y() - radius * std::sin(end));
  qreal direction = span > 0 ? 1 : -1;
  // Tangent of a counter-clockwise arc in screen coordinates.
  QPointF tangent(-std::sin(end) * direction, -std::cos(end) * direction);
  QPointF normal(-tangent.y(), tangent.x());
  // The apex lies head ahead of the arc's end along the tangent, and the base is 1.6 head wide
  // across it.
  QPolygonF triangle{tip + tangent * head, tip - normal * head * 0.8, tip + normal * head * 0.8};
  QColor colour = p.pen().color();
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawPolygon(triangle);
  p.restore();
}

// Draws the symbol into a square of side s at the origin.
void paintSymbol(QPainter& p, Symbol symbol, qreal s, const std::vector<QColor>& colours) {
  p.setRenderHint(QPainter::Antialiasing);
  bool cutOut = colours.size() < 2;
  // No colours gives a black disc, one colour gives a disc of that colour, and two or more give a
  // disc of colours[1] with a mark of colours[0]; circle takes colours[0] for its disc whenever
  // any colour is given.
  QColor disc = colours.empty() ? QColor(Qt::black) : colours.size() >= 2 ? colours[1] : colours[0];
  QColor mark = cutOut ? QColor(Qt::black) : colours[0];
  if (symbol == Symbol::circle && !colours.empty()) disc = colours[0];

  // The disc fills the square less a small margin, as system symbols do.
  const qreal margin = s * 0.06;
  QRectF discRect(margin, margin, s - 2 * margin, s - 2 * margin);
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  p.drawEllipse(discRect);
  if (symbol == Symbol::circle) return;

  // DestinationOut erases wherever the mark is drawn, so with the single colour green a checkmark
  // becomes a transparent tick through a green disc.
  if (cutOut) p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
  // With s = 20 the margin is 1.2, the disc 17.6 wide and the pen 2 wide.
  QPen pen(mark, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  auto at = [s](qreal x, qreal y) { return QPointF(x * s, y * s); };
  switch (symbol) {
    case Symbol::checkmark:
      p.drawPolyline(QPolygonF{at(0.29, 0.52), at(0.44, 0.67), at(0.71, 0.37)});
      break;
    case Symbol::xmark:
      p.drawLine(at(0.35, 0.35), at(0.65, 0.65));
      p.drawLine(at(0.65, 0.35), at(0.35, 0.65));
      break;
    case Symbol::questionmark: {
      QPainterPath hook;
      QRectF bowl(0.37 * s, 0.24 * s, 0.26 * s, 0.24 * s);
      hook.arcMoveTo(bowl, 160);
      // The bowl is centred at (0.5, 0.36); sweeping 250 degrees clockwise from 160 ends at six
      // o'clock, (0.5, 0.48), where the stem runs down to 0.58.
      hook.arcTo(bowl, 160, -250);
      hook.quadTo(at(0.5, 0.5), at(0.5, 0.58));
      p.drawPath(hook);
      p.setPen(Qt::NoPen);
      p.setBrush(mark);
      p.drawEllipse(at(0.5, 0.74), 0.06 * s, 0.06 * s);
      break;
    }
    case Symbol::clock:
      // The hands run from the centre to twelve o'clock and toward the lower right.
      p.drawLine(at(0.5, 0.5), at(0.5, 0.26));
      p.drawLine(at(0.5, 0.5), at(0.67, 0.6));
      break;
    case Symbol::circlepath: {
      pen.setWidthF(s * 0.08);
      p.setPen(pen);
      QPointF centre = at(0.5, 0.5);
      // Each arc runs 130 degrees clockwise, and the second starts 180 degrees past the first, so
      // they end at 70 and -110 degrees and the pair is symmetric under a half turn.
      arrowArc(p, centre, 0.24 * s, 200, -130, 0.09 * s);
      arrowArc(p, centre, 0.24 * s, 20, -130, 0.09 * s);
      break;
    }
    case Symbol::circle: break;
  }
}

class SymbolEngine : public QIconEngine {
 public:
  SymbolEngine(Symbol symbol, std::vector<QColor> colours)
      : symbol_(symbol), colours_(std::move(colours)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    // The symbol is centred in the largest square the rect holds.
    qreal side = std::min(rect.width(), rect.height());
    painter->save();
    painter->translate(rect.x() + (rect.width() - side) / 2.0,
                       rect.y() + (rect.height() - side) / 2.0);
    // Drawn apart, so cutting the mark out never reaches what lies below.
    QImage layer(QSize(std::ceil(side), std::ceil(side)) * painter->device()->devicePixelRatioF(),
                 QImage::Format_ARGB32_Premultiplied);
    // The layer is sized in device pixels and given the device's ratio, so paintSymbol still draws
    // in logical units.
    layer.setDevicePixelRatio(painter->device()->devicePixelRatioF());
    layer.fill(Qt::transparent);
    {
      QPainter p(&layer);
      paintSymbol(p, symbol_, side, colours_);
    }
    painter->drawImage(QPointF(0, 0), layer);
    painter->restore();
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  // size is in device pixels, scale the device pixels per logical one.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) override {
    // A zero, negative or NaN scale falls back to 1.
    if (!(scale > 0)) scale = 1;
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(scale);
    {
      QPainter p(&image);
      // A 64 by 64 request at scale 2 is painted as a 32-unit symbol covering all 64 device
      // pixels.
      QSizeF logical = QSizeF(size) / scale;
      qreal side = std::min(logical.width(), logical.height());
      p.translate((logical.width() - side) / 2.0, (logical.height() - side) / 2.0);
      paintSymbol(p, symbol_, side, colours_);
    }
    return QPixmap::fromImage(image);
  }

  QIconEngine* clone() const override { return new SymbolEngine(symbol_, colours_); }

 private:
  Symbol symbol_;
  std::vector<QColor> colours_;
};

}  // namespace

// ratio is the device pixel ratio, so side is in logical pixels.
QPixmap SymbolImage::pixmap(int side, qreal ratio) const {
  return icon.pixmap(QSize(side, side), ratio);
}

bool has_symbol(std::string_view name) {
  return symbolNamed(name).has_value();
}

std::optional<SymbolImage> symbol_image(std::string_view name, const QString& description,
                                        const std::vector<QColor>& colours) {
  auto symbol = symbolNamed(name);
  if (!symbol) return std::nullopt;
  // The colours are copied into the engine, and each clone copies them again.
  return SymbolImage{QIcon(new SymbolEngine(*symbol, colours)), description};
}

}  // namespace qorvane::desktop
