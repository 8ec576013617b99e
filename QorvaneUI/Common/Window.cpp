#include "QorvaneUI/Common/Window.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QWidget>

#include "desktop/SystemColours.h"

namespace qorvane::ui::common {

namespace {

QColor withAlpha(QColor colour, int alpha) {
  colour.setAlpha(alpha);
  return colour;
}

}  // namespace

QColor colour(ColourRole role) {
  return colour(role, QGuiApplication::palette());
}

QColor colour(ColourRole role, const QPalette& palette) {
  switch (role) {
    case ColourRole::label: return palette.color(QPalette::WindowText);
    case ColourRole::secondaryLabel: return palette.color(QPalette::PlaceholderText);
    // The window text at a tenth of its strength, as the platform's own.
    case ColourRole::quaternaryLabel: return withAlpha(palette.color(QPalette::WindowText), 26);
    // The platform's fixed system colours (light appearance).
    case ColourRole::systemGreen: return desktop::systemGreen();
    case ColourRole::systemRed: return desktop::systemRed();
    case ColourRole::systemBlue: return desktop::systemBlue();
    case ColourRole::systemYellow: return desktop::systemYellow();
    case ColourRole::separator: return palette.color(QPalette::Mid);
    case ColourRole::accent: return palette.color(QPalette::Highlight);
  }
  return palette.color(QPalette::WindowText);
}

QFont font(int points, FontWeight weight) {
  QFont f = QApplication::font();
  f.setPixelSize(points);
  switch (weight) {
    case FontWeight::regular: f.setWeight(QFont::Normal); break;
    case FontWeight::medium: f.setWeight(QFont::Medium); break;
    case FontWeight::semibold: f.setWeight(QFont::DemiBold); break;
  }
  return f;
}

void setTextColour(QWidget* widget, ColourRole role) {
  QPalette palette = widget->palette();
  QColor c = colour(role);
  palette.setColor(QPalette::WindowText, c);
  palette.setColor(QPalette::Text, c);
  palette.setColor(QPalette::ButtonText, c);
  widget->setPalette(palette);
}

void applyStyle(QWidget* widget, const TextStyle& style) {
  widget->setFont(font(style.points, style.weight));
  setTextColour(widget, style.colour);
}

void limitLines(QLabel* label, int maxLines) {
  label->setWordWrap(true);
  QFontMetrics metrics(label->font());
  int margins = label->contentsMargins().top() + label->contentsMargins().bottom();
  label->setMaximumHeight(metrics.lineSpacing() * maxLines + margins);
}

QLabel* makeLabel(const std::string& text, const TextStyle& style, int maxLines) {
  auto* label = new QLabel(qs(text));
  label->setTextFormat(Qt::PlainText);
  applyStyle(label, style);
  limitLines(label, maxLines);
  return label;
}

void setStatus(QLabel* label, const std::string& text, StatusTone tone) {
  label->setText(qs(text));
  setTextColour(label, statusColour(tone));
}

QSize contentMinimum(QSize frameMinimum) {
  return QSize(frameMinimum.width(), std::max(0, frameMinimum.height() - kTitleBarHeight));
}

void centreOnPrimaryScreen(QWidget* window) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect area = screen->availableGeometry();
  QSize size = window->size();
  window->move(area.x() + (area.width() - size.width()) / 2,
               area.y() + (area.height() - size.height()) / 2);
}

void showWindow(QWidget* window) {
  // A minimised window comes back too, as bringing it to the front means.
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

void setReturnButton(QWidget* window, QPushButton* button) {
  button->setDefault(true);
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), window);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, button, [button] {
      if (button->isEnabled() && button->isVisible()) button->click();
    });
  }
}

QImage renderImage(QWidget* window) {
  bool wasVisible = window->isVisible();
  bool hadAttribute = window->testAttribute(Qt::WA_DontShowOnScreen);
  if (!wasVisible) {
    // Laid out as if shown, without reaching the screen.
    window->setAttribute(Qt::WA_DontShowOnScreen, true);
    window->show();
  }
  if (window->layout() != nullptr) window->layout()->activate();
  QCoreApplication::sendPostedEvents();
  QPixmap image = window->grab();
  if (!wasVisible) {
    window->hide();
    window->setAttribute(Qt::WA_DontShowOnScreen, hadAttribute);
  }
  return image.toImage();
}

}  // namespace qorvane::ui::common
