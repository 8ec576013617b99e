/*
 * Builds and drives the routing rules window over RoutingWindowModel, which holds the working
 * state and makes the decisions. Each action calls one model method, then reloadControls.
 * reloadControls copies the state into the widgets with their signals blocked, and updateStatus
 * sets what is enabled, the status line and the URL test result from the model. The rule editor,
 * the unsaved-changes question and save failures appear as sheets through the alerts service.
 * Saves and URL tests go through runJob and run inline when it declines. The table model and its
 * delegate read each rule straight from the model's state.
 */
#include "QorvaneUI/RoutingRules/RoutingWindowController.h"

#include <QAbstractTableModel>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QtMath>
#include <vector>

#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/Glyph/CatGlyph.h"
#include "QorvaneUI/RoutingRules/RoutingRuleEditor.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "QorvaneUI/Shell/Jobs.h"
#include "desktop/AlertDialog.h"

namespace qorvane::ui {

using common::qs;

namespace {

// The outer size. buildContent fixes the window to it once the layout is filled.
constexpr int kWidth = 760;
constexpr int kHeight = 680;
// Qt's controls are taller than the design's, and the window keeps its 680
// so that it fits a 768-pixel screen: the spacing of the stack and of the URL
// box is tighter than the design's 18, 18 and 10; the tabs and the rule table
// take what is left, up to their designed 350 and 200; the URL result shows
// the whole lines of its room (the design's four), the rest a scroll away.
constexpr int kSpacing = 12;
constexpr int kBoxMargin = 14;
constexpr int kBoxSpacing = 8;
constexpr int kTabsHeight = 350;
constexpr int kTableHeight = 200;
constexpr int kTableMinimum = 100;
// The number of result lines the ResultRoom reserves height for.
constexpr int kResultLines = 4;
// Every rule row has this height, and the delegate centres the target cell's lines in it.
constexpr int kRowHeight = 48;
// The narrowest the target column may be dragged to; the header's general minimum is 160.
constexpr int kTargetMinimum = 350;
constexpr int kCellMargin = 6;

const TextStyle kNote{12, FontWeight::regular, ColourRole::secondaryLabel};

}  // namespace

// The window: closing asks the controller first and only hides.
class RoutingWindow : public QWidget {
 public:
  std::function<bool()> shouldClose;

 protected:
  // Refusing ignores the event so the window stays open; with no handler set, or a yes, the close
  // goes ahead.
  void closeEvent(QCloseEvent* event) override {
    if (shouldClose && !shouldClose()) {
      event->ignore();
      return;
    }
    event->accept();
  }
};

// The custom rules of the working state; the delegate draws each cell.
class RuleTableModel : public QAbstractTableModel {
 public:
  RuleTableModel(const RoutingWindowModel& model, RoutingWindowTexts texts)
      : model_(model), texts_(std::move(texts)) {}

  // A flat table: child indices have no rows, and the top level has one row per entry.
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(model_.state().entries.size());
  }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }
  QVariant data(const QModelIndex& index, int role) const override {
    // The delegate reads the cell from the entry; this text serves
    // accessibility and tests.
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
    RuleCell cell = this->cell(index.row());
    // Column 0 joins target and detail with a line break; column 1 holds the policy's title.
    return index.column() == 0 ? qs(cell.target + "\n" + cell.detail) : qs(cell.policy);
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return qs(section == 0 ? texts_.targetColumn : texts_.policyColumn);
  }
  // row must be in range. The cell is rebuilt from the entry on each call, so nothing is cached
  // across reloads.
  RuleCell cell(int row) const {
    return ruleCell(model_.state().entries[static_cast<size_t>(row)]);
  }
  // An empty reset. The data already lives in the model; the views are only told to read it again.
  void reload() {
    beginResetModel();
    endResetModel();
  }

 private:
  const RoutingWindowModel& model_;
  RoutingWindowTexts texts_;
};

namespace {

// Draws a rule cell: the target in one line cut in the middle over its kind,
// or the policy's title in its colour.
class RuleCellDelegate : public QStyledItemDelegate {
 public:
  RuleCellDelegate(const RuleTableModel& rows, QObject* parent)
      : QStyledItemDelegate(parent), rows_(rows) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    // The style draws the background, alternation, selection and focus with the text removed, and
    // the cell's own text is drawn over it.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    QStyle* style = option.widget != nullptr ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

