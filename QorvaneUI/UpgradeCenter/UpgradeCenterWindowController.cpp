/*
 * Builds the Upgrade Center's widgets and fills them from the model's computed display. The
 * controller owns the top-level window. render() takes a fresh display from upgradeCenterDisplay
 * and hands each row to its UpgradeRowView, which updates its labels, bar and button and then
 * places its children with upgradeCardLayout. The check button calls the coordinator's check. A
 * row button goes through confirmUpgrade, which asks first only when upgradeConfirmation returns a
 * question. The preview functions draw the same window over a throw-away coordinator into a PNG.
 */
#include "QorvaneUI/UpgradeCenter/UpgradeCenterWindowController.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <algorithm>

#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "QorvaneUI/UpgradeCenter/UpgradeSettings.h"
#include "desktop/AlertDialog.h"

namespace qorvane::ui {

using common::qs;

namespace {

// The card's button keeps its width: a title too wide for it in the
// application's font is set a size or two smaller instead of being cut.
void fitTitle(QPushButton* button) {
  QFont font = QApplication::font(button);
  int size = QFontInfo(font).pixelSize();
  // The search starts at the application font's pixel size and steps down one pixel at a time
  // until the style's push-button size, margins included, fits the fixed width. It stops at 9 even
  // if the title is still too wide; a start at or below 9 is tried only once.
  for (;; --size) {
    font.setPixelSize(size);
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    QSize text = QFontMetrics(font).size(Qt::TextShowMnemonic, button->text());
    QSize needed = button->style()->sizeFromContents(QStyle::CT_PushButton, &option, text, button);
    if (needed.width() <= kUpgradeButtonWidth || size <= kSmallestButtonText) break;
  }
  button->setFont(font);
}

}  // namespace

UpgradeDownloadBar::UpgradeDownloadBar(QWidget* parent) : QWidget(parent) {}

void UpgradeDownloadBar::setFraction(double fraction) {
  // An unchanged fraction causes no repaint; the starting value is 0.
  if (fraction == fraction_) return;
  fraction_ = fraction;
  update();
}

void UpgradeDownloadBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QRectF bounds(rect());
  painter.setBrush(common::colour(ColourRole::quaternaryLabel));
  // The whole rounded track is drawn first; the accent fill is painted over its left part only
  // when barFillWidth gives a width.
  painter.drawRoundedRect(bounds, kUpgradeBarRadius, kUpgradeBarRadius);
  std::optional<double> fill = barFillWidth(fraction_, bounds.width());
  if (!fill) return;
  painter.setBrush(common::colour(ColourRole::accent));
  painter.drawRoundedRect(QRectF(bounds.x(), bounds.y(), *fill, bounds.height()), kUpgradeBarRadius,
                          kUpgradeBarRadius);
}

UpgradeRowView::UpgradeRowView(UpgradeComponent component, const std::string& dotName,
                               QWidget* parent)
    : QWidget(parent), component_(component) {
  setFixedHeight(kUpgradeCardHeight);

  dot_ = new QLabel(QStringLiteral("●"), this);
  common::applyStyle(dot_, kUpgradeDotStyle);
  dot_->setAccessibleName(qs(dotName));
  dot_->hide();

  title_ = new QLabel(qs(std::string(ui::title(component))), this);
  // The title is set once here and apply never changes it; plain text keeps characters such as <
  // or & literal.
  title_->setTextFormat(Qt::PlainText);
  common::applyStyle(title_, kUpgradeTitleStyle);

  detail_ = new QLabel(this);
  detail_->setTextFormat(Qt::PlainText);
  common::applyStyle(detail_, kUpgradeDetailStyle);

  state_ = common::makeLabel("", kUpgradeDetailStyle, 2);
  state_->setParent(this);
  state_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  bar_ = new UpgradeDownloadBar(this);
  bar_->hide();

  button_ = new QPushButton(this);
  button_->setFixedWidth(kUpgradeButtonWidth);
}

