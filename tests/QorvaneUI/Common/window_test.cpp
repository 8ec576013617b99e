#include "QorvaneUI/Common/Window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStringList>
#include <QTest>
#include <QVBoxLayout>

namespace qorvane::ui::common {
namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "ui_common_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

TEST(WindowConventions, PointsArePixelsAndRolesAreColours) {
  application();
  QFont f = font(25, FontWeight::semibold);
  EXPECT_EQ(f.pixelSize(), 25);
  EXPECT_EQ(f.weight(), QFont::DemiBold);
  QPalette palette = QGuiApplication::palette();
  EXPECT_EQ(colour(ColourRole::label), palette.color(QPalette::WindowText));
  EXPECT_EQ(colour(ColourRole::secondaryLabel), palette.color(QPalette::PlaceholderText));
  EXPECT_EQ(colour(ColourRole::systemRed), QColor(255, 59, 48));
  QColor faint = colour(ColourRole::quaternaryLabel);
  EXPECT_EQ(faint.rgb(), palette.color(QPalette::WindowText).rgb());
  EXPECT_EQ(faint.alpha(), 26);
  EXPECT_EQ(colour(statusColour(StatusTone::success)), QColor(52, 199, 89));
  EXPECT_EQ(statusColour(StatusTone::progress), ColourRole::secondaryLabel);
  EXPECT_EQ(statusColour(StatusTone::pending), ColourRole::systemBlue);

  QLabel* label = makeLabel(std::string(400, 'w') + " end", {12, FontWeight::regular,
                                                             ColourRole::secondaryLabel});
  EXPECT_TRUE(label->wordWrap());
  // Room for two lines as laid out, in either script, and not for three.
  for (const char* line : {"Two whole lines", "两行完整显示"}) {
    QString two = QString("%1\n%1").arg(line), three = QString("%1\n%1\n%1").arg(line);
    QLabel measure(two);
    measure.setFont(label->font());
    EXPECT_GE(label->maximumHeight(), measure.sizeHint().height()) << line;
    measure.setText(three);
    EXPECT_LT(label->maximumHeight(), measure.sizeHint().height()) << line;
  }
  setStatus(label, "failed", StatusTone::failure);
  EXPECT_EQ(label->text(), "failed");
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(255, 59, 48));
  delete label;
  EXPECT_EQ(buttonTitle("Save & Apply"), "Save && Apply");
  EXPECT_EQ(contentMinimum(QSize(950, 550)), QSize(950, 522));
}

