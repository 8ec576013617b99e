// The status item: on Linux a tray icon. A tray icon shows no text, so the
// status button's title becomes the first line of the tool tip, and the
// update badge is painted into the icon. The menu opens on a left click as
// on a right one, as a status item's menu does. Without a tray host the
// application still runs: the surface keeps every value and shows them once a
// host appears.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>
#include <string>

class QMenu;

namespace qorvane::desktop {

class StatusSurface {
 public:
  virtual ~StatusSurface() = default;
  virtual void setIcon(const QIcon& icon) = 0;
  // The status button's text (" Off", a speed text); shown as the tool tip's first line.
  virtual void setTitle(const std::string& title) = 0;
  virtual void setToolTip(const std::string& toolTip) = 0;
  // The small red dot of an available update.
  virtual void setBadge(bool shown) = 0;
  // The menu the item opens; the caller keeps it alive.
  virtual void setMenu(QMenu* menu) = 0;
  // Whether a tray host shows the item now.
  virtual bool hasButton() const = 0;
};

// icon with a red dot in its top right corner, painted at any size.
QIcon iconWithBadge(const QIcon& icon);

// The tray's tool tip: the title without its surrounding spaces, then the tool tip.
QString statusToolTip(const std::string& title, const std::string& toolTip);

class TrayStatusSurface : public StatusSurface {
 public:
  TrayStatusSurface();
  ~TrayStatusSurface() override;

  void setIcon(const QIcon& icon) override;
  void setTitle(const std::string& title) override;
  void setToolTip(const std::string& toolTip) override;
  void setBadge(bool shown) override;
  void setMenu(QMenu* menu) override;
  bool hasButton() const override;

  // What the tray is given.
  QIcon shownIcon() const;
  QString shownToolTip() const;
  // The tray icon itself, whose clicks the surface answers.
  QSystemTrayIcon& tray() { return *tray_; }

 private:
  void updateIcon();
  void activated(QSystemTrayIcon::ActivationReason reason);

  std::unique_ptr<QSystemTrayIcon> tray_;
  QPointer<QMenu> menu_;
  QIcon icon_;
  bool badge_ = false;
  std::string title_;
  std::string toolTip_;
};

}  // namespace qorvane::desktop
