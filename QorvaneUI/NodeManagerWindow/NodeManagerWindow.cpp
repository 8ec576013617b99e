/*
 * Builds the node manager window with Qt widgets and implements NodeManagerView over them, so all
 * decisions come from a NodeManagerLogic that Impl owns. create builds Impl, which lays out the
 * picker with its Form/Source switch, the quick-add buttons, the form grid, the source editor, the
 * status line and the buttons. It then makes the logic and wires the user's signals to its
 * actions. The setters the logic uses for the picker, pop-ups and mode switch block signals, so
 * only the user's own choices reach pick and switchMode. The Form/Source choice is kept in user
 * defaults, and the window's height follows the visible rows through a short size animation.
 */
#include "QorvaneUI/NodeManagerWindow/NodeManagerWindow.h"

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSize>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>

#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/NodeManagerWindow/NodeForm.h"
#include "QorvaneUI/NodeManagerWindow/NodeManagerLogic.h"
#include "QorvaneUI/NodeManagerWindow/QrImport.h"
#include "QorvaneUI/Shell/AppLanguage.h"
#include "appqt/user_defaults.h"
#include "desktop/AlertDialog.h"

namespace qorvane::ui {

using common::qs;

namespace {

// Read in buildPicker and written by applyMode; any stored value other than 1 reads back as Form.
constexpr char kModeKey[] = "QorvaneNodeEditorMode";
// The role under which each node row carries its name; the new-node and separator rows have none,
// which is how selectedNodeName tells them apart.
constexpr int kNameRole = Qt::UserRole;
const TextStyle kSecondary12{12, FontWeight::regular, ColourRole::secondaryLabel};
const TextStyle kSecondary13{13, FontWeight::regular, ColourRole::secondaryLabel};

// A small wrapping label: at most two lines in the secondary colour.
QLabel* smallWrappingLabel(const std::string& text, const TextStyle& style = kSecondary12) {
  return common::makeLabel(text, style, 2);
}

// A plain label: one line of 12 points in the secondary colour.
QLabel* plainLabel(const std::string& text) {
  return common::makeLabel(text, kSecondary12, 1);
}

// Room on each side of a button's title, its frame included: the style's own
// margin leaves a Chinese title of this window 1 to 2 pixels in its
// 80-pixel minimum.
constexpr int kTitleRoom = 14;

// The button's title with kTitleRoom on each side, also for a title set
// after the button is built.
void showTitle(QPushButton* button, const std::string& title) {
  button->setText(common::buttonTitle(title));
  // Reset first so that a shorter title set later does not keep a longer one's minimum.
  button->setMinimumWidth(0);
  // A title 60 pixels wide needs 60 + 28 = 88; with a size hint of 80 the minimum becomes 88,
  // while a hint of 90 keeps the style's own width.
  int needed = button->fontMetrics().horizontalAdvance(qs(title)) + 2 * kTitleRoom;
  if (button->sizeHint().width() < needed) button->setMinimumWidth(needed);
}

QPushButton* pushButton(const std::string& title) {
  auto* button = new QPushButton;
  // Not auto-default; the one button Return presses is set in wireActions.
  button->setAutoDefault(false);
  showTitle(button, title);
  return button;
}

// The picker's items as one list: a model row is a title and, for a node,
// its name. Far lighter than an item object per row for long lists.
class PickerModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  // Row 0 is the new-node item with no name, row 1 the separator, then one row per name, so a
  // name's picker index is its position plus 2, as nodesLoaded counts.
  void reset(const std::string& newNodeTitle, const std::vector<std::string>& names) {
    // One model reset instead of per-row inserts; attached views re-read every row afterwards.
    beginResetModel();
    rows_.clear();
    rows_.reserve(names.size() + 2);
    rows_.push_back({qs(newNodeTitle), QVariant(), false});
    rows_.push_back({QString(), QVariant(), true});
    for (const std::string& name : names) {
      QString text = qs(name);
      // The name is both the title and the value under kNameRole.
      rows_.push_back({text, QVariant(text), false});
    }
    endResetModel();
  }

