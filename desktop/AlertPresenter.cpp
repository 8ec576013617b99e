#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "desktop/AlertDialog.h"

namespace qorvane::desktop {

namespace {

constexpr int kIconSide = 64;
constexpr int kTextWidth = 360;

QString text(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

// Whether every code point is in the family itself (no fallback).
bool familyHas(const QString& family, const std::vector<char32_t>& codePoints) {
  QFont font(family);
  font.setStyleStrategy(QFont::NoFontMerging);
  QFontMetrics metrics(font);
  for (char32_t c : codePoints)
    if (!metrics.inFontUcs4(c)) return false;
  return true;
}

// Emoji such as "🆕" are in the CJK fonts too, drawn grey like a missing
// glyph, and Qt takes the first family that has a glyph. A text holding
// emoji therefore goes through a family without them first, then the colour
// emoji font, then the label's own families; other texts keep their font.
void useColourEmoji(QLabel* label) {
  std::vector<char32_t> emoji;
  for (char32_t c : label->text().toUcs4())
    if (c >= 0x1F000) emoji.push_back(c);  // the emoji planes' blocks
  if (emoji.empty()) return;
  // fontconfig's generic family for colour emoji.
  QString colour = QFontInfo(QFont(QStringLiteral("emoji"))).family();
  if (!familyHas(colour, emoji)) return;

  QFont font = label->font();
  QString own = QFontInfo(font).family();
  QString first;
  for (const QString& family : {own, QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans"),
                                QStringLiteral("Liberation Sans")}) {
    bool lacksAll = std::none_of(emoji.begin(), emoji.end(),
                                 [&](char32_t c) { return familyHas(family, {c}); });
    if (lacksAll && QFontDatabase::hasFamily(family)) {
      first = family;
      break;
    }
  }
  if (first.isEmpty()) return;
  font.setFamilies({first, colour, own});
  label->setFont(font);
}

// Outside texts (error messages, addresses) are shown as they are: never as
// rich text, and "&" is no mnemonic.
QLabel* plainLabel(const std::string& utf8) {
  auto* label = new QLabel(text(utf8));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  useColourEmoji(label);
  return label;
}

QString buttonText(const std::string& utf8) {
  return text(utf8).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QIcon alertIcon(const QWidget* widget, AlertStyle style) {
  if (style == AlertStyle::warning)
    return widget->style()->standardIcon(QStyle::SP_MessageBoxWarning);
  QIcon icon = QApplication::windowIcon();
  if (!icon.isNull()) return icon;
  return widget->style()->standardIcon(QStyle::SP_MessageBoxInformation);
}

}  // namespace

AlertDialog::AlertDialog(const Alert& alert, QWidget* parent)
    : QDialog(parent), cancel_(alert.cancelButton), pressed_(alert.cancelButton.value_or(0)) {
  setWindowTitle(QStringLiteral("Qorvane"));

  auto* icon = new QLabel;
  icon->setPixmap(alertIcon(this, alert.style).pixmap(kIconSide, kIconSide));
  icon->setAlignment(Qt::AlignTop);

  QLabel* message = plainLabel(alert.message);
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(8);
  texts->addWidget(message);
  if (!alert.informative.empty()) {
    QLabel* informative = plainLabel(alert.informative);
    informative->setMinimumWidth(kTextWidth);
    texts->addWidget(informative);
  }
  if (alert.field) {
    field_ = new QLineEdit(text(alert.field->text));
    field_->setPlaceholderText(text(alert.field->placeholder));
    field_->setFixedWidth(alert.field->width);
    // Assistive tools name the field by what the alert asks for.
    field_->setAccessibleName(text(alert.message));
    texts->addWidget(field_);
  }
  texts->addStretch();

  auto* body = new QHBoxLayout;
  body->setSpacing(16);
  body->addWidget(icon, 0, Qt::AlignTop);
  body->addLayout(texts, 1);

  // The first button stands rightmost, as the default.
  auto* row = new QHBoxLayout;
  row->addStretch();
  buttons_.resize(alert.buttons.size());
  for (size_t i = alert.buttons.size(); i-- > 0;) {
    auto* button = new QPushButton(buttonText(alert.buttons[i]));
    button->setAutoDefault(false);
    button->setDefault(i == 0);
    connect(button, &QPushButton::clicked, this, [this, i] {
      pressed_ = i;
      done(QDialog::Accepted);
    });
    buttons_[i] = button;
    row->addWidget(button);
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 16);
  layout->setSpacing(16);
  layout->addLayout(body);
  layout->addLayout(row);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  if (field_) field_->setFocus();
}

QPushButton* AlertDialog::button(size_t index) const {
  return index < buttons_.size() ? buttons_[index] : nullptr;
}

AlertResponse AlertDialog::response() const {
  return {pressed_, field_ ? field_->text().toStdString() : std::string()};
}

void AlertDialog::reject() {
  // Like a system alert: Escape only means the cancel button.
  if (!cancel_) return;
  pressed_ = *cancel_;
  QDialog::reject();
}

AlertResponse DialogAlertPresenter::run(const Alert& alert) {
  // On the heap: a window that closes for good takes its sheet with it.
  QPointer<AlertDialog> dialog = new AlertDialog(alert, alert.window);
  if (alert.window != nullptr) dialog->setWindowModality(Qt::WindowModal);
  if (alert.activate) {
    // Once exec has shown it modally.
    QTimer::singleShot(0, dialog.data(), [dialog] {
      dialog->raise();
      dialog->activateWindow();
    });
  }
  dialog->exec();
  // Gone with its window: as if cancelled.
  if (dialog.isNull()) return {alert.cancelButton.value_or(0), {}};
  AlertResponse response = dialog->response();
  delete dialog;
  return response;
}

std::optional<std::string> DialogAlertPresenter::chooseImage(const std::string& message) {
  QString file = QFileDialog::getOpenFileName(nullptr, text(message), QString(),
                                              QString::fromStdString(imageFileFilter()));
  if (file.isEmpty()) return std::nullopt;
  return file.toStdString();
}

std::optional<std::string> DialogAlertPresenter::clipboardText() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (data == nullptr || !data->hasText()) return std::nullopt;
  return data->text().toStdString();
}

std::string imageFileFilter() {
  QStringList patterns;
  for (const QByteArray& format : QImageReader::supportedImageFormats())
    patterns << QStringLiteral("*.") + QString::fromLatin1(format);
  return "Images (" + patterns.join(QLatin1Char(' ')).toStdString() + ")";
}

void DialogAlertPresenter::runSheet(const Alert& alert, QWidget* window, Answered answered) {
  auto* dialog = new AlertDialog(alert, window);
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answered = std::move(answered)] {
    AlertResponse response = dialog->response();
    dialog->deleteLater();
    if (answered) answered(response);
  });
  showSheet(dialog, window);
}

void DialogAlertPresenter::showSheet(QDialog* sheet, QWidget* window) {
  if (sheet->parentWidget() != window) sheet->setParent(window, sheet->windowFlags());
  // Modal to its window only, like a sheet; the window's own title stays.
  sheet->setWindowModality(Qt::WindowModal);
  sheet->open();
}

}  // namespace qorvane::desktop
