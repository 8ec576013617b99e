#include "QorvaneUI/Common/Window.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <utility>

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

int linesHeight(const QLabel* label, int lines) {
  // Laid out, lines stand further apart than the font's rounded line
  // spacing, and a fallback font (Chinese) may set them further still.
  QLabel sample;
  sample.setFont(label->font());
  sample.setContentsMargins(label->contentsMargins());
  sample.setTextFormat(Qt::PlainText);
  QStringList text;
  for (int i = 0; i < lines; ++i) text << QStringLiteral("Ag \u56FD \u00B7");
  sample.setText(text.join(QLatin1Char('\n')));
  return sample.sizeHint().height();
}

void limitLines(QLabel* label, int maxLines) {
  label->setWordWrap(true);
  label->setMaximumHeight(linesHeight(label, maxLines));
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

void setLimitedText(QLabel* label, const std::string& text) {
  label->setText(qs(text));
  // The label's own measure stops at its maximum: the text's, at its width.
  QMargins margins = label->contentsMargins();
  int width = label->width() - margins.left() - margins.right();
  int height =
      label->fontMetrics()
          .boundingRect(QRect(0, 0, width, QWIDGETSIZE_MAX), Qt::TextWordWrap, label->text())
          .height();
  bool cut = height + margins.top() + margins.bottom() > label->maximumHeight();
  label->setToolTip(cut ? label->text() : QString());
  // A cut text shows its first lines whole.
  label->setAlignment((label->alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop);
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

void onChoice(QComboBox* box, QObject* context, std::function<void()> chosen) {
  // A choice in the list or by key changes the index, then activates: the
  // change runs the action and the activation that follows at once is the
  // same choice. Activation alone is the item already shown chosen again.
  auto changed = std::make_shared<bool>(false);
  QObject::connect(box, &QComboBox::currentIndexChanged, context, [box, changed, chosen] {
    *changed = true;
    QTimer::singleShot(0, box, [changed] { *changed = false; });
    chosen();
  });
  QObject::connect(box, &QComboBox::activated, context, [changed, chosen] {
    if (std::exchange(*changed, false)) return;
    chosen();
  });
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