void UpgradeRowView::apply(const UpgradeRowDisplay& display) {
  dot_->setVisible(display.dot);
  detail_->setText(qs(display.detail));
  state_->setText(qs(display.state));
  // progressDisplay_ starts hidden, so the first display with a fraction shows the bar. A display
  // without a fraction hides it, and an unchanged display leaves the bar alone.
  if (display.bar != progressDisplay_) {
    if (display.bar.fraction) {
      bar_->show();
      bar_->setFraction(*display.bar.fraction);
    } else {
      bar_->hide();
    }
    progressDisplay_ = display.bar;
  }
  // Comparing against the converted title refits the font only when the text really changes,
  // because fitTitle measures several sizes.
  if (button_->text() != common::buttonTitle(display.button)) {
    button_->setText(common::buttonTitle(display.button));
    fitTitle(button_);
  }
  button_->setEnabled(display.buttonEnabled);
  button_->setAccessibleName(qs(display.accessibleName));
  // Placement is redone on every apply because the labels' size hints follow their new texts.
  place();
}

void UpgradeRowView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(common::colour(ColourRole::separator), 1));
  painter.setBrush(Qt::NoBrush);
  // Inset by half a pixel so the 1-pixel outline falls inside the widget and is not clipped at its
  // edges.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kUpgradeCardRadius,
                          kUpgradeCardRadius);
}

void UpgradeRowView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void UpgradeRowView::place() {
  CardSizes sizes;
  sizes.width = width();
  sizes.height = height();
  QSize title = title_->sizeHint(), dot = dot_->sizeHint(), detail = detail_->sizeHint();
  sizes.titleWidth = title.width();
  sizes.titleHeight = title.height();
  sizes.dotWidth = dot.width();
  sizes.dotHeight = dot.height();
  sizes.detailWidth = detail.width();
  sizes.detailHeight = detail.height();
  // The lambda is called only inside upgradeCardLayout, while this view exists; the wrapped height
  // is capped at the label's maximum height.
  sizes.stateHeight = [this](int width) {
    return std::min(state_->heightForWidth(width), state_->maximumHeight());
  };
  sizes.buttonHeight = button_->sizeHint().height();
  CardLayout layout = upgradeCardLayout(sizes);
  auto rect = [](const CardRect& r) { return QRect(r.x, r.y, r.width, r.height); };
  dot_->setGeometry(rect(layout.dot));
  title_->setGeometry(rect(layout.title));
  detail_->setGeometry(rect(layout.detail));
  state_->setGeometry(rect(layout.state));
  bar_->setGeometry(rect(layout.bar));
  button_->setGeometry(rect(layout.button));
}

UpgradeCenterWindowController::UpgradeCenterWindowController(
    std::shared_ptr<UpgradeCoordinator> coordinator,
    std::shared_ptr<desktop::AlertPresenter> alerts)
    : coordinator_(std::move(coordinator)), alerts_(std::move(alerts)) {
  // A null presenter is replaced by the dialog one, so confirmUpgrade can always call alerts_.
  if (!alerts_) alerts_ = std::make_shared<desktop::DialogAlertPresenter>();
  // The views must exist before render fills them, and the window must have its fixed size before
  // it is centred.
  buildContent();
  render();
  common::centreOnPrimaryScreen(window_.get());
}

UpgradeCenterWindowController::~UpgradeCenterWindowController() = default;

void UpgradeCenterWindowController::buildContent() {
  UpgradeCenterTexts texts = upgradeCenterTexts();
  // The window has no parent and is owned by window_, so it goes away with the controller.
  window_ = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint |
                                                   Qt::WindowCloseButtonHint |
                                                   Qt::WindowMinimizeButtonHint);
  window_->setWindowTitle(qs(texts.windowTitle));
  window_->setFixedSize(kUpgradeCenterWidth, kUpgradeCenterHeight);

  auto* column = new QVBoxLayout(window_.get());
  column->setContentsMargins(24, 20, 24, 18);
  column->setSpacing(10);
  column->addWidget(common::makeLabel(texts.headline, kUpgradeHeadlineStyle));
  column->addWidget(common::makeLabel(texts.note, kUpgradeNoteStyle));

  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  last_ = common::makeLabel("", kUpgradeSmallStyle, 1);
  last_->setWordWrap(false);
  check_ = new QPushButton;
  // With this as the context object, the connection ends when the controller is destroyed.
  QObject::connect(check_, &QPushButton::clicked, this, [this] { checkNow(); });
  row->addWidget(last_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  row->addWidget(check_, 0, Qt::AlignVCenter);
  column->addWidget(header);

  for (UpgradeComponent component : kUpgradeComponents) {
    auto* view = new UpgradeRowView(component, texts.dot);
    // component is captured by value, so each card's button upgrades its own component.
    QObject::connect(view->button(), &QPushButton::clicked, this,
                     [this, component] { confirmUpgrade(component); });
    rowViews_[component] = view;
    column->addWidget(view);
  }
  column->addWidget(common::makeLabel(texts.footer, kUpgradeSmallStyle));
  // What the column does not fill stays below it.
  column->addStretch(1);
}