// A pop-up's action: once per choice by pointer or key (the index changes,
// then the item is activated), once for the item already shown chosen again,
// once for a change made without a choice (an assistive tool's selection),
// never for a fill under a signal blocker.
TEST(WindowConventions, OnChoiceOncePerChoiceAndNeverForFills) {
  application();
  QWidget window;
  auto* box = new QComboBox(&window);
  box->addItems({"a", "b", "c"});
  int chosen = 0;
  onChoice(box, &window, [&] { ++chosen; });

  box->setFocus();
  QTest::keyClick(box, Qt::Key_Down);
  EXPECT_EQ(box->currentIndex(), 1);
  EXPECT_EQ(chosen, 1);
  QCoreApplication::processEvents();
  emit box->activated(1);
  EXPECT_EQ(chosen, 2);
  box->setCurrentIndex(2);
  EXPECT_EQ(chosen, 3);
  QCoreApplication::processEvents();
  {
    QSignalBlocker filling(box);
    box->addItem("d");
    box->setCurrentIndex(3);
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(chosen, 3);
  emit box->activated(3);
  EXPECT_EQ(chosen, 4);
}

// Cutting to lines: a text of at most the limit stays as it is; a longer
// one shows the limit's number of lines, each within the width, the last
// ending with "…", also after hard line breaks and inside a word too long
// for any line.
TEST(WindowConventions, CutToWholeLinesEndingWithAnEllipsis) {
  application();
  QFont f = font(12);
  QFontMetrics metrics(f);
  const int width = 200;
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";
  std::string chinese;
  for (int i = 0; i < 20; ++i) chinese += "请更新订阅后再试。";
  struct Case {
    const char* name;
    std::string text;
    int maxLines;
    bool cut;
  };
  for (const Case& c :
       {Case{"short", "short", 2, false}, Case{"two hard lines", "first\nsecond", 2, false},
        Case{"words", words, 2, true}, Case{"words, one line", words, 1, true},
        Case{"Chinese", chinese, 2, true}, Case{"hard breaks that would fit", "a\nb\nc", 2, true},
        Case{"one long word", "https://" + std::string(200, 'x'), 3, true}}) {
    SCOPED_TRACE(c.name);
    bool cut = !c.cut;
    QString whole = QString::fromStdString(c.text);
    QString shown = cutToLines(whole, f, width, c.maxLines, &cut);
    EXPECT_EQ(cut, c.cut);
    if (!c.cut) {
      EXPECT_EQ(shown, whole);
      continue;
    }
    QStringList lines = shown.split(QLatin1Char('\n'));
    EXPECT_EQ(lines.size(), c.maxLines) << shown.toStdString();
    for (const QString& line : lines) {
      EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
      EXPECT_FALSE(line.isEmpty());
    }
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(whole.startsWith(lines.front().chopped(c.maxLines == 1 ? 1 : 0).trimmed()));
  }
  EXPECT_EQ(cutToLines("a\nb\nc", f, 0, 1), "a\nb\nc") << "no width yet: as it is";
}

// A limited label shows its text cut at its width: a text that fits has no
// tool tip or accessible description, a longer one has the whole text in
// both; a wider label shows more of it.
TEST(WindowConventions, LimitedTextIsWholeInTheToolTipWhenCut) {
  application();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  QLabel* label = makeLabel("", {12, FontWeight::regular, ColourRole::label}, 2);
  layout->addWidget(label);
  layout->addStretch(1);
  window.resize(200, 300);
  window.show();
  layout->activate();
  setLimitedText(label, "short");
  EXPECT_EQ(label->text(), "short");
  EXPECT_TRUE(label->toolTip().isEmpty());
  std::string longer;
  for (int i = 0; i < 40; ++i) longer += "word ";
  setLimitedText(label, longer);
  layout->activate();
  QString narrow = label->text();
  EXPECT_EQ(narrow.count(QLatin1Char('\n')), 1);
  EXPECT_TRUE(narrow.endsWith(QChar(0x2026)));
  EXPECT_EQ(label->toolTip().toStdString(), longer);
  EXPECT_EQ(label->accessibleDescription().toStdString(), longer);
  EXPECT_EQ(label->height(), label->heightForWidth(label->width())) << "two whole lines";

  window.resize(400, 300);
  layout->activate();
  EXPECT_GT(label->text().size(), narrow.size()) << "cut again at the new width";
  EXPECT_TRUE(label->text().endsWith(QChar(0x2026)));

  setLimitedText(label, "short again");
  EXPECT_EQ(label->text(), "short again");
  EXPECT_TRUE(label->toolTip().isEmpty());
  EXPECT_TRUE(label->accessibleDescription().isEmpty());
}

TEST(WindowConventions, CentredShownReturnAndRendered) {
  application();
  QWidget window;
  window.resize(400, 300);
  auto* layout = new QVBoxLayout(&window);
  auto* button = new QPushButton("OK");
  layout->addWidget(new QLabel("Hello"));
  layout->addWidget(button);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  setReturnButton(&window, button);
  centreOnPrimaryScreen(&window);
  QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(window.geometry().center().x() / 2, area.center().x() / 2);

  // Rendering a hidden window leaves it hidden, time after time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(renderImage(&window).size(), QSize(400, 300));
    EXPECT_FALSE(window.isVisible());
  }

  showWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTest::keyClick(&window, Qt::Key_Return);
  QTest::keyClick(&window, Qt::Key_Enter);
  EXPECT_EQ(clicks, 2);
  button->setEnabled(false);
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_EQ(clicks, 2);
  // Closing hides; the window is still there to show again.
  window.close();
  EXPECT_FALSE(window.isVisible());
  showWindow(&window);
  EXPECT_TRUE(window.isVisible());
  // A minimised window is brought back, not left minimised.
  window.showMinimized();
  ASSERT_TRUE(window.isMinimized());
  showWindow(&window);
  EXPECT_FALSE(window.isMinimized());
  EXPECT_TRUE(window.isVisible());
}

}  // namespace
}  // namespace qorvane::ui::common