    RuleCell cell = rows_.cell(index.row());
    bool selected = (option.state & QStyle::State_Selected) != 0;
    auto pen = [&](ColourRole role) {
      // Selected rows use the palette's highlighted text colour for both lines, so they stay
      // readable on the selection.
      return selected ? option.palette.color(QPalette::HighlightedText) : common::colour(role);
    };
    QRect area = option.rect.adjusted(kCellMargin, 2, -kCellMargin, -2);
    painter->save();
    if (index.column() == 0) {
      QFont first = common::font(13, FontWeight::medium);
      QFont second = common::font(11);
      QFontMetrics firstMetrics(first);
      QFontMetrics secondMetrics(second);
      // The detail wraps to two lines at most: its height is the wrapped height capped at two line
      // spacings.
      int secondHeight = std::min(
          secondMetrics
              .boundingRect(QRect(0, 0, area.width(), 1000), Qt::TextWordWrap, qs(cell.detail))
              .height(),
          secondMetrics.lineSpacing() * 2);
      // Centres the target line, a 2-pixel gap and the detail in the cell. With a 44-pixel area, a
      // 17-pixel first line and 14 pixels of detail, the block starts (44 − 17 − 2 − 14) / 2 = 5
      // pixels down.
      int top = area.top() + (area.height() - firstMetrics.height() - 2 - secondHeight) / 2;
      painter->setFont(first);
      painter->setPen(pen(ColourRole::label));
      painter->drawText(QRect(area.left(), top, area.width(), firstMetrics.height()),
                        Qt::AlignLeft | Qt::AlignVCenter,
                        firstMetrics.elidedText(qs(cell.target), Qt::ElideMiddle, area.width()));
      painter->setFont(second);
      painter->setPen(pen(ColourRole::secondaryLabel));
      QRect lines(area.left(), top + firstMetrics.height() + 2, area.width(), secondHeight);
      // The clip keeps a third wrapped line of the detail from being drawn.
      painter->setClipRect(lines);
      painter->drawText(lines, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, qs(cell.detail));
    } else {
      QFont font = common::font(12, FontWeight::medium);
      QFontMetrics metrics(font);
      painter->setFont(font);
      painter->setPen(pen(cell.policyColour));
      QRect lines = area;
      // The policy's title is capped at two lines in the same way and centred on its own height.
      int height = std::min(metrics.boundingRect(area, Qt::TextWordWrap, qs(cell.policy)).height(),
                            metrics.lineSpacing() * 2);
      lines.setTop(area.top() + (area.height() - height) / 2);
      lines.setHeight(height);
      painter->setClipRect(lines);
      painter->drawText(lines, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, qs(cell.policy));
    }
    // Puts back the font, pen and clip changed above, for the cells painted after this one.
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The width comes from the base class; the height is always kRowHeight, matching the vertical
    // header's fixed sections.
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), kRowHeight);
  }

 private:
  const RuleTableModel& rows_;
};

// The URL test's box: a 1-pixel border in the separator colour around the
// control background, corners of radius 12.
class RoundedBox : public QFrame {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Inset by half a pixel so the 1-pixel border falls on whole pixels rather than being cut at
    // the widget's edge.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.fillPath(path, palette().color(QPalette::Base));
    painter.setPen(QPen(common::colour(ColourRole::separator), 1));
    painter.drawPath(path);
  }
};

// The bottom of each line of a selectable label's text laid out at width,
// from the text's top, as the label lays it out (a document without margin).
std::vector<int> lineBottoms(const QLabel* label, int width) {
  // The document copies how the label lays out its text: its font, no margin, word wrap and plain
  // text. fit compares the lines it yields against the room.
  QTextDocument document;
  document.setDefaultFont(label->font());
  document.setDocumentMargin(0);
  QTextOption option = document.defaultTextOption();
  option.setWrapMode(QTextOption::WordWrap);
  document.setDefaultTextOption(option);
  document.setPlainText(label->text());
  document.setTextWidth(width);
  std::vector<int> bottoms;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    QTextLayout* layout = block.layout();
    qreal top = document.documentLayout()->blockBoundingRect(block).top();
    for (int i = 0; i < layout->lineCount(); ++i) {
      QTextLine line = layout->lineAt(i);
      // Rounded up, so a line that ends at 15.2 counts as ending at 16.
      bottoms.push_back(qCeil(top + line.y() + line.height()));
    }
  }
  return bottoms;
}

}  // namespace