  int rowCount(const QModelIndex& parent) const override {
    // A flat list: no index has children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    // Out-of-range rows answer with an empty variant.
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = rows_[static_cast<size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole:
      case Qt::EditRole:
        return row.title;
      case Qt::AccessibleDescriptionRole:
        // What QComboBox draws as a separator line.
        return row.separator ? QVariant(QStringLiteral("separator")) : QVariant();
      // A QString variant for node rows, an invalid variant for the two fixed rows.
      case kNameRole:
        return row.name;
      default:
        return {};
    }
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    // The separator row is neither selectable nor enabled.
    if (!index.isValid() || rows_[static_cast<size_t>(index.row())].separator)
      return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  }

 private:
  struct Row {
    QString title;
    QVariant name;
    bool separator;
  };
  std::vector<Row> rows_;
};

// The item titles in order, as itemChoice and popUpChoice expect them.
std::vector<std::string> comboItems(const QComboBox* combo) {
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(combo->count()));
  for (int i = 0; i < combo->count(); ++i) items.push_back(combo->itemText(i).toStdString());
  return items;
}

// Selects the pop-up's item for text, adding it when the choice says so.
void showChoice(QComboBox* combo, const std::string& text, PopUpChoice choice) {
  // Blocked so that filling is not reported as a user choice.
  QSignalBlocker filling(combo);
  // When the choice says the text is missing, it is added first so choice.index can point at it.
  if (choice.append) combo->addItem(qs(text));
  combo->setCurrentIndex(choice.index);
}

}  // namespace

// Owns the window and all its widgets; the widgets end up parented to the window, so the raw
// pointers below stay valid as long as window does.
class NodeManagerWindowController::Impl : public NodeManagerView {
 public:
  Impl() = default;

  void build(NodeManagerWindowController& controller, std::optional<std::string> preferred,
             Options options, std::weak_ptr<void> owner);
  QLayout* buildPicker();
  QLayout* buildQuickAdd();
  QWidget* buildGrid();
  QWidget* makeFormControl(const NodeFormField& field);
  QWidget* buildSource();
  QLayout* buildButtons();
  void makeLogic(NodeManagerWindowController& controller, std::optional<std::string> preferred,
                 Options options, std::weak_ptr<void> owner);
  void wireActions();

  // NodeManagerView
  void setPickerItems(const std::string& newNodeTitle,
                      const std::vector<std::string>& names) override {
    // The model reset runs with the picker's signals blocked, so it is not taken for a user
    // choice.
    QSignalBlocker filling(picker);
    pickerModel->reset(newNodeTitle, names);
  }
  void selectPickerIndex(int index) override {
    QSignalBlocker filling(picker);
    picker->setCurrentIndex(index);
  }
  std::optional<std::string> selectedNodeName() const override;
  void setOriginText(const std::string& text) override { origin->setText(qs(text)); }
  void setRemoveButton(const std::string& title, bool visible) override {
    // showTitle recomputes the minimum width, since the title switches between Delete Node and the
    // longer Restore Subscription Version.
    showTitle(remove, title);
    remove->setVisible(visible);
  }
  void setStatus(const std::string& text, StatusTone tone) override {
    common::setStatus(status, text, tone);
  }
  void setBusy(bool busy) override;
  int modeSegment() const override { return mode->checkedId(); }
  void setModeSegment(int segment) override {
    QSignalBlocker filling(mode);
    // shownMode is left alone, so the switch's handler still knows which editor is on screen.
    mode->button(segment)->setChecked(true);
  }
  void applyMode() override;
  void fillForm(const JsonValue& node) override;
  std::map<int, std::string> formValues() const override;
  std::optional<std::string> selectedProtocol() const override;
  void setSourceText(const std::string& text) override { editor->setPlainText(qs(text)); }
  std::string sourceText() const override { return editor->toPlainText().toStdString(); }
  void focusEditor() override;

  void updateVisibility();
  void fitWindow();

