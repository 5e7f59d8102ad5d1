/*
 * Builds a two-level GTK menu whose entries each carry their id as object data under one key.
 * Activation reads that id back and passes it to a single handler shared by all the entries, and
 * the lookup walks the same two levels comparing the same data. Titles carry no id and are
 * therefore never reported or found.
 */
#include "webview/menu.h"

#include <memory>

#include "webview/main_thread.h"

namespace nv::webview {
namespace {

constexpr const char* kIdKey = "nv-menu-item-id";

using SharedActivated = std::shared_ptr<const MenuActivated>;

void on_item_activate(GtkMenuItem* item, gpointer data) {
  NV_ASSERT_MAIN_THREAD();
  // Copies: the handler may replace the bar, and with it this item and its data.
  SharedActivated on_activated = *static_cast<SharedActivated*>(data);
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  (*on_activated)(std::string(id ? id : ""));
}

}  // namespace

GtkWidget* build_menu_bar(const std::vector<MenuConfig>& menus, MenuActivated on_activated) {
  NV_ASSERT_MAIN_THREAD();
  // One handler object serves the whole bar and lives until the last entry's reference, or a copy
  // held by a running callback, is gone.
  auto shared = std::make_shared<const MenuActivated>(std::move(on_activated));
  GtkWidget* bar = gtk_menu_bar_new();
  for (const MenuConfig& menu : menus) {
    GtkWidget* title = gtk_menu_item_new_with_label(menu.label.c_str());
    GtkWidget* submenu = gtk_menu_new();
    for (const MenuItemConfig& item : menu.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      // The entry owns this copy of the id and frees it with g_free, so the menu descriptions need
      // not outlive the call.
      g_object_set_data_full(G_OBJECT(entry), kIdKey, g_strdup(item.id.c_str()), g_free);
      // Each connection gets its own heap-allocated shared_ptr, which the destroy notify deletes
      // when the closure goes away with the entry.
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(&on_item_activate), new SharedActivated(shared),
          [](gpointer data, GClosure*) { delete static_cast<SharedActivated*>(data); },
          GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
  }
  return bar;
}

GtkMenuItem* find_menu_item(GtkWidget* bar, std::string_view id) {
  NV_ASSERT_MAIN_THREAD();
  if (!bar || !GTK_IS_MENU_SHELL(bar)) return nullptr;
  GtkMenuItem* found = nullptr;
  GList* titles = gtk_container_get_children(GTK_CONTAINER(bar));
  // Both loops stop at the first match, so with duplicate ids the leftmost menu's topmost entry
  // wins.
  for (GList* t = titles; t && !found; t = t->next) {
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
    if (!submenu) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
    for (GList* i = items; i && !found; i = i->next) {
      auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(i->data), kIdKey));
      if (item_id && id == item_id) found = GTK_MENU_ITEM(i->data);
    }
    // Frees only the list's nodes; the widgets in it still belong to the menu.
    g_list_free(items);
  }
  g_list_free(titles);
  return found;
}

}  // namespace nv::webview