// The room of the URL test result: as high as its lines in the taller script,
// so no result moves the window's layout. The scroll area in it is as high as
// the first of those lines, whole, so none shows cut in half (and no fifth
// one in the lower Latin lines); the rest scrolls.
class ResultRoom : public QWidget {
 public:
  ResultRoom(QScrollArea* area, QLabel* label, int lines)
      : area_(area), label_(label), lines_(static_cast<size_t>(lines)) {
    // The room's own height never changes with the result; fit only resizes the scroll area inside
    // it.
    setFixedHeight(common::linesHeight(label, lines));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(area);
    stack->addStretch(1);
  }

  void fit() {
    int room = height();
    QMargins margins = label_->contentsMargins();
    int width = this->width() - margins.left() - margins.right();
    if (width <= 0) return;  // not laid out yet
    std::vector<int> bottoms = lineBottoms(label_, width);
    // Text that fits is shown in the whole room with no bar.
    int shown = room;
    if (bottoms.size() > lines_ ||
        (!bottoms.empty() && bottoms.back() + margins.top() + margins.bottom() > room)) {
      // It scrolls: the bar takes its width from the text's.
      width -= area_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr,
                                           area_->verticalScrollBar());
      bottoms = lineBottoms(label_, width);
      // At least the first line is shown, and each further line among the first lines_ that ends
      // inside the room raises the height to its bottom. With bottoms 16, 32, 48, 64, 80, a top
      // margin of 0 and a room of 70, the area becomes 64 high.
      shown = bottoms.front() + margins.top();
      for (size_t i = 0; i < bottoms.size() && i < lines_; ++i)
        if (bottoms[i] + margins.top() <= room) shown = bottoms[i] + margins.top();
    }
    // Set only on a change, so repeated fits cause no extra layout passes.
    if (area_->minimumHeight() != shown || area_->maximumHeight() != shown)
      area_->setFixedHeight(shown);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // A new width changes the wrapping, so the fit is worked out again.
    fit();
  }

 private:
  QScrollArea* area_;
  QLabel* label_;
  size_t lines_;
};

