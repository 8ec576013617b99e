/*
 * Builds the Node Speed Test window: a table fed from the coordinator's rows, with labels and
 * buttons that call the coordinator. reload copies the rows into NodeProbeTableModel, restores the
 * selection by name through selectionAfterReload, and sets the summary, the status and the button
 * states. The model builds each cell through probeCell each time the view asks, and
 * ProbeCellDelegate reads the extra roles to size icons, wrap text and elide. selectedName_
 * follows the user's choice by name, so it survives a model reset; quiet_ keeps selections made by
 * code from rewriting it.
 */
#include "QorvaneUI/NodeProbeWindow/NodeProbeWindowController.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>
#include <QWidget>
#include <array>

#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/NodeProbeWindow/NodeProbeWindowModel.h"
#include "QorvaneUI/Shell/AppLanguage.h"
#include "desktop/SymbolImage.h"

namespace qorvane::ui {

using common::qs;

namespace {

// Roles the delegate reads beside Qt's own.
constexpr int kIconWidthRole = Qt::UserRole + 1;
constexpr int kSingleLineRole = Qt::UserRole + 2;
constexpr int kElideMiddleRole = Qt::UserRole + 3;

// Insets of a cell's content from its left and right edges.
constexpr int kCellInset = 5;

}  // namespace

// The rows of the last reload; each cell is made when the view asks for it.
class NodeProbeTableModel : public QAbstractTableModel {
 public:
  // Column titles are resolved once, so the header keeps the language of the moment the model was
  // made.
  explicit NodeProbeTableModel(QObject* parent) : QAbstractTableModel(parent) {
    for (size_t i = 0; i < kProbeColumns.size(); ++i)
      titles_[i] = qs(columnTitle(kProbeColumns[i]));
  }

  void setRows(std::vector<NodeMeasurement> rows) {
    // A reset tells the view that every row may have changed, and it drops the selection.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }
  const std::vector<NodeMeasurement>& rows() const { return rows_; }

  int rowCount(const QModelIndex& parent = {}) const override {
    // The table is flat: a valid parent has no rows or columns.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(kProbeColumns.size());
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    // Only horizontal headers have titles; the vertical header is hidden in setUp.
    if (orientation != Qt::Horizontal || section < 0 ||
        section >= static_cast<int>(kProbeColumns.size()))
      return {};
    if (role == Qt::DisplayRole) return titles_[section];
    if (role == Qt::TextAlignmentRole) return int(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    // Roles the view does not use return before probeCell runs. Alignment is fixed, so it is
    // answered without building a cell.
    switch (role) {
      case Qt::DisplayRole:
      case Qt::DecorationRole:
      case Qt::ToolTipRole:
      case Qt::FontRole:
      case Qt::ForegroundRole:
      case Qt::AccessibleTextRole:
      case kIconWidthRole:
      case kSingleLineRole:
      case kElideMiddleRole: break;
      case Qt::TextAlignmentRole: return int(Qt::AlignLeft | Qt::AlignVCenter);
      default: return {};
    }
    ProbeCell cell = probeCell(rows_[index.row()], kProbeColumns[index.column()].identifier);
    switch (role) {
      case Qt::DisplayRole: return qs(cell.text);
      case Qt::DecorationRole:
        if (cell.icon) return icon(*cell.icon);
        return {};
      case Qt::AccessibleTextRole:
        // The state's title is put before the text, so a state shown only as an icon is still read
        // aloud.
        return cell.icon ? qs(title(*cell.icon) + " " + cell.text) : qs(cell.text);
      case Qt::ToolTipRole:
        if (cell.tooltip.empty()) return {};
        return qs(cell.tooltip);
      case Qt::FontRole: return common::font(cell.style.points, cell.style.weight);
      case Qt::ForegroundRole: return common::colour(cell.style.colour);
      // A width of 0 leaves Qt's decoration size in place, as initStyleOption shows.
      case kIconWidthRole: return cell.iconWidth;
      case kSingleLineRole: return cell.singleLine;
      case kElideMiddleRole: return cell.elideMiddle;
    }
    return {};
  }

 private:
  // One icon per state, drawn at whatever size the cell asks for.
  QIcon icon(NodeIndicator indicator) const {
    // When symbol_image gives nothing, the cell gets an empty icon rather than failing.
    IndicatorSymbol symbol = indicatorSymbol(indicator);
    auto image = desktop::symbol_image(symbol.symbol, qs(title(indicator)),
                                       {Qt::white, common::colour(symbol.colour)});
    return image ? image->icon : QIcon();
  }

  std::vector<NodeMeasurement> rows_;
  std::array<QString, kProbeColumns.size()> titles_;
};

namespace {

// Draws a cell with its icon at the cell's width, inset from the edges, on
// one line or wrapped at two.
class ProbeCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Painting happens in two passes. The background, selection and alternate colour use the whole
  // cell; the content is then drawn inset by kCellInset on each side.
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem full = option;
    initStyleOption(&full, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // The selection and alternating colours span the whole cell ...
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &full, painter, widget);
    // ... the content sits inset from its edges.
    QStyleOptionViewItem inset = full;
    inset.rect = option.rect.adjusted(kCellInset, 0, -kCellInset, 0);
    // The selection and alternate flags are removed from the inset option, so the style does not
    // paint a second, narrower background over the first.
    inset.backgroundBrush = Qt::NoBrush;
    inset.state &= ~QStyle::State_Selected;
    inset.state &= ~QStyle::State_HasFocus;
    inset.features &= ~QStyleOptionViewItem::Alternate;
    // With the selected state removed, the style would use the normal text colour, so the
    // highlighted-text colour is set by hand to stay readable on the selection.
    if (option.state & QStyle::State_Selected)
      inset.palette.setColor(QPalette::Text, option.palette.color(QPalette::HighlightedText));
    style->drawControl(QStyle::CE_ItemViewItem, &inset, painter, widget);
  }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    int iconWidth = index.data(kIconWidthRole).toInt();
    // For example, a width of 16 gives a 16×16 icon.
    if (iconWidth > 0) option->decorationSize = QSize(iconWidth, iconWidth);
    // WrapText is set or cleared explicitly, so each cell decides for itself regardless of the
    // view's setting.
    if (index.data(kSingleLineRole).toBool())
      option->features &= ~QStyleOptionViewItem::WrapText;
    else
      option->features |= QStyleOptionViewItem::WrapText;
    option->textElideMode = index.data(kElideMiddleRole).toBool() ? Qt::ElideMiddle : Qt::ElideRight;
  }
};

}  // namespace

