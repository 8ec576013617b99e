// The status glyph: a cat head drawn in code, open eyes while the proxy is on
// and closed eyes while it is off. It is an icon engine, so the tray gets
// crisp pixels at every size and device pixel ratio. Linux has no template
// images, so it is drawn in the palette's window-text colour at paint time.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRectF>

class QPainter;

namespace qorvane::ui {

// Draws the glyph into rect (a 100 x 100 grid scaled by the rect's width,
// origin at the bottom left): ears and head in colour, then the ear notch,
// the eyes and the nose cut out. The painter's device must have an alpha
// channel for the cut-outs. False, drawing nothing, without an active painter.
bool drawCatGlyph(QPainter* painter, const QRectF& rect, bool on, const QColor& colour);

// The glyph as an image of side x side pixels.
QImage renderCatGlyph(int side, bool on, const QColor& colour);

// The icon: size in points is its nominal size.
QIcon makeCatGlyph(double size, bool on);

// The application's own icon (windows, alerts): the open-eyed cat in white on
// a blue rounded square. The bundle ships no icon file, so it is drawn here.
QImage renderApplicationIcon(int side);
QIcon makeApplicationIcon();

}  // namespace qorvane::ui
