// Menus the page builds: menus, submenus, items, check items, icon items and the predefined items
// (separator, quit, close window, minimize, maximize, full screen, and the editing actions), each a
// resource handle; items added, inserted, removed and listed; text, accelerator, enabled state,
// check mark and icon read and changed; a menu popped up or installed as the window's menu bar.
// An activated item goes to the application's menu event handler and to the page as
// "menu-event" with its id. An installed menu follows later changes. Main thread.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_ops/image_commands.h"
#include "plugin_ops/plugin_resources.h"
#include "webview/app.h"

namespace nv {

// What a menu node is. The page names it by text; that text is read once, where a node is made,
// and given back unchanged in the node's handle.
enum class MenuKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

// The kind a page's text names ("Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"),
// or nothing for any other text.
std::optional<MenuKind> parse_menu_kind(std::string_view text);

// The page's text for a kind; parse_menu_kind reads it back.
const char* menu_kind_name(MenuKind kind);

struct PluginMenuNode : PluginResource {
  MenuKind kind = MenuKind::MenuItem;
  std::string id;
  std::string text;
  std::string predefined;  // the predefined item's action ("Separator", "Quit", "Copy", ...)
  std::string accelerator;
  bool enabled = true;
  bool checked = false;
  std::shared_ptr<PluginImage> icon;
  std::vector<std::shared_ptr<PluginMenuNode>> items;  // Menu and Submenu
};

void register_menu_commands(webview::App& app, std::shared_ptr<PluginResources> resources);

// A GTK menu (not a bar) of the node's items, for a pop-up or a tray icon; a floating reference.
GtkWidget* build_plugin_menu(webview::App& app, const std::shared_ptr<PluginMenuNode>& menu);

// The accelerator text of the page ("CmdOrCtrl+Shift+K") in GTK's form ("<Primary><Shift>k"), or
// nothing when it does not read.
std::optional<std::string> gtk_accelerator(const std::string& text);

}  // namespace nv
