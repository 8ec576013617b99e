// The conventions every window of the UI module shares, so they look and
// behave alike:
// - colours by role: label from the palette's window text, secondary from its
//   placeholder text, quaternary the window text faint, the system green,
//   red, blue and yellow fixed;
// - a point is one pixel, so text keeps its proportion to a window whose size
//   is given in points;
// - labels wrap and show at most a given number of lines;
// - windows are centred on the primary screen once; "show" is show, raise and
//   activate; closing only hides (a top-level widget without
//   Qt::WA_DeleteOnClose);
// - Return and Enter press a window's default button while it is enabled;
// - a pop-up's action runs for the user's every choice and for any other
//   change of its item, as an assistive tool makes; fills of a window block
//   the controls' signals (QSignalBlocker) so they never count as edits;
// - a minimum size given for the whole frame, as AppKit counts it, becomes a
//   content minimum without the title bar;
// - one offscreen render of a window as an image.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QSize>
#include <QString>
#include <functional>
#include <string>

#include "QorvaneUI/Shell/Appearance.h"

class QComboBox;
class QImage;
class QLabel;
class QObject;
class QPushButton;
class QWidget;

namespace qorvane::ui::common {

inline QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// A button or checkbox title shown as written: "&" marks no shortcut.
inline QString buttonTitle(const std::string& text) {
  return QString::fromStdString(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

// The colour of a role in this palette (the application's by default).
QColor colour(ColourRole role);
QColor colour(ColourRole role, const QPalette& palette);

// The system font at a pixel size of points, with the weight.
QFont font(int points, FontWeight weight = FontWeight::regular);

// Font and text colour of a widget.
void applyStyle(QWidget* widget, const TextStyle& style);
void setTextColour(QWidget* widget, ColourRole role);

// A label of this style that wraps and shows at most maxLines lines.
QLabel* makeLabel(const std::string& text, const TextStyle& style, int maxLines = 2);
void limitLines(QLabel* label, int maxLines);
// The height of that many lines of the label's font as a label lays them out,
// in either script, margins included.
int linesHeight(const QLabel* label, int lines);

// A status line: the text in the colour of its tone.
void setStatus(QLabel* label, const std::string& text, StatusTone tone);

// The text of a label whose lines are limited (makeLabel), from its top, cut
// at its width to whole lines, at most its limit, the last one shown ending
// with "…" when the text goes on; then the whole text is its tool tip and
// accessible description, else it has neither. Cut again when the label's
// width or font changes.
void setLimitedText(QLabel* label, const std::string& text);

// text broken into lines of at most width pixels in font, as a wrapping
// label breaks it (inside a word only when the word alone is wider), joined
// by "\n": the whole text when it takes at most maxLines lines, else its
// first maxLines lines, the last of them ending with "…" (cut set). The text
// as it is for a width or limit of 0 or less.
QString cutToLines(const QString& text, const QFont& font, int width, int maxLines,
                   bool* cut = nullptr);

// The height AppKit counts for a window's title bar.
inline constexpr int kTitleBarHeight = 28;
// The content minimum of a frame minimum (AppKit's minimum size).
QSize contentMinimum(QSize frameMinimum);

void centreOnPrimaryScreen(QWidget* window);
// Shows the window (restoring it when minimised), brings it to the front and
// activates it.
void showWindow(QWidget* window);
// Return and Enter click the button while it is enabled and visible.
void setReturnButton(QWidget* window, QPushButton* button);

// Runs chosen (in context) once for each choice of an item, also of the one
// already shown, and once for each other change of the current item that its
// signals report; see QSignalBlocker for fills.
void onChoice(QComboBox* box, QObject* context, std::function<void()> chosen);

// Lays the window out at its current size and draws what it shows, its
// background included; a null image when it cannot be made. Works
// offscreen; a hidden window stays hidden.
QImage renderImage(QWidget* window);

}  // namespace qorvane::ui::common
