#include "QorvaneUI/Common/Window.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QResizeEvent>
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
#include <QTextLayout>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "desktop/SystemColours.h"

namespace qorvane::ui::common {

namespace {

QColor withAlpha(QColor colour, int alpha) {
  colour.setAlpha(alpha);
  return colour;
}

constexpr char kMaxLines[] = "qorvaneMaxLines";
constexpr char kWholeText[] = "qorvaneWholeText";
const QChar kEllipsis(0x2026);

// Drops a trailing half of a surrogate pair left by chop.
void chopCharacter(QString& text) {
  text.chop(1);
  if (!text.isEmpty() && text.back().isHighSurrogate()) text.chop(1);
}

QString withoutTrailingSpace(QString text) {
  while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
  return text;
}

// The width a label's text is laid out in.
int textWidth(const QLabel* label) {
  return label->contentsRect().width() - 2 * std::max(0, label->margin()) -
         std::max(0, label->indent());
}

// Shows the label's whole text cut to its lines at its current width.
void showLimited(QLabel* label) {
  QString whole = label->property(kWholeText).toString();
  int maxLines = label->property(kMaxLines).toInt();
  bool cut = false;
  QString shown = cutToLines(whole, label->font(), textWidth(label), maxLines, &cut);
  if (label->text() != shown) label->setText(shown);
  label->setToolTip(cut ? whole : QString());
  label->setAccessibleDescription(cut ? whole : QString());
}

// Cuts a limited label's text again when its width or font changes.
class LimitedTextWatcher : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only the width and the font move where the lines break; a new height
    // follows from the cut itself.
    auto* resized = event->type() == QEvent::Resize ? static_cast<QResizeEvent*>(event) : nullptr;
    if ((resized != nullptr && resized->size().width() != resized->oldSize().width()) ||
        event->type() == QEvent::FontChange)
      showLimited(static_cast<QLabel*>(watched));
    return false;
  }
};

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
  label->setProperty(kMaxLines, maxLines);
}

QString cutToLines(const QString& text, const QFont& font, int width, int maxLines, bool* cut) {
  if (cut != nullptr) *cut = false;
  if (width <= 0 || maxLines <= 0 || text.isEmpty()) return text;
  QString laid = text;
  laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
  // Broken as the label breaks it, and inside a word too long for a line
  // (an address), so every line shown fits the width.
  QTextLayout layout(laid, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  std::vector<int> starts;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    starts.push_back(line.textStart());
  }
  layout.endLayout();
  if (static_cast<int>(starts.size()) <= maxLines) return text;

  if (cut != nullptr) *cut = true;
  QStringList lines;
  size_t last = static_cast<size_t>(maxLines - 1);
  for (size_t i = 0; i < last; ++i)
    lines << withoutTrailingSpace(laid.mid(starts[i], starts[i + 1] - starts[i]));
  // The last line shown: as much of the rest as fits before the ellipsis.
  QString rest = laid.mid(starts[last]);
  rest.replace(QChar::LineSeparator, QLatin1Char(' '));
  QFontMetrics metrics(font);
  QString end = metrics.elidedText(rest, Qt::ElideRight, width);
  if (!end.endsWith(kEllipsis)) {
    // The rest fits one line once its breaks are spaces: still cut there.
    end = withoutTrailingSpace(laid.mid(starts[last], starts[last + 1] - starts[last]));
    while (!end.isEmpty() && metrics.horizontalAdvance(end + kEllipsis) > width) chopCharacter(end);
    end = withoutTrailingSpace(end) + kEllipsis;
  }
  lines << end;
  return lines.join(QLatin1Char('\n'));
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
  if (label->property(kWholeText).isNull()) {
    label->installEventFilter(new LimitedTextWatcher(label));
    // Its lines are whole and at most its limit: the label is as high as they are.
    label->setMaximumHeight(QWIDGETSIZE_MAX);
  }
  label->setProperty(kWholeText, qs(text));
  // A cut text shows its first lines whole.
  label->setAlignment((label->alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop);
  showLimited(label);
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
