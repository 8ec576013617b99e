/*
 * Implements the menu model. Items are shared pointers, and each keeps a raw back-pointer `menu_`
 * to the `Menu` whose `setItems` last took it. Every setter that really changes a value notifies
 * that menu's observer through `itemChanged`, and `setItems` notifies it through `itemsReplaced`.
 * The back-pointers are cleared on replacement and on destruction, so an item that outlives its
 * menu points nowhere. `menu_structure` turns titles and submenus into JSON.
 */
#include "app/menu.h"


namespace qorvane::app {

MenuItem::MenuItem(std::string title, int tag, std::string key, bool enabled)
    : title_(std::move(title)), tag_(tag), key_(std::move(key)), enabled_(enabled) {}

// A separator has an empty title, tag 0 and is disabled.
MenuItemPtr MenuItem::separator() {
  auto item = std::make_shared<MenuItem>(std::string(), 0, std::string(), false);
  item->separator_ = true;
  return item;
}

// Silent when the item is in no menu or the menu has no observer.
void MenuItem::changed() const {
  if (menu_ != nullptr && menu_->observer() != nullptr) menu_->observer()->itemChanged(*this);
}

void MenuItem::setTitle(std::string title) {
  // Setting the value the item already has sends no notification; the other setters follow the
  // same rule.
  if (title == title_) return;
  title_ = std::move(title);
  changed();
}

void MenuItem::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  changed();
}

void MenuItem::setState(ItemState state) {
  if (state == state_) return;
  state_ = state;
  changed();
}

void MenuItem::setToolTip(std::string toolTip) {
  if (toolTip == toolTip_) return;
  toolTip_ = std::move(toolTip);
  changed();
}

void MenuItem::setSymbol(std::optional<MenuSymbol> symbol) {
  if (symbol == symbol_) return;
  symbol_ = std::move(symbol);
  changed();
}

void MenuItem::setSubmenu(MenuPtr submenu) {
  if (submenu == submenu_) return;
  submenu_ = std::move(submenu);
  changed();
}

Menu::~Menu() {
  // Only pointers to this menu are cleared: an item since placed in another menu keeps that menu.
  for (const MenuItemPtr& item : items_)
    if (item->menu_ == this) item->menu_ = nullptr;
}

// An item given to two menus belongs to the one whose `setItems` ran last.
void Menu::setItems(std::vector<MenuItemPtr> items) {
  for (const MenuItemPtr& item : items_)
    if (item->menu_ == this) item->menu_ = nullptr;
  items_ = std::move(items);
  for (const MenuItemPtr& item : items_) item->menu_ = this;
  if (observer_ != nullptr) observer_->itemsReplaced(*this);
}

MenuItemPtr info_item(std::string title) {
  return std::make_shared<MenuItem>(std::move(title), 0, std::string(), false);
}

MenuItemPtr action_item(std::string title, int tag, std::string key) {
  return std::make_shared<MenuItem>(std::move(title), tag, std::move(key), true);
}

// The submenu takes the same title as its item, which is enabled and has tag 0.
MenuItemPtr submenu_item(std::string title, std::vector<MenuItemPtr> entries) {
  auto submenu = std::make_shared<Menu>(title);
  submenu->setItems(std::move(entries));
  auto item = std::make_shared<MenuItem>(std::move(title), 0, std::string(), true);
  item->setSubmenu(std::move(submenu));
  return item;
}

// Separators are skipped, and `items` appears only for an entry with a submenu, recursing to any
// depth. For example, an action "A", a separator and a submenu "B" holding "C" give two objects:
// one with title "A", and one with title "B" and items holding "C".
JsonValue menu_structure(const Menu& menu) {
  JsonValue array = JsonValue::array();
  for (const MenuItemPtr& item : menu.items()) {
    if (item->isSeparator()) continue;
    JsonValue object = JsonValue::object();
    if (item->submenu()) object.set("items", menu_structure(*item->submenu()));
    object.set("title", JsonValue::string(item->title()));
    array.push_back(std::move(object));
  }
  return array;
}

std::string menu_structure_json(const Menu& menu) {
  return to_json_text(menu_structure(menu));
}

}  // namespace qorvane::app
