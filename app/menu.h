// The status menu as plain values, free of widgets: items with a title, a
// tag, a key, an enabled flag, a state, a tool tip, a symbol and a submenu.
// A view (app/menu_view.h) shows a menu and follows every change; the JSON of
// the menu-structure mode is made from the same values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace qorvane::app {

enum class ItemState { off, on, mixed };

// The colours the menu's symbols are painted in.
enum class SymbolColour {
  white,
  secondary_label,
  system_green,
  system_yellow,
  system_red,
  system_blue
};

struct MenuSymbol {
  std::string name;                   // a system symbol ("checkmark.circle.fill")
  std::string description;            // the image's accessible text
  std::vector<SymbolColour> colours;  // the palette, in order

  bool operator==(const MenuSymbol&) const = default;
};

class Menu;
class MenuItem;
using MenuItemPtr = std::shared_ptr<MenuItem>;
using MenuPtr = std::shared_ptr<Menu>;

// Told about every change of the menus it watches.
class MenuObserver {
 public:
  virtual ~MenuObserver() = default;
  virtual void itemsReplaced(const Menu& menu) = 0;
  virtual void itemChanged(const MenuItem& item) = 0;
};

class MenuItem {
 public:
  // An item; tag 0 has no action. key: a lower-case letter or "," pressed
  // with the command key, empty for none.
  MenuItem(std::string title, int tag, std::string key, bool enabled);

  static MenuItemPtr separator();

  const std::string& title() const { return title_; }
  int tag() const { return tag_; }
  const std::string& key() const { return key_; }
  bool enabled() const { return enabled_; }
  ItemState state() const { return state_; }
  const std::string& toolTip() const { return toolTip_; }
  const std::optional<MenuSymbol>& symbol() const { return symbol_; }
  const MenuPtr& submenu() const { return submenu_; }
  bool isSeparator() const { return separator_; }

  void setTitle(std::string title);
  void setEnabled(bool enabled);
  void setState(ItemState state);
  void setToolTip(std::string toolTip);
  void setSymbol(std::optional<MenuSymbol> symbol);
  void setSubmenu(MenuPtr submenu);

 private:
  friend class Menu;
  void changed() const;

  std::string title_;
  int tag_ = 0;
  std::string key_;
  bool enabled_ = true;
  ItemState state_ = ItemState::off;
  std::string toolTip_;
  std::optional<MenuSymbol> symbol_;
  MenuPtr submenu_;
  bool separator_ = false;
  Menu* menu_ = nullptr;  // the menu that holds it
};

class Menu {
 public:
  explicit Menu(std::string title = {}) : title_(std::move(title)) {}
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  const std::string& title() const { return title_; }
  const std::vector<MenuItemPtr>& items() const { return items_; }
  // Replaces every item at once; an item belongs to one menu at a time.
  void setItems(std::vector<MenuItemPtr> items);

  MenuObserver* observer() const { return observer_; }
  void setObserver(MenuObserver* observer) { observer_ = observer; }

 private:
  std::string title_;
  std::vector<MenuItemPtr> items_;
  MenuObserver* observer_ = nullptr;
};

// An item without an action, disabled.
MenuItemPtr info_item(std::string title);
// An enabled item with a tag and a key (empty for none).
MenuItemPtr action_item(std::string title, int tag, std::string key = {});
// An item opening a new menu of that title holding the entries.
MenuItemPtr submenu_item(std::string title, std::vector<MenuItemPtr> entries);

// One object per item in menu order, separators left out: "items" (the
// submenu's array) when the item has a submenu, then "title".
JsonValue menu_structure(const Menu& menu);
// The same as one line of compact JSON, non-ASCII as UTF-8.
std::string menu_structure_json(const Menu& menu);

}  // namespace qorvane::app
