// The status menu shown as a QMenu: a thin view over the menu model that
// follows every change. Tags ride in QAction::data and every action goes to
// one handler; key equivalents become Ctrl shortcuts; tool tips show; "&"
// in a title is shown as written. A mixed state, which QAction lacks, shows
// unchecked. GUI thread only.
#pragma once

#include <QColor>
#include <QString>
#include <functional>
#include <memory>
#include <unordered_map>

#include "app/menu.h"

class QAction;
class QMenu;

namespace qorvane::app {

// The colour a symbol is painted in.
QColor symbol_colour(SymbolColour colour);

// A menu title for Qt: "&" marks no shortcut.
QString menu_title(const std::string& title);

class MenuView : public MenuObserver {
 public:
  // on_action gets the tag of every triggered action; on_open runs whenever
  // any of the menus is about to show.
  MenuView(MenuPtr menu, std::function<void(int tag)> on_action, std::function<void()> on_open);
  ~MenuView() override;
  MenuView(const MenuView&) = delete;
  MenuView& operator=(const MenuView&) = delete;

  QMenu* menu() const;
  // The QMenu showing a model menu, or the action showing an item; null when
  // not shown here.
  QMenu* menuFor(const Menu& menu) const;
  QAction* actionFor(const MenuItem& item) const;

 private:
  struct ShownMenu {
    MenuPtr model;
    QMenu* menu = nullptr;
  };
  struct ShownItem {
    MenuItemPtr model;
    QAction* action = nullptr;
  };

  void itemsReplaced(const Menu& menu) override;
  void itemChanged(const MenuItem& item) override;

  QMenu* show(const MenuPtr& menu);
  void fill(const Menu& menu, QMenu* qmenu);
  void apply(const MenuItem& item, QAction* action);
  // Stops showing a menu and its submenus.
  void forget(const Menu& menu);
  void forgetItems(const Menu& menu);

  std::function<void(int)> onAction_;
  std::function<void()> onOpen_;
  std::unique_ptr<QMenu> root_;
  MenuPtr rootModel_;
  std::unordered_map<const Menu*, ShownMenu> menus_;
  std::unordered_map<const MenuItem*, ShownItem> items_;
};

}  // namespace qorvane::app