  std::unique_ptr<QWidget> window;
  QComboBox* picker = nullptr;
  PickerModel* pickerModel = nullptr;
  QLabel* origin = nullptr;
  QButtonGroup* mode = nullptr;
  QComboBox* typePicker = nullptr;
  std::vector<NodeFormField> fields;
  std::vector<QWidget*> controls;
  std::vector<QLabel*> labels;
  QWidget* grid = nullptr;
  QPlainTextEdit* editor = nullptr;
  QWidget* source = nullptr;
  QWidget* spacer = nullptr;
  QLabel* status = nullptr;
  QPushButton* save = nullptr;
  QPushButton* remove = nullptr;
  QPushButton* fromLink = nullptr;
  QPushButton* fromQR = nullptr;
  QPropertyAnimation* resize = nullptr;
  // Written only by applyMode; compared in the mode switch's handler.
  int shownMode = 0;  // the segment whose editor applyMode showed last
  std::unique_ptr<NodeManagerLogic> logic;
  // Set only when Options brought no alert presenter.
  std::unique_ptr<desktop::AlertPresenter> ownAlerts;
};

void NodeManagerWindowController::Impl::build(NodeManagerWindowController& controller,
                                              std::optional<std::string> preferred, Options options,
                                              std::weak_ptr<void> owner) {
  window = std::make_unique<QWidget>();
  window->setObjectName("nodeManagerWindow");
  window->setWindowTitle(qs(L("Qorvane · 节点管理", "Qorvane · Node Management")));
  window->setMinimumSize(common::contentMinimum(QSize(560, 300)));
  // The starting size; fitWindow later adjusts only the height.
  window->resize(640, 520);

  auto* root = new QVBoxLayout(window.get());
  root->setContentsMargins(24, 24, 24, 20);
  root->setSpacing(10);
  root->addWidget(smallWrappingLabel(L("添加新节点或编辑当前节点；手工改动在更新订阅后保留。",
                                       "Add a node or edit the current one. Your changes are kept "
                                       "when the subscription updates."),
                                     kSecondary13));
  root->addLayout(buildPicker());
  root->addLayout(buildQuickAdd());
  root->addWidget(buildGrid());
  // Both the source and the spacer stretch; applyMode hides one of them, so the other takes the
  // spare room.
  root->addWidget(buildSource(), 1);
  spacer = new QWidget;
  spacer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  root->addWidget(spacer, 1);
  status = smallWrappingLabel(L("正在读取节点…", "Reading nodes…"));
  status->setObjectName("status");
  root->addWidget(status);
  root->addLayout(buildButtons());

  // Animates the window's size property over 150 ms.
  resize = new QPropertyAnimation(window.get(), "size", window.get());
  resize->setDuration(150);

  // The logic must exist before wireActions, whose handlers call into it.
  makeLogic(controller, std::move(preferred), std::move(options), std::move(owner));
  wireActions();

  // Until the first node arrives, the rows of the protocol shown.
  updateVisibility();
  // Shows the stored mode's editor and sizes the window before it is shown.
  applyMode();
  common::centreOnPrimaryScreen(window.get());
  // Started last, once every widget and handler exists, because the first list reply fills them.
  logic->start();
}

// The node picker, the Form/Source switch beside it, the origin line under them.
QLayout* NodeManagerWindowController::Impl::buildPicker() {
  picker = new QComboBox;
  picker->setObjectName("picker");
  picker->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Long lists: no pass over every item to size the box or its list.
  picker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  picker->setMinimumContentsLength(16);
  // Uniform item sizes spare the list from measuring each row.
  if (auto* list = qobject_cast<QListView*>(picker->view())) list->setUniformItemSizes(true);
  pickerModel = new PickerModel(picker);
  picker->setModel(pickerModel);

  origin = smallWrappingLabel("");
  origin->setObjectName("origin");

  mode = new QButtonGroup(window.get());
  mode->setExclusive(true);
  QPushButton* formButton = pushButton(L("表单", "Form"));
  QPushButton* sourceButton = pushButton(L("源码", "Source"));
  formButton->setObjectName("modeForm");
  sourceButton->setObjectName("modeSource");
  for (QPushButton* button : {formButton, sourceButton}) button->setCheckable(true);
  mode->addButton(formButton, 0);
  mode->addButton(sourceButton, 1);
  // The last stored mode; anything but 1 opens in Form.
  int stored = appqt::user_defaults()->value(kModeKey, 0).toInt();
  mode->button(stored == 1 ? 1 : 0)->setChecked(true);

  auto* pickerRow = new QHBoxLayout;
  pickerRow->setSpacing(12);
  pickerRow->addWidget(picker, 1);
  auto* segments = new QHBoxLayout;
  segments->setSpacing(0);
  segments->addWidget(formButton);
  segments->addWidget(sourceButton);
  pickerRow->addLayout(segments);
  auto* pickerBlock = new QVBoxLayout;
  pickerBlock->setSpacing(5);
  pickerBlock->addLayout(pickerRow);
  pickerBlock->addWidget(origin);
  return pickerBlock;
}