NodeProbeWindowController::NodeProbeWindowController(std::shared_ptr<NodeProbeCoordinator> probes)
    : probes_(std::move(probes)) {
  // setUp must run first, because reload uses the model, labels and buttons it creates. Centring
  // comes after the size is set.
  setUp();
  reload();
  common::centreOnPrimaryScreen(window_.get());
}

NodeProbeWindowController::~NodeProbeWindowController() = default;

void NodeProbeWindowController::setUp() {
  NodeProbeWindowTexts texts = nodeProbeWindowTexts();
  // window_ owns every widget through the layout set on it; the raw pointers kept here stay valid
  // while it exists.
  window_ = std::make_unique<QWidget>();
  window_->setWindowTitle(qs(texts.windowTitle));
  window_->resize(1000, 535);
  window_->setMinimumSize(common::contentMinimum(QSize(950, 550)));

  const TextStyle secondary12{12, FontWeight::regular, ColourRole::secondaryLabel};
  QLabel* headline =
      common::makeLabel(texts.headline, {25, FontWeight::semibold, ColourRole::label});
  QLabel* subtitle =
      common::makeLabel(texts.subtitle, {13, FontWeight::regular, ColourRole::secondaryLabel});
  summary_ = common::makeLabel("", {13, FontWeight::medium, ColourRole::label});
  status_ = common::makeLabel("", secondary12);

  table_ = new QTableView;
  // Named for assistive tools by the window's headline.
  table_->setAccessibleName(qs(texts.headline));
  // The model's parent is table_, so the table deletes it.
  model_ = new NodeProbeTableModel(table_);
  table_->setModel(model_);
  table_->setItemDelegate(new ProbeCellDelegate(table_));
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setAlternatingRowColors(true);
  table_->setShowGrid(false);
  table_->setWordWrap(true);
  table_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  table_->setMinimumHeight(245);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(46);
  QHeaderView* header = table_->horizontalHeader();
  header->setHighlightSections(false);
  header->setStretchLastSection(true);
  // Qt allows one minimum for the whole header. Using the smallest column minimum lets every
  // column reach its own minimum.
  int smallest = kProbeColumns[0].minimumWidth;
  for (const ProbeColumn& column : kProbeColumns) smallest = std::min(smallest, column.minimumWidth);
  header->setMinimumSectionSize(smallest);
  for (size_t i = 0; i < kProbeColumns.size(); ++i)
    header->resizeSection(static_cast<int>(i), kProbeColumns[i].width);
  // Qt's header has one minimum for all columns; each keeps its own here.
  QObject::connect(header, &QHeaderView::sectionResized, header,
                   [header](int section, int, int size) {
                     if (section < 0 || section >= static_cast<int>(kProbeColumns.size())) return;
                     int minimum = kProbeColumns[section].minimumWidth;
                     // Example: minimums of 60 and 120. Dragging the second column to 90 resizes
                     // it back to 120, and the new signal carries 120, which ends the loop.
                     if (size < minimum) header->resizeSection(section, minimum);
                   });
  QObject::connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                   [this] { selectionChanged(); });

  check_ = new QPushButton(common::buttonTitle(texts.check));
  download_ = new QPushButton(common::buttonTitle(texts.download));
  allDownload_ = new QPushButton(common::buttonTitle(texts.allDownload));
  QObject::connect(check_, &QPushButton::clicked, this, [this] { detect(); });
  QObject::connect(download_, &QPushButton::clicked, this, [this] { downloadSelected(); });
  QObject::connect(allDownload_, &QPushButton::clicked, this, [this] { downloadAll(); });
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  for (QPushButton* button : {check_, download_, allDownload_})
    buttons->addWidget(button, 0, Qt::AlignVCenter);
  buttons->addStretch(1);

  QLabel* legend = common::makeLabel(texts.legend, secondary12);
  QLabel* note = common::makeLabel(texts.note, secondary12);

  auto* stack = new QVBoxLayout(window_.get());
  stack->setContentsMargins(24, 24, 24, 20);
  stack->setSpacing(12);
  stack->addWidget(headline);
  stack->addWidget(subtitle);
  stack->addWidget(summary_);
  stack->addWidget(table_, 1);
  stack->addWidget(legend);
  stack->addWidget(status_);
  stack->addLayout(buttons);
  stack->addWidget(note);
}