namespace {

// Return in the URL field runs the test, not the window's Save.
class ReturnStaysInField : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Accepting the override keeps Return and Enter from firing the window's Save shortcut. The
    // key then reaches the field as a key press, and its returnPressed runs the test.
    if (event->type() == QEvent::ShortcutOverride) {
      int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        event->accept();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

// Buttons never take Return for themselves, and their fixed size keeps them at their natural width
// in the rows.
QPushButton* pushButton(const std::string& title) {
  auto* button = new QPushButton(common::buttonTitle(title));
  button->setAutoDefault(false);
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return button;
}

// The note sits 3 pixels below its control, in the small secondary style.
QVBoxLayout* noted(QWidget* control, const std::string& note) {
  auto* stack = new QVBoxLayout;
  stack->setSpacing(3);
  stack->addWidget(control);
  stack->addWidget(common::makeLabel(note, kNote));
  return stack;
}

// Escape means the first button, "Keep Editing".
desktop::Alert alertOf(const WindowAlert& texts) {
  desktop::Alert alert;
  alert.message = texts.message;
  alert.informative = texts.informative;
  alert.buttons = texts.buttons;
  alert.cancelButton = 0;
  return alert;
}

void show(QLabel* label, const StatusLine& line) {
  label->setText(qs(line.text));
  common::setTextColour(label, line.colour);
}

}  // namespace

RoutingResult<std::shared_ptr<RoutingWindowController>> RoutingWindowController::create(
    std::shared_ptr<RoutingStore> store, Services services) {
  // Each service left empty gets a default: a dialog presenter, the core's running test, and a
  // route test run against RouteTester::logURL().
  if (!services.alerts) services.alerts = std::make_shared<desktop::DialogAlertPresenter>();
  if (!services.coreRunning) services.coreRunning = [] { return coreIsRunning(); };
  if (!services.routeTest) {
    services.routeTest = [](const TypedUrl& url) {
      return RouteTester::run(url, RouteTester::logURL());
    };
  }
  // The model loads with the core's running state at this moment; if the load fails, no window is
  // made.
  auto model = RoutingWindowModel::load(std::move(store), services.coreRunning());
  if (!model) return fail(model.error());
  // Owned by a shared_ptr from the start, because the callbacks use weak_from_this and
  // shared_from_this.
  return std::shared_ptr<RoutingWindowController>(
      new RoutingWindowController(std::move(*model), std::move(services)));
}

RoutingWindowController::RoutingWindowController(RoutingWindowModel model, Services services)
    : model_(std::move(model)), services_(std::move(services)) {
  window_ = std::make_unique<RoutingWindow>();
  // The controller owns the window, so the raw this in shouldClose lives as long as the window
  // does.
  window_->shouldClose = [this] { return confirmClose(); };
  // The widgets must exist before reloadControls fills them from the state.
  buildContent();
  reloadControls();
  common::centreOnPrimaryScreen(window_.get());
}

RoutingWindowController::~RoutingWindowController() = default;

QWidget* RoutingWindowController::window() const {
  return window_.get();
}

void RoutingWindowController::buildContent() {
  RoutingWindowTexts texts = routingWindowTexts();
  QWidget* window = window_.get();
  // The "[*]" placeholder shows the modified mark that updateStatus sets through
  // setWindowModified.
  window->setWindowTitle(qs(texts.windowTitle) + QStringLiteral("[*]"));

  tabs_ = new QTabWidget;
  tabs_->setMaximumHeight(kTabsHeight);
  tabs_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  tabs_->addTab(buildBasicsTab(texts), qs(texts.basicsTab));
  tabs_->addTab(buildCustomTab(texts), qs(texts.customTab));
  // Focus lands on the tab bar; both carry the window's name for assistive tools.
  tabs_->setAccessibleName(qs(texts.heading));
  tabs_->tabBar()->setAccessibleName(qs(texts.heading));
  status_ = common::makeLabel("", kNote);
  // Holds the status line at its maximum height even while empty, so a message appearing does not
  // push the footer down.
  status_->setMinimumHeight(status_->maximumHeight());
  status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* stack = new QVBoxLayout(window);
  stack->setContentsMargins(24, 24, 24, 20);
  stack->setSpacing(kSpacing);
  stack->addLayout(buildHeader(texts));
  // The tabs take the stretch, up to their maximum of kTabsHeight.
  stack->addWidget(tabs_, 1);
  stack->addWidget(buildUrlTestBox(texts));
  stack->addWidget(status_);
  stack->addLayout(buildFooter(texts));
  // What the tabs leave at their height stays below the footer.
  stack->addStretch(0);

  wireActions();
  // Return anywhere in the window presses Save, except in the URL field.
  common::setReturnButton(window, save_);
  china_->setFocus();

  window->setFixedSize(kWidth, kHeight);
}

QLayout* RoutingWindowController::buildHeader(const RoutingWindowTexts& texts) {
  auto* icon = new QLabel;
  icon->setFixedSize(54, 54);
  QIcon appIcon = QApplication::windowIcon();
  // Without an application icon, the glyph-made icon is drawn instead.
  if (appIcon.isNull()) appIcon = makeApplicationIcon();
  icon->setPixmap(appIcon.pixmap(54, 54));
  icon->setScaledContents(true);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(5);
  titles->addWidget(
      common::makeLabel(texts.heading, {25, FontWeight::semibold, ColourRole::label}));
  titles->addWidget(
      common::makeLabel(texts.subheading, {13, FontWeight::regular, ColourRole::secondaryLabel}));
  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  header->addWidget(icon, 0, Qt::AlignVCenter);
  header->addLayout(titles, 1);
  return header;
}

QWidget* RoutingWindowController::buildBasicsTab(const RoutingWindowTexts& texts) {
  china_ = new QCheckBox(common::buttonTitle(texts.china));
  ads_ = new QCheckBox(common::buttonTitle(texts.ads));
  fallback_ = new QComboBox;
  fallback_->setFixedWidth(205);
  // The choices come from the model, with the title shown and the policy as the item's data.
  // reloadControls may append more later.
  for (const auto& item : model_.fallbackItems())
    fallback_->addItem(qs(item.title), qs(item.policy));
  auto* fallbackRow = new QHBoxLayout;
  fallbackRow->setSpacing(14);
  QLabel* fallbackLabel =
      common::makeLabel(texts.fallbackLabel, {13, FontWeight::medium, ColourRole::label});
  // Assistive tools read a pop-up by the label tied to it.
  fallbackLabel->setBuddy(fallback_);
  fallbackRow->addWidget(fallbackLabel);
  fallbackRow->addWidget(fallback_);
  fallbackRow->addStretch(1);
  basicsTab_ = new QWidget;
  auto* basics = new QVBoxLayout(basicsTab_);
  basics->setContentsMargins(16, 14, 16, 14);
  basics->setSpacing(12);
  basics->addLayout(noted(china_, texts.chinaNote));
  basics->addLayout(noted(ads_, texts.adsNote));
  basics->addLayout(fallbackRow);
  basics->addWidget(common::makeLabel(texts.basicsNote, kNote));
  basics->addStretch(1);
  return basicsTab_;
}

QWidget* RoutingWindowController::buildCustomTab(const RoutingWindowTexts& texts) {
  add_ = pushButton(texts.addRule);
  edit_ = pushButton(texts.edit);
  remove_ = pushButton(texts.remove);
  up_ = pushButton(texts.up);
  down_ = pushButton(texts.down);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->setSpacing(8);
  buttonRow->addWidget(add_);
  buttonRow->addWidget(edit_);
  buttonRow->addWidget(remove_);
  buttonRow->addStretch(1);
  buttonRow->addWidget(up_);
  buttonRow->addWidget(down_);

  // The table model reads model_ by reference and holds its own copy of the texts for the headers.
  rows_ = std::make_unique<RuleTableModel>(model_, texts);
  table_ = new QTableView;
  // Named for assistive tools by the tab it fills.
  table_->setAccessibleName(qs(texts.customTab));
  table_->setModel(rows_.get());
  // The delegate is parented to the table and reads cells through rows_.
  table_->setItemDelegate(new RuleCellDelegate(*rows_, table_));
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setAlternatingRowColors(true);
  table_->setShowGrid(false);
  // The delegate wraps the text itself, so the view's own wrapping is off.
  table_->setWordWrap(false);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->verticalHeader()->hide();
  // Rows of one fixed height: the view never measures 20,000 of them.
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(kRowHeight);
  QHeaderView* columns = table_->horizontalHeader();
  columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  columns->setMinimumSectionSize(160);
  columns->setStretchLastSection(true);
  // Starting widths are 450 and 175, and the last section stretches over the rest.
  columns->resizeSection(0, 450);
  columns->resizeSection(1, 175);
  // The target column keeps its own, larger minimum.
  QObject::connect(columns, &QHeaderView::sectionResized, columns,
                   [columns](int section, int, int size) {
                     if (section == 0 && size < kTargetMinimum)
                       columns->resizeSection(0, kTargetMinimum);
                   });
  empty_ = new QLabel(qs(texts.empty));
  empty_->setTextFormat(Qt::PlainText);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setWordWrap(true);
  empty_->setContentsMargins(12, 0, 12, 0);
  // The empty-list note lies over the table in the same grid cell and lets mouse events through to
  // the table beneath.
  empty_->setAttribute(Qt::WA_TransparentForMouseEvents);
  common::applyStyle(empty_, {13, FontWeight::regular, ColourRole::secondaryLabel});
  auto* tableArea = new QWidget;
  tableArea->setMinimumHeight(kTableMinimum);
  tableArea->setMaximumHeight(kTableHeight);
  tableArea->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  auto* overlay = new QGridLayout(tableArea);
  overlay->setContentsMargins(0, 0, 0, 0);
  overlay->addWidget(table_, 0, 0);
  overlay->addWidget(empty_, 0, 0);
  count_ = common::makeLabel("", kNote);

  customTab_ = new QWidget;
  auto* custom = new QVBoxLayout(customTab_);
  custom->setContentsMargins(16, 14, 16, 14);
  custom->setSpacing(10);
  custom->addWidget(common::makeLabel(texts.customNote, kNote));
  custom->addLayout(buttonRow);
  custom->addWidget(tableArea, 1);
  custom->addWidget(count_);
  custom->addStretch(0);
  return customTab_;
}

QWidget* RoutingWindowController::buildUrlTestBox(const RoutingWindowTexts& texts) {
  testField_ = new QLineEdit;
  testField_->setPlaceholderText(qs(texts.urlPlaceholder));
  // The filter is parented to the field, so it goes when the field goes.
  testField_->installEventFilter(new ReturnStaysInField(testField_));
  testButton_ = pushButton(texts.test);
  testResult_ = common::makeLabel(
      texts.testResultStart, {12, FontWeight::regular, ColourRole::secondaryLabel}, kResultLines);
  testResult_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  testResult_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  resultArea_ = new QScrollArea;
  // The room's fixed height is kResultLines of the label's lines, measured before the label moves
  // into the scroll area.
  resultRoom_ = new ResultRoom(resultArea_, testResult_, kResultLines);
  // Lifts the label's height limit so that, inside the scroll area, it can grow to all its lines.
  testResult_->setMaximumHeight(QWIDGETSIZE_MAX);
  resultArea_->setWidget(testResult_);
  // The box's own colour shows through.
  testResult_->setAutoFillBackground(false);
  // The label's width follows the area, which lets the text wrap to it.
  resultArea_->setWidgetResizable(true);
  resultArea_->setFrameShape(QFrame::NoFrame);
  resultArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  resultArea_->viewport()->setAutoFillBackground(false);
  // Only the result's text to read: the area itself is no stop for the Tab key.
  resultArea_->setFocusPolicy(Qt::NoFocus);
  auto* testRow = new QHBoxLayout;
  testRow->setSpacing(8);
  testRow->addWidget(testField_, 1);
  testRow->addWidget(testButton_);
  auto* box = new RoundedBox;
  auto* boxStack = new QVBoxLayout(box);
  boxStack->setContentsMargins(kBoxMargin, kBoxMargin, kBoxMargin, kBoxMargin);
  boxStack->setSpacing(kBoxSpacing);
  QLabel* heading =
      common::makeLabel(texts.urlTestHeading, {15, FontWeight::semibold, ColourRole::label});
  // The field is named for assistive tools by the box's heading.
  heading->setBuddy(testField_);
  testField_->setAccessibleName(qs(texts.urlTestHeading));
  boxStack->addWidget(heading);
  boxStack->addLayout(testRow);
  boxStack->addWidget(resultRoom_);
  return box;
}

QLayout* RoutingWindowController::buildFooter(const RoutingWindowTexts& texts) {
  defaults_ = pushButton(texts.restoreDefaults);
  previous_ = pushButton(texts.restorePrevious);
  close_ = pushButton(texts.close);
  save_ = pushButton(saveButtonTitle(false));
  auto* footer = new QHBoxLayout;
  footer->setSpacing(8);
  footer->addWidget(defaults_);
  footer->addWidget(previous_);
  footer->addStretch(1);
  footer->addWidget(close_);
  footer->addWidget(save_);
  return footer;
}

void RoutingWindowController::wireActions() {
  QWidget* window = window_.get();
  // Wraps a member function into a plain callback. Each connection uses the window as its context,
  // so it ends when the window is destroyed.
  auto self = [this](void (RoutingWindowController::*action)()) {
    return [this, action] { (this->*action)(); };
  };
  // Any change of a basic setting is an edit (a click, a key, an assistive
  // tool's toggle); the refresh fills them with their signals blocked.
  QObject::connect(china_, &QCheckBox::toggled, window,
                   self(&RoutingWindowController::settingsChanged));
  QObject::connect(ads_, &QCheckBox::toggled, window,
                   self(&RoutingWindowController::settingsChanged));
  common::onChoice(fallback_, window, self(&RoutingWindowController::settingsChanged));
  QObject::connect(add_, &QPushButton::clicked, window, self(&RoutingWindowController::addRule));
  QObject::connect(edit_, &QPushButton::clicked, window, self(&RoutingWindowController::editRule));
  QObject::connect(remove_, &QPushButton::clicked, window,
                   self(&RoutingWindowController::deleteRule));
  QObject::connect(up_, &QPushButton::clicked, window, [this] { moveRule(-1); });
  QObject::connect(down_, &QPushButton::clicked, window, [this] { moveRule(1); });
  QObject::connect(defaults_, &QPushButton::clicked, window,
                   self(&RoutingWindowController::restoreRecommended));
  QObject::connect(previous_, &QPushButton::clicked, window,
                   self(&RoutingWindowController::restorePrevious));
  QObject::connect(close_, &QPushButton::clicked, window,
                   self(&RoutingWindowController::closeSettings));
  QObject::connect(save_, &QPushButton::clicked, window,
                   self(&RoutingWindowController::saveSettings));
  QObject::connect(testButton_, &QPushButton::clicked, window,
                   self(&RoutingWindowController::testURL));
  QObject::connect(testField_, &QLineEdit::returnPressed, window,
                   self(&RoutingWindowController::testURL));
  QObject::connect(table_, &QTableView::doubleClicked, window, [this](const QModelIndex& index) {
    if (index.isValid()) editRule();
  });
  QObject::connect(
      table_->selectionModel(), &QItemSelectionModel::selectionChanged, window, [this] {
        // Ignored while reloadControls or showSelection set the view's selection themselves.
        // Otherwise the view's single selected row, or none, becomes the model's selection.
        if (syncingSelection_) return;
        QModelIndexList rows = table_->selectionModel()->selectedRows();
        model_.select(rows.isEmpty() ? std::nullopt : std::optional<size_t>(rows.first().row()));
        updateStatus();
      });
}

void RoutingWindowController::reloadControls() {
  const RoutingState& state = model_.state();
  {
    // The state shown is no edit.
    QSignalBlocker blockChina(china_), blockAds(ads_), blockFallback(fallback_);
    china_->setChecked(state.chinaDirect);
    ads_->setChecked(state.blockAds);
    const auto& items = model_.fallbackItems();
    // Items already in the box are kept as they are; only the model's items beyond its count are
    // appended.
    for (int i = fallback_->count(); i < static_cast<int>(items.size()); ++i)
      fallback_->addItem(qs(items[static_cast<size_t>(i)].title),
                         qs(items[static_cast<size_t>(i)].policy));
    // The model's selected fallback index chooses the item.
    fallback_->setCurrentIndex(static_cast<int>(model_.selectedFallback()));
  }
  // A reset clears the view's selection; the model keeps the real one.
  syncingSelection_ = true;
  // The reset emits selectionChanged, which the flag swallows. showSelection then puts back the
  // model's row and clears the flag.
  rows_->reload();
  showSelection();
  empty_->setVisible(state.entries.empty());
  // The tab's label carries the number of custom rules.
  tabs_->setTabText(tabs_->indexOf(customTab_), qs(customTabLabel(state.entries.size())));
  count_->setText(qs(countLine(state.entries)));
  updateStatus();
}

void RoutingWindowController::showSelection() {
  syncingSelection_ = true;
  auto row = model_.selection();
  if (row) {
    table_->selectionModel()->setCurrentIndex(
        rows_->index(static_cast<int>(*row), 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  } else {
    table_->selectionModel()->clearSelection();
  }
  syncingSelection_ = false;
}

void RoutingWindowController::updateStatus() {
  RoutingControls c = model_.controls();
  // These six inputs share one flag; the other buttons each have their own.
  for (QWidget* input : {static_cast<QWidget*>(china_), static_cast<QWidget*>(ads_),
                         static_cast<QWidget*>(fallback_), static_cast<QWidget*>(add_),
                         static_cast<QWidget*>(defaults_), static_cast<QWidget*>(close_)})
    input->setEnabled(c.inputs);
  save_->setEnabled(c.save);
  edit_->setEnabled(c.edit);
  remove_->setEnabled(c.remove);
  up_->setEnabled(c.up);
  down_->setEnabled(c.down);
  previous_->setEnabled(c.previous);
  testButton_->setEnabled(c.test);
  // The Save button's title follows whether a save is running.
  save_->setText(common::buttonTitle(saveButtonTitle(model_.saving())));
  window_->setWindowModified(c.edited);
  show(status_, model_.status());
  // A new result is read from its first line.
  QString result = qs(model_.testResult().text);
  bool changed = result != testResult_->text();
  show(testResult_, model_.testResult());
  if (changed) {
    // Fitting and scrolling back to the top happen only for a new text, so a refresh with the same
    // result keeps the reader's place.
    resultRoom_->fit();
    resultArea_->verticalScrollBar()->setValue(0);
  }
}

void RoutingWindowController::present() {
  common::showWindow(window_.get());
}

bool RoutingWindowController::isVisible() const {
  return window_->isVisible();
}

void RoutingWindowController::settingsChanged() {
  // An index of -1 means no item, which is passed on as none.
  int item = fallback_->currentIndex();
  model_.readBasics(china_->isChecked(), ads_->isChecked(),
                    item < 0 ? std::nullopt : std::optional<size_t>(item));
  // Reloading after readBasics shows whatever the model derived from the new settings.
  reloadControls();
}

void RoutingWindowController::addRule() {
  if (auto request = model_.addRule()) presentEditor(*request);
}

void RoutingWindowController::editRule() {
  if (auto request = model_.editSelectedRule()) presentEditor(*request);
}

void RoutingWindowController::presentEditor(const EditorRequest& request) {
  // Only one editor at a time; a second request while one is open is ignored.
  if (editor_ != nullptr) return;
  // The callbacks hold a weak pointer, so they do nothing once the controller is gone.
  std::weak_ptr<RoutingWindowController> weak = weak_from_this();
  auto submit = [weak, index = request.index](const UserRule& rule) -> RoutingResult<void> {
    auto self = weak.lock();
    // A submit after the controller is gone reports success and changes nothing.
    if (!self) return {};
    auto submitted = self->model_.submitRule(rule, index);
    // Reloads only on success; an error goes back to the editor, which stays open to show it.
    if (submitted) self->reloadControls();
    return submitted;
  };
  auto finished = [weak] {
    auto self = weak.lock();
    if (!self || self->editor_ == nullptr) return;
    // Released once its own click has returned.
    self->editor_->deleteLater();
    self->editor_ = nullptr;
  };
  editor_ =
      new RoutingRuleEditor(request.rule, std::move(submit), std::move(finished), window_.get());
  // The editor is parented to the window and shown as a sheet by the alerts service.
  services_.alerts->showSheet(editor_, window_.get());
}

void RoutingWindowController::deleteRule() {
  model_.deleteSelectedRule();
  reloadControls();
}

void RoutingWindowController::moveRule(int offset) {
  model_.moveSelectedRule(offset);
  reloadControls();
}

void RoutingWindowController::restoreRecommended() {
  model_.restoreRecommendedBasics();
  reloadControls();
}

void RoutingWindowController::restorePrevious() {
  model_.loadPreviousRules();
  reloadControls();
}

void RoutingWindowController::closeSettings() {
  window_->close();
}

bool RoutingWindowController::confirmClose() {
  // The model decides whether a close needs the question at all.
  switch (model_.confirmClose()) {
    case CloseDecision::allow:
      return true;
    case CloseDecision::refuse:
      return false;
    case CloseDecision::ask:
      break;
  }
  // One question at a time.
  if (askingToClose_) return false;
  askingToClose_ = true;
  std::weak_ptr<RoutingWindowController> weak = weak_from_this();
  services_.alerts->runSheet(
      alertOf(unsavedChangesAlert()), window_.get(), [weak](const desktop::AlertResponse& answer) {
        auto self = weak.lock();
        if (!self) return;
        self->askingToClose_ = false;
        // Any answer but discard, Keep Editing included, leaves the window open with the edits in
        // place.
        if (answer.button != kDiscardChangesButton) return;
        self->model_.discardChanges();
        // Asked again once the sheet is gone, as the close button would.
        QTimer::singleShot(0, self->window_.get(),
                           [window = self->window_.get()] { window->close(); });
      });
  // The close is refused while the sheet is up; the answer arrives later in the callback.
  return false;
}

void RoutingWindowController::saveSettings() {
  auto request = model_.startSave();
  // None when the model starts no save.
  if (!request) return;
  // The optional onSaving hook hears of the save's start here and of its end in finishSave.
  if (onSaving) onSaving(true);
  updateStatus();
  // Works on a shared store and a copy of the request rather than on the controller, so it can run
  // off the GUI thread.
  auto work = [store = model_.sharedStore(), request = *request] {
    return store->save(request.state, request.source);
  };
  auto done = [request = *request](RoutingWindowController& self,
                                   RoutingResult<RoutingStore::Saved> outcome) {
    self.finishSave(request, outcome);
  };
  // When runJob runs the job it calls done itself; when it declines, the save runs inline below.
  if (runJob(shared_from_this(), work, done)) return;
  // On the GUI thread the save must not wait for another change to end.
  done(*this, model_.sharedStore()->save(request->state, request->source, runtime::kTryOnce));
}

void RoutingWindowController::finishSave(const SaveRequest& request,
                                         const RoutingResult<RoutingStore::Saved>& outcome) {
  // The model settles the save first. The controls are reloaded before any alert, so the settled
  // state shows behind the sheet.
  auto saved = model_.finishSave(request, outcome);
  if (onSaving) onSaving(false);
  reloadControls();
  if (saved) return;
  // The failure sheet needs no answer, so it has no callback.
  services_.alerts->runSheet(alertOf(saveFailedAlert(saved.error().message)), window_.get(),
                             nullptr);
}

void RoutingWindowController::testURL() {
  // The model checks the typed URL and whether the core is running. When it refuses, it returns
  // none and updateStatus shows its message.
  auto url = model_.startURLTest(testField_->text().toStdString(), services_.coreRunning());
  updateStatus();
  if (!url) return;
  // The job copies the test function and the URL, so it never touches the controller.
  auto work = [test = services_.routeTest, url = *url] { return test(url); };
  auto done = [](RoutingWindowController& self, RouteTestResult result) {
    self.showURLTestResult(result);
  };
  // When runJob declines, the test runs inline and its result is shown at once.
  if (!runJob(shared_from_this(), work, done)) done(*this, work());
}

void RoutingWindowController::showURLTestResult(const RouteTestResult& result) {
  URLTestDisplay display = model_.finishURLTest(result);
  // A matched custom rule brings its tab forward; the row the model chose is selected and scrolled
  // into view.
  if (display.row) {
    tabs_->setCurrentWidget(customTab_);
    showSelection();
    table_->scrollTo(rows_->index(static_cast<int>(*display.row), 0));
  }
  updateStatus();
}

}  // namespace qorvane::ui
