/*
 * Mirrors a Menu model tree into Qt widgets. The constructor builds the root QMenu. show creates
 * one child QMenu per submenu model the first time it is met, fill adds one QAction per
 * non-separator item, and apply copies every item field onto its action. menus_ and items_ map
 * model pointers to their widgets and hold shared pointers to the models. The view observes each
 * menu it shows: itemChanged reapplies one item, and itemsReplaced rebuilds one menu's actions and
 * drops submenus no longer reached.
 */
#include "app/menu_view.h"

#include <QAction>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QPalette>
#include <unordered_set>

#include "desktop/SymbolImage.h"
#include "desktop/SystemColours.h"

namespace qorvane::app {

// secondary_label is read from the application palette at call time, so it follows the current
// theme. The black after the switch is reached only for a value outside the enum.
QColor symbol_colour(SymbolColour colour) {
  switch (colour) {
    case SymbolColour::white:
      return QColor(Qt::white);
    case SymbolColour::secondary_label:
      return QGuiApplication::palette().color(QPalette::PlaceholderText);
    case SymbolColour::system_green:
      return desktop::systemGreen();
    case SymbolColour::system_yellow:
      return desktop::systemYellow();
    case SymbolColour::system_red:
      return desktop::systemRed();
    case SymbolColour::system_blue:
      return desktop::systemBlue();
  }
  return QColor(Qt::black);
}

QString menu_title(const std::string& title) {
  // Qt takes the character after a single '&' as a mnemonic. Doubling it makes "Nodes &
  // Subscription" become "Nodes && Subscription", which Qt shows with one '&'.
  return QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

MenuView::MenuView(MenuPtr menu, std::function<void(int tag)> on_action,
                   std::function<void()> on_open)
    : onAction_(std::move(on_action)),
      onOpen_(std::move(on_open)),
      root_(std::make_unique<QMenu>()),
      rootModel_(std::move(menu)) {
  root_->setToolTipsVisible(true);
  QObject::connect(root_.get(), &QMenu::aboutToShow, [this] {
    if (onOpen_) onOpen_();
  });
  menus_[rootModel_.get()] = {rootModel_, root_.get()};
  rootModel_->setObserver(this);
  fill(*rootModel_, root_.get());
}

MenuView::~MenuView() {
  for (auto& [model, shown] : menus_) shown.model->setObserver(nullptr);
}

QMenu* MenuView::menu() const {
  return root_.get();
}

QMenu* MenuView::menuFor(const Menu& menu) const {
  auto found = menus_.find(&menu);
  return found == menus_.end() ? nullptr : found->second.menu;
}

QAction* MenuView::actionFor(const MenuItem& item) const {
  auto found = items_.find(&item);
  return found == items_.end() ? nullptr : found->second.action;
}

QMenu* MenuView::show(const MenuPtr& menu) {
  // A model menu that is reached a second time returns the QMenu made the first time, so apply can
  // call show on every update.
  if (QMenu* shown = menuFor(*menu)) return shown;
  // Owned by the root, so every submenu goes with the view.
  auto* qmenu = new QMenu(root_.get());
  qmenu->setTitle(menu_title(menu->title()));
  qmenu->setToolTipsVisible(true);
  QObject::connect(qmenu, &QMenu::aboutToShow, [this] {
    if (onOpen_) onOpen_();
  });
  menus_[menu.get()] = {menu, qmenu};
  menu->setObserver(this);
  fill(*menu, qmenu);
  return qmenu;
}

void MenuView::fill(const Menu& menu, QMenu* qmenu) {
  for (const MenuItemPtr& item : menu.items()) {
    if (item->isSeparator()) {
      qmenu->addSeparator();
      continue;
    }
    auto* action = new QAction(qmenu);
    apply(*item, action);
    // The one handler of every action; the tag is read when it fires.
    QObject::connect(action, &QAction::triggered, [this, action] {
      if (onAction_) onAction_(action->data().toInt());
    });
    qmenu->addAction(action);
    items_[item.get()] = {item, action};
  }
}

void MenuView::apply(const MenuItem& item, QAction* action) {
  action->setText(menu_title(item.title()));
  action->setData(item.tag());
  action->setEnabled(item.enabled());
  bool on = item.state() == ItemState::on;
  // The action is checkable only when the state is on, so off and mixed both show as a plain
  // unchecked action.
  action->setCheckable(on);
  action->setChecked(on);
  action->setToolTip(QString::fromStdString(item.toolTip()));
  if (item.key().empty()) {
    action->setShortcut(QKeySequence());
  } else {
    action->setShortcut(
        QKeySequence(QStringLiteral("Ctrl+") + QString::fromStdString(item.key()).toUpper()));
    action->setShortcutVisibleInContextMenu(true);
  }
  QIcon icon;
  if (const std::optional<MenuSymbol>& symbol = item.symbol()) {
    std::vector<QColor> colours;
    for (SymbolColour colour : symbol->colours) colours.push_back(symbol_colour(colour));
    // When no image is made, the empty icon is set, which also clears any icon set earlier.
    if (auto image = desktop::symbol_image(symbol->name,
                                           QString::fromStdString(symbol->description), colours))
      icon = image->icon;
  }
  action->setIcon(icon);
  if (item.submenu()) action->setMenu(show(item.submenu()));
}

void MenuView::itemsReplaced(const Menu& menu) {
  auto found = menus_.find(&menu);
  if (found == menus_.end()) return;
  QMenu* qmenu = found->second.menu;
  // kept collects the submenus that the new items still reach, so a submenu that passes from an
  // old item to a new one keeps its QMenu.
  std::unordered_set<const Menu*> kept;
  for (const MenuItemPtr& item : menu.items())
    if (item->submenu()) kept.insert(item->submenu().get());

  // The old actions go later: the one that fired may be what replaced them.
  for (QAction* action : qmenu->actions()) {
    qmenu->removeAction(action);
    if (action->parent() == qmenu) action->deleteLater();
  }
  std::vector<const MenuItem*> gone;
  // Entries are matched by their action's parent, so only this menu's items leave items_ and the
  // entries of other menus stay.
  for (auto& [item, shown] : items_)
    if (shown.action->parent() == qmenu) gone.push_back(item);
  for (const MenuItem* item : gone) {
    // The submenu is read before erase, because erasing drops the map's reference to the item. A
    // submenu no longer reached is forgotten together with its descendants.
    const MenuPtr& submenu = items_[item].model->submenu();
    if (submenu && !kept.contains(submenu.get())) forget(*submenu);
    items_.erase(item);
  }
  fill(menu, qmenu);
}

void MenuView::itemChanged(const MenuItem& item) {
  if (QAction* action = actionFor(item)) apply(item, action);
}

void MenuView::forget(const Menu& menu) {
  auto found = menus_.find(&menu);
  if (found == menus_.end()) return;
  // The entry is copied before it is erased, so the shared model and the QMenu pointer outlive the
  // erase. forgetItems then recurses through the model's submenus.
  ShownMenu shown = found->second;
  menus_.erase(found);
  forgetItems(*shown.model);
  shown.model->setObserver(nullptr);
  shown.menu->deleteLater();
}

void MenuView::forgetItems(const Menu& menu) {
  for (const MenuItemPtr& item : menu.items()) {
    if (item->submenu()) forget(*item->submenu());
    items_.erase(item.get());
  }
}

}  // namespace qorvane::app