// "Quick add": from a share link or a QR code picture.
QLayout* NodeManagerWindowController::Impl::buildQuickAdd() {
  fromLink = pushButton(L("从链接添加…", "From Link…"));
  fromLink->setObjectName("fromLink");
  fromQR = pushButton(L("从二维码图片添加…", "From QR Code Image…"));
  fromQR->setObjectName("fromQR");
  auto* quickAdd = new QHBoxLayout;
  quickAdd->setSpacing(8);
  quickAdd->addWidget(plainLabel(L("快速添加", "Quick add")));
  quickAdd->addWidget(fromLink);
  quickAdd->addWidget(fromQR);
  quickAdd->addStretch(1);
  return quickAdd;
}

// The form: the protocol row, then one labelled control per form row.
QWidget* NodeManagerWindowController::Impl::buildGrid() {
  typePicker = new QComboBox;
  typePicker->setObjectName("typePicker");
  // Protocols in nodeProtocols order; fillForm selects one by its title.
  for (const std::string& protocol : nodeProtocols()) typePicker->addItem(qs(protocol));

  fields = nodeFormFields();
  grid = new QWidget;
  grid->setObjectName("grid");
  auto* gridLayout = new QGridLayout(grid);
  gridLayout->setContentsMargins(0, 0, 0, 0);
  gridLayout->setVerticalSpacing(6);
  gridLayout->setHorizontalSpacing(12);
  gridLayout->setColumnMinimumWidth(0, 110);
  gridLayout->setColumnStretch(1, 1);
  auto addRow = [&](int row, QLabel* label, QWidget* control) {
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Named by its label for assistive tools: a check box has no title of
    // its own, and on Linux a pop-up is read by the label it is tied to.
    label->setBuddy(control);
    control->setAccessibleName(label->text());
    gridLayout->addWidget(label, row, 0);
    gridLayout->addWidget(control, row, 1);
  };
  addRow(0, plainLabel(L("协议", "Protocol")), typePicker);
  for (size_t i = 0; i < fields.size(); ++i) {
    const NodeFormField& field = fields[i];
    QWidget* control = makeFormControl(field);
    std::string name;
    // Joins the row's path with dots: row 3 with path {"tls", "sni"} is named "row:3:tls.sni".
    for (const std::string& key : field.path) name += (name.empty() ? "" : ".") + key;
    control->setObjectName(qs("row:" + std::to_string(i) + ":" + name));
    QLabel* label = plainLabel(field.title);
    // +1 because grid row 0 holds the protocol.
    addRow(static_cast<int>(i) + 1, label, control);
    // controls and labels share the index of fields, which formValues and updateVisibility rely
    // on.
    controls.push_back(control);
    labels.push_back(label);
  }
  return grid;
}

