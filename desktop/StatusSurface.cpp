/*
 * Backs the status item with a tray icon: the surface stores the icon, badge flag, title and tool
 * tip, and rebuilds the tray's icon or tool tip from them on each change. The badge comes from an
 * icon engine that paints the base icon and then a red dot. A left click pops up the stored menu
 * at the pointer.
 */
#include "desktop/StatusSurface.h"

#include <QCursor>
#include <QIconEngine>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "base/unicode.h"
#include "desktop/SystemColours.h"

namespace qorvane::desktop {

namespace {

class BadgeIconEngine : public QIconEngine {
 public:
  explicit BadgeIconEngine(QIcon base) : base_(std::move(base)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    base_.paint(painter, rect, Qt::AlignCenter, mode, state);
    // A third of the icon, in its top right corner.
    qreal side = rect.width() / 3.0;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(systemRed());
    // QRect::right() is one less than left plus width, hence the +1; a 24-pixel rect gives side 8
    // and a dot from x 16 to 24.
    painter->drawEllipse(QRectF(rect.right() + 1 - side, rect.top(), side, side));
    painter->restore();
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  // Qt asks with the size in device pixels already.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                       qreal scale) override {
    // The image is painted in device pixels and then given the scale, so the pixmap reports its
    // logical size.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      paint(&painter, image.rect(), mode, state);
    }
    image.setDevicePixelRatio(scale);
    return QPixmap::fromImage(std::move(image));
  }

  // The engine paints at any size, so the requested size is also the actual one.
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
  QIconEngine* clone() const override { return new BadgeIconEngine(base_); }
  QString key() const override { return QStringLiteral("qorvane-badge"); }

 private:
  QIcon base_;
};

}  // namespace

QIcon iconWithBadge(const QIcon& icon) {
  return QIcon(new BadgeIconEngine(icon));
}

QString statusToolTip(const std::string& title, const std::string& toolTip) {
  QString first = QString::fromStdString(std::string(trim_unicode_space(title)));
  QString rest = QString::fromStdString(toolTip);
  if (first.isEmpty()) return rest;
  if (rest.isEmpty()) return first;
  // Title " Off" with tool tip "Down 2 MB/s" gives "Off", a line break, then that text; the tool
  // tip itself is not trimmed.
  return first + QLatin1Char('\n') + rest;
}

TrayStatusSurface::TrayStatusSurface() : tray_(std::make_unique<QSystemTrayIcon>()) {
  // The tray is the connection's context object, so the connection ends with the tray the surface
  // owns.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) { activated(reason); });
}

TrayStatusSurface::~TrayStatusSurface() = default;

void TrayStatusSurface::setIcon(const QIcon& icon) {
  icon_ = icon;
  updateIcon();
}

void TrayStatusSurface::setTitle(const std::string& title) {
  title_ = title;
  // Title and tool tip are stored separately and recombined on each change, so setting one keeps
  // the other.
  tray_->setToolTip(shownToolTip());
}

void TrayStatusSurface::setToolTip(const std::string& toolTip) {
  toolTip_ = toolTip;
  tray_->setToolTip(shownToolTip());
}

void TrayStatusSurface::setBadge(bool shown) {
  // An unchanged flag skips rebuilding the badge icon.
  if (badge_ == shown) return;
  badge_ = shown;
  updateIcon();
}

void TrayStatusSurface::setMenu(QMenu* menu) {
  menu_ = menu;
  // menu_ is a QPointer, so a menu deleted elsewhere reads as null, which activated checks.
  tray_->setContextMenu(menu);
}

bool TrayStatusSurface::hasButton() const {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

QIcon TrayStatusSurface::shownIcon() const {
  return badge_ ? iconWithBadge(icon_) : icon_;
}

QString TrayStatusSurface::shownToolTip() const {
  return statusToolTip(title_, toolTip_);
}

void TrayStatusSurface::activated(QSystemTrayIcon::ActivationReason reason) {
  // A right click opens the context menu through the tray host; a left click
  // only reports itself, so the same menu opens at the pointer.
  if (reason != QSystemTrayIcon::Trigger || menu_.isNull() || menu_->isVisible()) return;
  menu_->popup(QCursor::pos());
}

void TrayStatusSurface::updateIcon() {
  tray_->setIcon(shownIcon());
  // Shown once there is something to show; a tray host that appears later
  // picks it up.
  if (!tray_->isVisible()) tray_->show();
}

}  // namespace qorvane::desktop