void UpgradeCenterWindowController::render() {
  UpgradeCenterDisplay display = upgradeCenterDisplay(*coordinator_);
  last_->setText(qs(display.lastChecked));
  check_->setText(common::buttonTitle(display.check));
  check_->setEnabled(display.checkEnabled);
  // Rows and views both come from kUpgradeComponents, so at() finds a view for each row.
  for (const UpgradeRowDisplay& row : display.rows) rowViews_.at(row.component)->apply(row);
}

void UpgradeCenterWindowController::show() {
  render();
  common::showWindow(window_.get());
}

void UpgradeCenterWindowController::close() {
  window_->close();
}

void UpgradeCenterWindowController::checkNow() {
  coordinator_->check();
}

void UpgradeCenterWindowController::confirmUpgrade(UpgradeComponent component) {
  // The alert runs an event loop: the window may be dropped meanwhile.
  std::shared_ptr<UpgradeCoordinator> coordinator = coordinator_;
  if (std::optional<UpgradeConfirmation> question = upgradeConfirmation(*coordinator, component)) {
    std::shared_ptr<desktop::AlertPresenter> alerts = alerts_;
    // Index 0 is the upgrade button; Cancel, Escape or any other answer returns without starting.
    // Any component other than the application, or the application without a known release, goes
    // straight to the upgrade.
    if (alerts->run(upgradeAlert(*question, window_.get())).button != 0) return;
  }
  coordinator->startUpgrade(component);
}

desktop::Alert upgradeAlert(const UpgradeConfirmation& question, QWidget* window) {
  desktop::Alert alert;
  alert.message = question.message;
  alert.informative = question.informative;
  alert.buttons = question.buttons;
  alert.cancelButton = 1;  // "Cancel"
  alert.window = window;
  return alert;
}

std::shared_ptr<UpgradeCoordinator> previewCoordinator(bool previewProgress,
                                                       bool previewApplication, bool knownTotal) {
  UpgradeCoordinatorOptions options;
  options.directory = coreHome();
  // A throw-away store: the preview writes nothing into the settings folder.
  options.settings = std::make_shared<MemoryUpgradeSettings>();
  auto coordinator = UpgradeCoordinator::create(std::move(options));
  coordinator->preparePreview(previewProgress, previewApplication, knownTotal);
  return coordinator;
}

int renderUpgradeCenterPreview(const std::string& path, bool previewProgress,
                               bool previewApplication) {
  UpgradeCenterWindowController controller(previewCoordinator(previewProgress, previewApplication));
  QWidget* window = controller.window();
  QImage drawn = common::renderImage(window);
  // A failed draw returns 1 before any file is written.
  if (drawn.isNull()) return 1;
  QImage image(kUpgradeCenterWidth, kUpgradeCenterHeight, QImage::Format_ARGB32);
  if (image.isNull()) return 1;
  // The canvas is filled with the window colour, so parts the drawn image leaves transparent are
  // not saved as clear pixels.
  image.fill(window->palette().color(QPalette::Window));
  {
    // The painter lives in its own block so that it has finished with the image before the image
    // is saved.
    QPainter painter(&image);
    // A drawn image of another size is scaled into the fixed rectangle, so the file is always 620
    // × 650 pixels.
    painter.drawImage(QRect(0, 0, kUpgradeCenterWidth, kUpgradeCenterHeight), drawn);
  }
  return image.save(qs(path), "PNG") ? 0 : 1;
}

}  // namespace qorvane::ui