// The control of one form row, by its kind.
QWidget* NodeManagerWindowController::Impl::makeFormControl(const NodeFormField& field) {
  switch (field.kind) {
    case NodeFormField::Kind::choice: {
      // A fixed pop-up; fillForm may append a value its items lack.
      auto* popUp = new QComboBox;
      for (const std::string& item : field.items) popUp->addItem(qs(item));
      return popUp;
    }
    case NodeFormField::Kind::combo: {
      auto* combo = new QComboBox;
      // Editable, with NoInsert so typed text is never added to the list.
      combo->setEditable(true);
      combo->setInsertPolicy(QComboBox::NoInsert);
      for (const std::string& item : field.items) combo->addItem(qs(item));
      combo->completer()->setCompletionMode(QCompleter::InlineCompletion);
      return combo;
    }
    case NodeFormField::Kind::toggle:
      return new QCheckBox;
    case NodeFormField::Kind::text:
    case NodeFormField::Kind::number:
      break;
  }
  // Text and number rows are both line edits; only number rows get a placeholder, 443 for the port
  // and 0 otherwise.
  auto* line = new QLineEdit;
  if (field.kind == NodeFormField::Kind::number)
    line->setPlaceholderText(field.path == std::vector<std::string>{"port"} ? "443" : "0");
  return line;
}

// The source editor and its hint.
QWidget* NodeManagerWindowController::Impl::buildSource() {
  editor = new QPlainTextEdit;
  editor->setObjectName("source");
  // The system's fixed-width font at 12 pixels, for YAML/JSON alignment.
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPixelSize(12);
  editor->setFont(fixed);
  editor->setUndoRedoEnabled(true);
  editor->setMinimumHeight(260);
  editor->document()->setDocumentMargin(5);
  source = new QWidget;
  auto* sourceLayout = new QVBoxLayout(source);
  sourceLayout->setContentsMargins(0, 0, 0, 0);
  sourceLayout->setSpacing(6);
  sourceLayout->addWidget(editor, 1);
  QLabel* hint = smallWrappingLabel(
      L("粘贴 vless:// vmess:// ss:// trojan:// 链接，或单个节点的 Clash YAML/JSON。",
        "Paste a vless:// vmess:// ss:// trojan:// link, or one node's Clash YAML/JSON."));
  sourceLayout->addWidget(hint);
  // For assistive tools: named as its mode, described by the hint under it.
  editor->setAccessibleName(qs(L("源码", "Source")));
  editor->setAccessibleDescription(hint->text());
  return source;
}

// Save & Apply and Delete Node.
QLayout* NodeManagerWindowController::Impl::buildButtons() {
  save = pushButton(L("保存并应用", "Save & Apply"));
  save->setObjectName("save");
  remove = pushButton(L("删除节点", "Delete Node"));
  remove->setObjectName("remove");
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  buttons->addWidget(save);
  buttons->addWidget(remove);
  buttons->addStretch(1);
  return buttons;
}

// The decisions behind the window, over this view and the given services.
void NodeManagerWindowController::Impl::makeLogic(NodeManagerWindowController& controller,
                                                  std::optional<std::string> preferred,
                                                  Options options, std::weak_ptr<void> owner) {
  NodeManagerLogic::Services services;
  services.view = this;
  if (options.alerts == nullptr) {
    // The window then owns its dialog presenter for the logic's lifetime.
    ownAlerts = std::make_unique<desktop::DialogAlertPresenter>();
    options.alerts = ownAlerts.get();
  }
  services.alerts = options.alerts;
  services.startJob =
      options.startJob ? std::move(options.startJob) : shellJobStarter(std::move(owner));
  services.readQrCodes = qrCodeMessages;
  logic = std::make_unique<NodeManagerLogic>(std::move(services), std::move(preferred));
  // controller owns Impl, which owns the logic, so this reference lasts as long as the callback
  // can run.
  logic->onSaved = [&controller] {
    if (controller.onSaved) controller.onSaved();
  };
}