void NodeProbeWindowController::show() {
  common::showWindow(window_.get());
}

bool NodeProbeWindowController::idle() const {
  // The buttons count as usable only when neither a round nor a download job is running.
  return !probes_->checking() && !probes_->downloading();
}

std::optional<size_t> NodeProbeWindowController::selectedRow() const {
  QModelIndexList selected = table_->selectionModel()->selectedRows();
  if (selected.isEmpty()) return std::nullopt;
  int row = selected.first().row();
  // Under single selection the first selected row is the only one; the range check guards against
  // a row the model no longer has.
  if (row < 0 || row >= model_->rowCount()) return std::nullopt;
  return static_cast<size_t>(row);
}

void NodeProbeWindowController::selectRow(size_t row, bool notify) {
  // The earlier value is restored instead of false, so a call made while code is already selecting
  // stays quiet.
  bool wasQuiet = quiet_;
  quiet_ = !notify;
  QModelIndex index = model_->index(static_cast<int>(row), 0);
  table_->selectionModel()->select(
      index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // The keyboard goes on from the selected row; choosing it scrolls nothing.
  bool autoScroll = table_->hasAutoScroll();
  // Auto-scroll is switched off only while the current index moves, then put back as it was.
  table_->setAutoScroll(false);
  table_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  table_->setAutoScroll(autoScroll);
  quiet_ = wasQuiet;
}

void NodeProbeWindowController::selectionChanged() {
  // A selection made by code with notify false leaves selectedName_ and the download button
  // unchanged.
  if (quiet_) return;
  std::optional<size_t> row = selectedRow();
  if (row)
    selectedName_ = model_->rows()[*row].name;
  else
    selectedName_.reset();
  // Download is allowed only when no job runs and a row is selected.
  download_->setEnabled(idle() && row.has_value());
}

void NodeProbeWindowController::focus(const std::string& name) {
  // The name is recorded even when no row has it yet; the next reload passes it to
  // selectionAfterReload.
  selectedName_ = name;
  if (auto row = rowNamed(model_->rows(), name)) selectRow(*row, true);
}

void NodeProbeWindowController::reload() {
  // The old row must be read before setRows, because the reset clears the selection.
  std::optional<size_t> oldRow = selectedRow();
  // A reset clears the selection without telling anyone.
  model_->setRows(probes_->rows());
  SelectionAfterReload after = selectionAfterReload(selectedName_, oldRow, model_->rows());
  if (after.row)
    selectRow(*after.row, after.notify);
  else if (after.notify)
    selectionChanged();

  summary_->setText(qs(probeSummary(model_->rows())));
  status_->setText(qs(probes_->message()));
  // These states are set last, so they override the download state that selectionChanged set
  // above.
  ProbeButtons buttons = probeButtons(probes_->checking(), probes_->downloading(),
                                      model_->rows().size(), selectedRow());
  check_->setEnabled(buttons.check);
  download_->setEnabled(buttons.download);
  allDownload_->setEnabled(buttons.allDownload);
}

void NodeProbeWindowController::detect() {
  // The coordinator refuses when it is busy or stopped, and its answer is not used here.
  probes_->detect();
}

void NodeProbeWindowController::downloadSelected() {
  // The name is taken from the model's copy of the rows; the coordinator then checks it against
  // its own rows.
  if (auto row = selectedRow()) probes_->download({model_->rows()[*row].name});
}

void NodeProbeWindowController::downloadAll() {
  std::vector<std::string> names;
  names.reserve(model_->rows().size());
  // Every row is sent; download drops names it has no row for and refuses while a job runs.
  for (const NodeMeasurement& row : model_->rows()) names.push_back(row.name);
  probes_->download(names);
}

}  // namespace qorvane::ui
