// Native menus of the window: a menu bar built from a description, whose items report their id
// when the user activates them (a click, or the keyboard while the menu is open). Main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::webview {

struct MenuItemConfig {
  std::string id;  // what a menu event carries
  std::string label;
};

// A menu of the menu bar: its title and its items, top to bottom.
struct MenuConfig {
  std::string label;
  std::vector<MenuItemConfig> items;
};

// Called with the id of an activated item.
using MenuActivated = std::function<void(const std::string& id)>;

// A new menu bar (a floating reference) holding the menus, left to right.
GtkWidget* build_menu_bar(const std::vector<MenuConfig>& menus, MenuActivated on_activated);

// The item with that id in a bar built by build_menu_bar, or null.
GtkMenuItem* find_menu_item(GtkWidget* bar, std::string_view id);

}  // namespace nv::webview