void NodeManagerWindowController::Impl::wireActions() {
  // The user's choices are actions, made by pointer, key or an assistive
  // tool; what the window fills in itself it fills with signals blocked.
  common::onChoice(picker, window.get(), [this] { logic->pick(); });
  // Changing the protocol or a fixed pop-up, such as the network, can change which rows apply.
  common::onChoice(typePicker, window.get(), [this] { updateVisibility(); });
  for (QWidget* control : controls) {
    auto* popUp = qobject_cast<QComboBox*>(control);
    // Editable combos are skipped: their typed text never changes the rows shown.
    if (popUp != nullptr && !popUp->isEditable())
      common::onChoice(popUp, window.get(), [this] { updateVisibility(); });
  }
  // Choosing the editor already shown converts nothing: it would replace
  // the form with the stale source text, or the typed source with the form.
  QObject::connect(mode, &QButtonGroup::idToggled, window.get(), [this](int id, bool checked) {
    // idToggled fires for the unchecked button too; only the newly checked one counts.
    if (checked && id != shownMode) logic->switchMode();
  });
  QObject::connect(save, &QPushButton::clicked, window.get(), [this] { logic->apply(); });
  QObject::connect(remove, &QPushButton::clicked, window.get(), [this] { logic->deleteNode(); });
  QObject::connect(fromLink, &QPushButton::clicked, window.get(), [this] { logic->importLink(); });
  QObject::connect(fromQR, &QPushButton::clicked, window.get(), [this] { logic->importQRCode(); });
  // Return saves; the source editor keeps it as a line break.
  common::setReturnButton(window.get(), save);
}

std::optional<std::string> NodeManagerWindowController::Impl::selectedNodeName() const {
  int index = picker->currentIndex();
  // -1 means no current item.
  if (index < 0) return std::nullopt;
  QVariant name = picker->itemData(index, kNameRole);
  // Only node rows carry a QString, so the new-node item and the separator give none.
  if (name.typeId() != QMetaType::QString) return std::nullopt;
  return name.toString().toStdString();
}

void NodeManagerWindowController::Impl::setBusy(bool busy) {
  // The picker and pop-ups are included so no new choice starts while a job runs.
  for (QWidget* control :
       std::initializer_list<QWidget*>{save, remove, picker, typePicker, fromLink, fromQR})
    control->setEnabled(!busy);
  for (QAbstractButton* button : mode->buttons()) button->setEnabled(!busy);
  // Read-only rather than disabled: the text stays selectable.
  editor->setReadOnly(busy);
}

void NodeManagerWindowController::Impl::applyMode() {
  // The only place shownMode changes.
  shownMode = mode->checkedId();
  bool form = shownMode == 0;
  grid->setVisible(form);
  spacer->setVisible(form);
  source->setVisible(!form);
  appqt::user_defaults()->setValue(kModeKey, mode->checkedId());
  fitWindow();
}

void NodeManagerWindowController::Impl::fillForm(const JsonValue& node) {
  const std::string* type = node.get_string("type");
  // A node without a type shows as vless.
  std::string protocol = type != nullptr ? *type : "vless";
  // The protocol pop-up uses itemChoice, other fixed pop-ups use popUpChoice.
  showChoice(typePicker, protocol, itemChoice(comboItems(typePicker), protocol));
  // Stops at the shorter of fields and controls.
  for (size_t i = 0; i < fields.size() && i < controls.size(); ++i) {
    std::string text = fieldText(node, fields[i]);
    QWidget* control = controls[i];
    if (auto* box = qobject_cast<QCheckBox*>(control)) {
      // Only the text "true" checks a toggle.
      box->setChecked(text == "true");
    } else if (auto* combo = qobject_cast<QComboBox*>(control);
               combo != nullptr && !combo->isEditable()) {
      // Fixed pop-ups go through popUpChoice, which may append a value not in their list.
      showChoice(combo, text, popUpChoice(comboItems(combo), text));
    } else if (combo != nullptr) {
      // Editable combos take any text as it stands.
      combo->setEditText(qs(text));
    } else if (auto* line = qobject_cast<QLineEdit*>(control)) {
      line->setText(qs(text));
    }
  }
  // Run once after every control is set, since the network pop-up decides which rows apply.
  updateVisibility();
}

