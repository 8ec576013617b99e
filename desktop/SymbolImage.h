// Symbol images by name, standing in for the platform's system symbols: a
// mark in the first palette colour on a disc in the second, drawn as vectors
// at whatever size and pixel ratio the icon is asked for.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <optional>
#include <string_view>
#include <vector>

namespace qorvane::desktop {

struct SymbolImage {
  QIcon icon;           // paints at any size and device pixel ratio
  QString description;  // the accessible text of the image

  // A square pixmap of side logical pixels at ratio device pixels each.
  QPixmap pixmap(int side, qreal ratio = 1.0) const;
};

// The symbols drawn: "checkmark.circle.fill", "xmark.circle.fill",
// "questionmark.circle.fill", "clock.fill",
// "arrow.triangle.2.circlepath.circle.fill" and "circle.fill".
bool has_symbol(std::string_view name);

// The symbol of that name, not a template: with two colours or more the mark
// is drawn in the first and the disc in the second; with one, the disc takes
// it and the mark is cut out of it (a plain disc for "circle.fill", which
// takes the first colour); with none, black. Other names give no image.
std::optional<SymbolImage> symbol_image(std::string_view name, const QString& description,
                                        const std::vector<QColor>& colours);

}  // namespace qorvane::desktop
