// The platform's fixed system colours (light appearance), shared by the
// status menu, the badge and the windows.
#pragma once

#include <QColor>

namespace qorvane::desktop {

inline QColor systemGreen() {
  return QColor(52, 199, 89);
}
inline QColor systemRed() {
  return QColor(255, 59, 48);
}
inline QColor systemBlue() {
  return QColor(0, 122, 255);
}
inline QColor systemYellow() {
  return QColor(255, 204, 0);
}

}  // namespace qorvane::desktop