std::map<int, std::string> NodeManagerWindowController::Impl::formValues() const {
  std::map<int, std::string> values;
  for (size_t i = 0; i < controls.size(); ++i) {
    QWidget* control = controls[i];
    std::string text;
    if (auto* box = qobject_cast<QCheckBox*>(control))
      text = box->isChecked() ? "true" : "";
    else if (auto* combo = qobject_cast<QComboBox*>(control))
      text = combo->currentText().toStdString();
    else if (auto* line = qobject_cast<QLineEdit*>(control))
      text = line->text().toStdString();
    // Every row is listed, hidden ones included, keyed by its fields index.
    values[static_cast<int>(i)] = text;
  }
  return values;
}

std::optional<std::string> NodeManagerWindowController::Impl::selectedProtocol() const {
  // An empty pop-up has no protocol.
  if (typePicker->currentIndex() < 0) return std::nullopt;
  return typePicker->currentText().toStdString();
}

void NodeManagerWindowController::Impl::focusEditor() {
  if (mode->checkedId() == 1) {
    editor->setFocus();
  } else if (!controls.empty()) {
    controls.front()->setFocus();
  }
}

void NodeManagerWindowController::Impl::updateVisibility() {
  std::string protocol =
      typePicker->currentIndex() >= 0 ? typePicker->currentText().toStdString() : "";
  // tcp is assumed when no network row exists or it has no selection.
  std::string network = "tcp";
  for (size_t i = 0; i < fields.size() && i < controls.size(); ++i) {
    if (fields[i].path != std::vector<std::string>{"network"}) continue;
    auto* popUp = qobject_cast<QComboBox*>(controls[i]);
    if (popUp != nullptr && !popUp->isEditable() && popUp->currentIndex() >= 0)
      network = popUp->currentText().toStdString();
  }
  for (size_t i = 0; i < fields.size() && i < controls.size(); ++i) {
    // A row shows only when it matches both the protocol and the network.
    bool shown = fields[i].matches(protocol, network);
    labels[i]->setVisible(shown);
    controls[i]->setVisible(shown);
  }
  // Invalidated so hidden rows give up their space before fitWindow measures.
  grid->layout()->invalidate();
  grid->updateGeometry();
  // In Source mode the grid is hidden, so its rows do not change the window's height.
  if (mode->checkedId() == 0) fitWindow();
}

void NodeManagerWindowController::Impl::fitWindow() {
  QLayout* layout = window->layout();
  if (layout == nullptr) return;
  layout->activate();
  int width = window->width();
  // Height-for-width covers the wrapping labels, whose height depends on the window's width.
  int target = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                           : layout->totalSizeHint().height();
  target = std::max(target, window->minimumHeight());
  // While an animation runs its end value is compared, so a repeated call with the same target
  // does not restart it.
  int current = resize->state() == QAbstractAnimation::Running
                    ? resize->endValue().toSize().height()
                    : window->height();
  // A window of 520 and a target of 521 are left as they are.
  if (std::abs(current - target) <= 1) return;
  // Qt's y is the window's top edge: changing the height alone keeps the top where it is.
  if (window->isVisible()) {
    resize->stop();
    resize->setStartValue(window->size());
    resize->setEndValue(QSize(width, target));
    resize->start();
  } else {
    // A hidden window is resized at once, without animation.
    window->resize(width, target);
  }
}

// ---- controller ----

NodeManagerWindowController::NodeManagerWindowController() : impl_(std::make_unique<Impl>()) {}
NodeManagerWindowController::~NodeManagerWindowController() = default;

std::shared_ptr<NodeManagerWindowController> NodeManagerWindowController::create(
    std::optional<std::string> preferred, Options options) {
  std::shared_ptr<NodeManagerWindowController> controller(new NodeManagerWindowController);
  // The controller already lives in a shared_ptr here, so build gets a weak owner taken from it.
  controller->impl_->build(*controller, std::move(preferred), std::move(options), controller);
  return controller;
}

std::shared_ptr<NodeManagerWindowController> NodeManagerWindowController::create(
    std::optional<std::string> preferred) {
  // Default Options: a dialog alert presenter and the shell job starter.
  return create(std::move(preferred), Options{});
}

void NodeManagerWindowController::show() {
  common::showWindow(impl_->window.get());
}

QWidget* NodeManagerWindowController::window() const {
  return impl_->window.get();
}

}  // namespace qorvane::ui
