/*
 * Keeps menus as trees of nodes that the page builds and edits by resource id, and turns them into
 * GTK widgets when they are shown. Commands change the nodes, not the widgets: after an edit,
 * changed() rebuilds the whole menu bar if the edited node is part of the installed menu, while
 * popup() builds a fresh menu for each call. A click goes through on_activate, which either runs a
 * predefined action on the configured window or reports the item's id to the application and the
 * page. The commands share one Menus object, which holds the id table and the installed bar.
 */
#include "plugin_ops/menu_commands.h"

#include <algorithm>
#include <set>

#include "plugin_ops/plugin_args.h"

namespace nv {
namespace {

using webview::CommandCall;
using webview::CommandResult;
using json = nlohmann::json;
using Node = std::shared_ptr<PluginMenuNode>;

// The actions make() accepts as "item". A name added here also needs its own branch in
// run_predefined; Separator needs none, because it gets no click handler.
const std::set<std::string> kPredefined = {"Separator", "Quit",       "CloseWindow", "Minimize",
                                           "Maximize",  "Fullscreen", "Cut",         "Copy",
                                           "Paste",     "SelectAll",  "Undo",        "Redo"};

// Labels a predefined item that was made without text. An action that already reads as a label
// comes back unchanged, so "Copy" stays "Copy" while "SelectAll" becomes "Select All".
std::string default_text(const std::string& action) {
  if (action == "CloseWindow") return "Close Window";
  if (action == "SelectAll") return "Select All";
  if (action == "Fullscreen") return "Toggle Full Screen";
  return action;
}

// The menu installed as the window's menu bar, rebuilt when it or anything in it changes, with
// the accelerator group of the bar now on the window. One for each application, held by its
// menu commands.
struct InstalledMenu {
  std::shared_ptr<PluginMenuNode> menu;
  // Borrowed: the installed bar holds the reference. Null until the first bar is put on the
  // window.
  GtkAccelGroup* attached = nullptr;
};

// What one application's menu commands keep, held by them: the handle table they share with the
// other commands, and the installed menu.
struct Menus {
  std::shared_ptr<PluginResources> resources;
  InstalledMenu bar;
};

// Searches depth first by node address and counts the root itself, so a menu holds itself. The
// recursion ends only because the tree has no cycle, which items_arg keeps true.
bool holds(const Node& root, const PluginMenuNode* node) {
  if (root.get() == node) return true;
  return std::any_of(root->items.begin(), root->items.end(),
                     [&](const Node& n) { return holds(n, node); });
}

// Gives the [rid, kind] pair by which the page knows a node. The node is added to the table only
// when find reports 0, so one that is handed out many times keeps a single id.
json handle(PluginResources& resources, const Node& node) {
  uint32_t rid = resources.find(node.get());
  if (rid == 0) rid = resources.add(node);
  return json::array({rid, menu_kind_name(node->kind)});
}

void run_predefined(webview::App& app, const std::string& action) {
  const std::string& label = app.config().window.label;
  // Either of these may be null, so each action below tests the one it uses and otherwise does
  // nothing.
  GtkWindow* w = app.window(label);
  WebKitWebView* v = app.web_view(label);
  if (action == "Quit") {
    app.request_exit(std::nullopt);
  } else if (action == "CloseWindow") {
    if (w) gtk_window_close(w);
  } else if (action == "Minimize") {
    if (w) gtk_window_iconify(w);
  } else if (action == "Maximize") {
    if (w) gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
  } else if (action == "Fullscreen") {
    // The full screen state is read from the GdkWindow. A window that is not realized has none and
    // is treated as not being full screen.
    GdkWindow* g = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN)) {
      gtk_window_unfullscreen(w);
    } else if (w) {
      gtk_window_fullscreen(w);
    }
  } else if (v) {
    // The remaining actions are editing commands for the web view. Redo is what is left when no
    // other name matches, so an action without a branch of its own would run as Redo.
    const char* command = action == "Cut"         ? WEBKIT_EDITING_COMMAND_CUT
                          : action == "Copy"      ? WEBKIT_EDITING_COMMAND_COPY
                          : action == "Paste"     ? WEBKIT_EDITING_COMMAND_PASTE
                          : action == "SelectAll" ? WEBKIT_EDITING_COMMAND_SELECT_ALL
                          : action == "Undo"      ? WEBKIT_EDITING_COMMAND_UNDO
                                                  : WEBKIT_EDITING_COMMAND_REDO;
    webkit_web_view_execute_editing_command(v, command);
  }
}

// What a click needs, copied from the node when its item is built. The app pointer is borrowed and
// has to outlive the menu.
struct Activation {
  webview::App* app;
  std::string id;
  std::string predefined;
};

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  // A check item's mark follows the click, as the page reads it back.
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    // build_item stored this pointer on the item. The mark is written straight to the node without
    // calling changed(): the widget already shows the new state, and a rebuild here would replace
    // the item in the middle of its own click.
    auto* node = static_cast<PluginMenuNode*>(g_object_get_data(G_OBJECT(item), "nv-node"));
    if (node) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  }
  // Copies: the handlers may rebuild the menu, and with it this item and its data.
  webview::App* app = a->app;
  std::string id = a->id;
  std::string predefined = a->predefined;
  // A predefined action is dealt with here in full, so neither the application nor the page is
  // told of the click.
  if (!predefined.empty()) {
    run_predefined(*app, predefined);
    return;
  }
  app->menu_activated(id);
  (void)app->emitter().emit("menu-event", json{{"id", id}});
}

// Declared ahead because fill and build_item call each other, going one submenu deeper each time.
GtkWidget* build_item(webview::App& app, const Node& node, GtkAccelGroup* accels);

void fill(webview::App& app, GtkWidget* shell, const Node& menu, GtkAccelGroup* accels) {
  for (const Node& n : menu->items)
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_item(app, n, accels));
}

GtkWidget* build_item(webview::App& app, const Node& node, GtkAccelGroup* accels) {
  GtkWidget* item = nullptr;
  switch (node->kind) {
    case MenuKind::Predefined:
      // A separator leaves before the shared steps below, so it carries no node pointer, no
      // accelerator and no click handler.
      if (node->predefined == "Separator") return gtk_separator_menu_item_new();
      item = gtk_menu_item_new_with_mnemonic(node->text.c_str());
      break;
    case MenuKind::Check:
      item = gtk_check_menu_item_new_with_mnemonic(node->text.c_str());
      // This has to come before the handler is connected below: making a check item active emits
      // "activate", and a mere rebuild would then reach the page as a click.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
      break;
    case MenuKind::Icon:
      // An icon item holds a box with picture and label in place of the usual label. A node whose
      // icon is not set takes the text-only form below.
      if (node->icon) {
        item = gtk_menu_item_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        // Scaled to 16 x 16 whatever the source's shape, so a 64 x 32 picture is squeezed into a
        // square. The image widget takes its own reference, so the one made here is dropped below.
        GdkPixbuf* small = gdk_pixbuf_scale_simple(node->icon->pixbuf, 16, 16, GDK_INTERP_BILINEAR);
        gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(small));
        g_object_unref(small);
        gtk_container_add(GTK_CONTAINER(box), gtk_label_new_with_mnemonic(node->text.c_str()));
        gtk_container_add(GTK_CONTAINER(item), box);
        break;
      }
      item = gtk_menu_item_new_with_mnemonic(node->text.c_str());
      break;
    case MenuKind::Menu:
    case MenuKind::Submenu:
    case MenuKind::MenuItem:
      item = gtk_menu_item_new_with_mnemonic(node->text.c_str());
      break;
  }
  // The widget holds no reference to the node, so the node has to outlive the item.
  g_object_set_data(G_OBJECT(item), "nv-node", node.get());
  gtk_widget_set_sensitive(item, node->enabled);
  if (node->kind == MenuKind::Submenu) {
    GtkWidget* sub = gtk_menu_new();
    if (accels) gtk_menu_set_accel_group(GTK_MENU(sub), accels);
    fill(app, sub, node, accels);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    // A submenu ends here: it only opens its children, so it reports no click and takes no
    // accelerator.
    return item;
  }
  // Only the menu bar passes an accelerator group, so popup menus carry no shortcuts. make()
  // stores accelerator text unchecked; text that cannot be read leaves the item without a shortcut
  // here.
  if (accels && !node->accelerator.empty()) {
    if (auto accel = gtk_accelerator(node->accelerator)) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(accel->c_str(), &key, &mods);
      if (key) gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
    }
  }
  // The Activation belongs to the signal connection from here on; the deleter frees it when the
  // connection goes, at the latest with the item.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(&on_activate),
      new Activation{&app, node->id, node->kind == MenuKind::Predefined ? node->predefined : ""},
      [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags{});
  return item;
}

// Builds a complete new bar from the installed node tree and swaps it in. Without a window it does
// nothing, but the menu stays recorded in bar_state, so a later edit or install can still build
// it.
void reinstall(webview::App& app, InstalledMenu& bar_state) {
  const Node& menu = bar_state.menu;
  if (!menu) return;
  const std::string& label = app.config().window.label;
  GtkWindow* w = app.window(label);
  if (!w) return;
  // One accelerator group per installed bar: the previous one leaves with its bar.
  GtkAccelGroup* accels = gtk_accel_group_new();
  GtkWidget* bar = gtk_menu_bar_new();
  fill(app, bar, menu, accels);
  // The bar takes over the reference made by gtk_accel_group_new, so the group lasts as long as
  // the bar does.
  g_object_set_data_full(G_OBJECT(bar), "nv-accels", accels, [](gpointer a) { g_object_unref(a); });
  // The old group comes off the window before the old bar is replaced below, because attached is a
  // plain pointer kept valid by that bar. Leaving the group on would keep the old items' shortcuts
  // on the window.
  if (bar_state.attached) gtk_window_remove_accel_group(w, bar_state.attached);
  gtk_window_add_accel_group(w, accels);
  bar_state.attached = accels;
  (void)app.set_window_menu_bar(label, bar);
}

// The commands that edit a node finish with this. An edit outside the installed menu costs no
// rebuild and shows when that menu is next built.
void changed(webview::App& app, InstalledMenu& bar, const PluginMenuNode* node) {
  if (bar.menu && holds(bar.menu, node)) reinstall(app, bar);
}

// The kind a page names, read once where a node is made.
Result<MenuKind> kind_arg(const CommandCall& call, const std::string& text) {
  auto kind = parse_menu_kind(text);
  if (!kind) return bad_arg(call, "kind", "unknown menu kind " + text);
  return *kind;
}

Result<Node> node_arg(const CommandCall& call, const PluginResources& resources) {
  auto rid = arg_rid(call);
  if (!rid) return rid.error();
  auto node = resources.get<PluginMenuNode>(*rid);
  if (!node) return Error("no menu or menu item with the resource id " + std::to_string(*rid));
  return node;
}

Result<Node> container_arg(const CommandCall& call, const PluginResources& resources) {
  auto node = node_arg(call, resources);
  if (!node) return node.error();
  if ((*node)->kind != MenuKind::Menu && (*node)->kind != MenuKind::Submenu)
    return Error("only a menu or submenu holds items");
  return node;
}

// An item given as a resource id, [rid, kind] or {"rid": n}.
Node item_of(const PluginResources& resources, const json& v) {
  // Each form is tried in turn: 7, [7, "MenuItem"] and {"rid": 7} all give 7. Any other value
  // leaves 0, which stands for no id and gives null.
  uint64_t rid = 0;
  if (v.is_number_unsigned()) rid = v.get<uint64_t>();
  if (v.is_array() && !v.empty() && v[0].is_number_unsigned()) rid = v[0].get<uint64_t>();
  if (v.is_object() && v.contains("rid") && v["rid"].is_number_unsigned())
    rid = v["rid"].get<uint64_t>();
  if (rid == 0 || rid > UINT32_MAX) return nullptr;
  return resources.get<PluginMenuNode>(static_cast<uint32_t>(rid));
}

Result<std::vector<Node>> items_arg(const CommandCall& call, const PluginResources& resources,
                                    const Node& into) {
  const json* v = arg_member(call, "items");
  if (!v || !v->is_array()) return bad_arg(call, "items", "expected a list of menu items");
  std::vector<Node> out;
  // The whole list is checked before the caller inserts any of it, so one bad entry leaves the
  // menu unchanged.
  for (const json& e : *v) {
    Node n = item_of(resources, e);
    if (!n || n->kind == MenuKind::Menu) return Error("an item to add is not a menu item");
    // A menu inside itself would never end when built.
    if (holds(n, into.get())) return Error("a submenu cannot hold itself");
    out.push_back(n);
  }
  return out;
}

// Builds one node from the page's options, calling itself for items written inline. The returned
// node is not yet in the table; the caller adds it. Since no id leads to the new node, no existing
// item can already contain it, so the self-containment check of items_arg is not needed here.
Result<Node> make(const CommandCall& call, PluginResources& resources, MenuKind kind,
                  const json& o) {
  if (!o.is_object()) return bad_arg(call, "options", "expected a map of menu options");
  auto node = std::make_shared<PluginMenuNode>();
  node->kind = kind;
  // Copies one string option into the node. A missing or null option keeps the node's default and
  // counts as success; false means a value of another type. The contains test must come first,
  // because a const json object may not be indexed with a missing key.
  auto text = [&](const char* key, std::string& into) -> bool {
    if (!o.contains(key) || o[key].is_null()) return true;
    if (!o[key].is_string()) return false;
    into = o[key].get<std::string>();
    return true;
  };
  if (!text("id", node->id) || !text("text", node->text) ||
      !text("accelerator", node->accelerator)) {
    return bad_arg(call, "options", "id, text and accelerator must be strings");
  }
  // A value that is not a boolean is passed over, which leaves the node's default in place.
  if (o.contains("enabled") && o["enabled"].is_boolean()) node->enabled = o["enabled"].get<bool>();
  if (o.contains("checked") && o["checked"].is_boolean()) node->checked = o["checked"].get<bool>();
  if (o.contains("icon") && !o["icon"].is_null()) {
    node->icon = image_of(resources, o["icon"]);
    if (!node->icon) return bad_arg(call, "options", "icon must be an image's resource id");
  }
  if (kind == MenuKind::Predefined) {
    const json& item = o.contains("item") ? o["item"] : json(nullptr);
    if (!item.is_string() || !kPredefined.count(item.get<std::string>())) {
      return bad_arg(call, "options", "unknown predefined item");
    }
    node->predefined = item.get<std::string>();
    if (node->text.empty()) node->text = default_text(node->predefined);
  }
  // Clicks are reported by id, so a node without one gets an id from its address, which differs
  // between nodes alive at the same time.
  if (node->id.empty())
    node->id = "menu-" + std::to_string(reinterpret_cast<uintptr_t>(node.get()));
  if (o.contains("items") && o["items"].is_array()) {
    for (const json& e : o["items"]) {
      Node child;
      if (e.is_object() && !e.contains("rid")) {
        // The shape decides when no kind is named: {"items": [...]} is a submenu, {"item": "Copy"}
        // a predefined item and {"text": "Open"} a plain one. An explicit "kind" wins, and check
        // and icon items need it.
        MenuKind child_kind = e.contains("items")  ? MenuKind::Submenu
                              : e.contains("item") ? MenuKind::Predefined
                                                   : MenuKind::MenuItem;
        if (e.contains("kind") && e["kind"].is_string()) {
          auto named = kind_arg(call, e["kind"].get<std::string>());
          if (!named) return named.error();
          child_kind = *named;
        }
        // The recursion finishes a child with everything under it first, so nested nodes enter the
        // table before their parent does.
        auto made = make(call, resources, child_kind, e);
        if (!made) return made.error();
        child = *made;
        (void)handle(resources, child);
      } else {
        child = item_of(resources, e);
      }
      // Catches both an id that leads to no node and a Menu, which may only be the root of a tree.
      if (!child || child->kind == MenuKind::Menu)
        return bad_arg(call, "options", "items must be menu items");
      node->items.push_back(child);
    }
  }
  return node;
}

CommandResult create(const CommandCall& call, Menus& m) {
  auto named = arg_text(call, "kind");
  if (!named) return named.error();
  auto kind = kind_arg(call, *named);
  if (!kind) return kind.error();
  const json* o = arg_member(call, "options");
  auto node = make(call, *m.resources, *kind, o ? *o : json::object());
  if (!node) return node.error();
  // The answer is [rid, id]. The id is sent back because make() may have had to invent it.
  json h = handle(*m.resources, *node);
  return json::array({h[0], (*node)->id});
}

Node predefined(const std::string& action) {
  auto n = std::make_shared<PluginMenuNode>();
  n->kind = MenuKind::Predefined;
  n->predefined = action;
  n->text = default_text(action);
  n->id = "predefined-" + action;
  return n;
}

// The underscore marks the GTK mnemonic, so "_File" shows as File with F as its access key. It
// stays in the id, which becomes "submenu-_File".
Node submenu(const std::string& text, std::initializer_list<const char*> actions) {
  auto s = std::make_shared<PluginMenuNode>();
  s->kind = MenuKind::Submenu;
  s->text = text;
  s->id = "submenu-" + text;
  for (const char* a : actions) s->items.push_back(predefined(a));
  return s;
}

CommandResult create_default(const CommandCall&, Menus& m) {
  auto menu = std::make_shared<PluginMenuNode>();
  menu->kind = MenuKind::Menu;
  menu->id = "default";
  menu->items = {
      submenu("_File", {"CloseWindow", "Separator", "Quit"}),
      submenu("_Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}),
      submenu("_View", {"Fullscreen"}),
      submenu("_Window", {"Minimize", "Maximize", "Separator", "CloseWindow"})};
  // Only the root enters the table here. Its submenus and items get their ids when items, get or
  // remove_at first hands them out.
  json h = handle(*m.resources, menu);
  return json::array({h[0], menu->id});
}

CommandResult add_items(const CommandCall& call, Menus& m, const char* where) {
  auto menu = container_arg(call, *m.resources);
  if (!menu) return menu.error();
  auto items = items_arg(call, *m.resources, *menu);
  if (!items) return items.error();
  auto& list = (*menu)->items;
  // Appending is the default. An insert position is limited to the list's length: in a list of 3,
  // position 9 adds at the end and 0 at the front.
  size_t at = list.size();
  if (std::string(where) == "prepend") at = 0;
  if (std::string(where) == "insert") {
    // The number is read with the resource id reader. A bad one returns here, before the list has
    // been touched.
    auto pos = arg_rid(call, "position");
    if (!pos) return pos.error();
    at = std::min<size_t>(*pos, list.size());
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
  changed(call.app, m.bar, menu->get());
  return json(nullptr);
}

CommandResult remove(const CommandCall& call, Menus& m) {
  auto menu = container_arg(call, *m.resources);
  if (!menu) return menu.error();
  const json* item = arg_member(call, "item");
  Node n = item ? item_of(*m.resources, *item) : nullptr;
  if (!n) return bad_arg(call, "item", "expected a menu item");
  auto& list = (*menu)->items;
  // Compares node identity and takes out the first match only, so a node that was added twice
  // stays once. The table is left alone, so the item keeps its id and can be added again.
  auto it = std::find(list.begin(), list.end(), n);
  if (it == list.end()) return Error("the item is not in the menu");
  list.erase(it);
  changed(call.app, m.bar, menu->get());
  return json(nullptr);
}

CommandResult remove_at(const CommandCall& call, Menus& m) {
  auto menu = container_arg(call, *m.resources);
  if (!menu) return menu.error();
  auto pos = arg_rid(call, "position");
  if (!pos) return pos.error();
  auto& list = (*menu)->items;
  // A position past the end removes nothing and answers null instead of an error.
  if (*pos >= list.size()) return json(nullptr);
  // Copied before the erase, which drops the list's own reference, because the answer still needs
  // the node.
  Node n = list[*pos];
  list.erase(list.begin() + *pos);
  changed(call.app, m.bar, menu->get());
  return handle(*m.resources, n);
}

CommandResult items(const CommandCall& call, Menus& m) {
  auto menu = container_arg(call, *m.resources);
  if (!menu) return menu.error();
  json out = json::array();
  for (const Node& n : (*menu)->items) out.push_back(handle(*m.resources, n));
  return out;
}

// Depth first, in menu order, and the first match wins; the starting menu's own id is not
// compared. In the default menu "predefined-CloseWindow" occurs under both _File and _Window, and
// the one under _File is returned.
Node find_id(const Node& menu, const std::string& id) {
  for (const Node& n : menu->items) {
    if (n->id == id) return n;
    if (Node deeper = find_id(n, id)) return deeper;
  }
  return nullptr;
}

CommandResult get(const CommandCall& call, Menus& m) {
  auto menu = container_arg(call, *m.resources);
  if (!menu) return menu.error();
  auto id = arg_text(call, "id");
  if (!id) return id.error();
  Node n = find_id(*menu, *id);
  return n ? handle(*m.resources, n) : json(nullptr);
}

CommandResult popup(const CommandCall& call, Menus& m) {
  auto menu = container_arg(call, *m.resources);
  if (!menu) return menu.error();
  GtkWindow* w = call.app.window(call.window);
  if (!w) return Error("window not found: " + call.window);
  // Built anew for each call, so an edit made while the menu is open shows only at the next popup.
  GtkWidget* gtk_menu = build_plugin_menu(call.app, *menu);
  // Turns the widget's floating reference into one owned here; the idle callback below gives it
  // back after the menu has closed.
  g_object_ref_sink(gtk_menu);
  gtk_menu_attach_to_widget(GTK_MENU(gtk_menu), GTK_WIDGET(w), nullptr);
  g_object_set_data(G_OBJECT(w), "nv-popup-menu", gtk_menu);
  g_signal_connect(gtk_menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     // Destroyed once closed, after the activation it may carry.
                     g_idle_add(
                         [](gpointer p) {
                           // Destroying comes first and detaches the menu from the window; the
                           // unref then drops the reference taken above. G_SOURCE_REMOVE makes the
                           // callback run once.
                           gtk_widget_destroy(GTK_WIDGET(p));
                           g_object_unref(p);
                           return G_SOURCE_REMOVE;
                         },
                         m);
                   }),
                   nullptr);
  gtk_widget_show_all(gtk_menu);
  // At the point the page names (logical pixels in the window), else where the pointer is; a
  // rectangle rather than the pointer, since the call carries no input event to anchor to.
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  // With no point from the page and no pointer position, the menu opens at the window's top left
  // corner.
  int x = 0;
  int y = 0;
  const json* at = arg_member(call, "at");
  if (at && at->is_object() && at->contains("x") && at->contains("y") && (*at)["x"].is_number() &&
      (*at)["y"].is_number()) {
    // The cast cuts fractions toward zero, so 12.7 becomes 12.
    x = static_cast<int>((*at)["x"].get<double>());
    y = static_cast<int>((*at)["y"].get<double>());
  } else if (g) {
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(g)));
    if (pointer) gdk_window_get_device_position(g, pointer, &x, &y, nullptr);
  }
  // A one-pixel anchor: with north-west named for both rectangle and menu, the menu's top left
  // corner is placed on this point.
  GdkRectangle rect{x, y, 1, 1};
  if (g)
    gtk_menu_popup_at_rect(GTK_MENU(gtk_menu), g, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  // The call does not wait for a choice; the page hears of a click on one of its own items later,
  // through "menu-event".
  return json(nullptr);
}

CommandResult install(const CommandCall& call, Menus& m) {
  auto menu = node_arg(call, *m.resources);
  if (!menu) return menu.error();
  if ((*menu)->kind != MenuKind::Menu) return Error("only a menu can be the window's menu");
  auto label = arg_optional_text(call, "window");
  if (!label) return label.error();
  // Without a window argument the calling window is taken. The name only has to belong to an
  // existing window: reinstall puts the bar on the window named in the application's
  // configuration.
  std::string window = label->value_or(call.window);
  if (!call.app.window(window)) return Error("window not found: " + window);
  // Saved before it is replaced, so the page gets the old menu's handle and can install it again;
  // null when there was none.
  Node previous = m.bar.menu;
  m.bar.menu = *menu;
  reinstall(call.app, m.bar);
  return previous ? handle(*m.resources, previous) : json(nullptr);
}

using Getter = json (*)(const PluginMenuNode&, const PluginResources&);
using Setter = Result<void> (*)(const CommandCall&, PluginMenuNode&, const PluginResources&);

CommandResult read(const CommandCall& call, Menus& m, Getter get) {
  auto n = node_arg(call, *m.resources);
  if (!n) return n.error();
  return get(**n, *m.resources);
}

// Runs one setter on the node the call names. The setters check their argument before they assign,
// so an error leaves the node as it was and skips the rebuild.
CommandResult write(const CommandCall& call, Menus& m, Setter set) {
  auto n = node_arg(call, *m.resources);
  if (!n) return n.error();
  if (auto r = set(call, **n, *m.resources); !r) return r.error();
  changed(call.app, m.bar, n->get());
  return json(nullptr);
}

}  // namespace

// The reverse of menu_kind_name, found by trying the listed kinds; a new kind has to join this
// list or its name is refused. The comparison is case-sensitive.
std::optional<MenuKind> parse_menu_kind(std::string_view text) {
  for (MenuKind k : {MenuKind::Menu, MenuKind::Submenu, MenuKind::MenuItem, MenuKind::Check,
                     MenuKind::Icon, MenuKind::Predefined}) {
    if (text == menu_kind_name(k)) return k;
  }
  return std::nullopt;
}

// These names are sent to the page in handles and accepted back as "kind", so changing one changes
// what the page has to send.
const char* menu_kind_name(MenuKind kind) {
  switch (kind) {
    case MenuKind::Menu:
      return "Menu";
    case MenuKind::Submenu:
      return "Submenu";
    case MenuKind::MenuItem:
      return "MenuItem";
    case MenuKind::Check:
      return "Check";
    case MenuKind::Icon:
      return "Icon";
    case MenuKind::Predefined:
      return "Predefined";
  }
  return "MenuItem";
}

// Rewrites the page's accelerator text in GTK's form: "CmdOrCtrl+Shift+S" becomes
// "<Primary><Shift>s". Each part before the last must be a known modifier and the last is the key,
// so "A+B" gives no result.
std::optional<std::string> gtk_accelerator(const std::string& text) {
  std::string out;
  std::string key;
  size_t i = 0;
  // The bound includes the end of the text, so "Ctrl+" yields one last empty part; the key then
  // stays empty and the text is refused below.
  while (i <= text.size()) {
    size_t j = text.find('+', i);
    if (j == i && j + 1 == text.size()) j = text.size();  // a trailing "+" is the key itself
    if (j == std::string::npos) j = text.size();
    std::string part = text.substr(i, j - i);
    bool last = j >= text.size();
    std::string lower = part;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (last) {
      // GDK key names are case-sensitive, so a longer one such as F5 is kept as written, while a
      // single character is lowered.
      key = part.size() == 1 ? lower : part;
    } else if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" ||
               lower == "control" || lower == "cmd" || lower == "command") {
      // <Primary> is GTK's name for the platform's main modifier, which is Control on Linux, so
      // the Cmd and Ctrl spellings mean the same key.
      out += "<Primary>";
    } else if (lower == "shift") {
      out += "<Shift>";
    } else if (lower == "alt" || lower == "option") {
      out += "<Alt>";
    } else if (lower == "super" || lower == "meta") {
      out += "<Super>";
    } else {
      return std::nullopt;
    }
    i = j + 1;
  }
  if (key.empty()) return std::nullopt;
  out += key;
  guint k = 0;
  GdkModifierType mods{};
  // A trial parse: GTK sets the key to 0 for text it cannot read, so a string returned from here
  // is one that build_item can parse again.
  gtk_accelerator_parse(out.c_str(), &k, &mods);
  if (!k) return std::nullopt;
  return out;
}

// Returns a floating menu without accelerators; the caller has to take the reference, as popup
// does.
GtkWidget* build_plugin_menu(webview::App& app, const std::shared_ptr<PluginMenuNode>& menu) {
  GtkWidget* m = gtk_menu_new();
  fill(app, m, menu, nullptr);
  return m;
}

void register_menu_commands(webview::App& app, std::shared_ptr<PluginResources> resources) {
  // Each command's closure holds this same object, which is how an edit finds the bar that install
  // recorded.
  auto menus = std::make_shared<Menus>(Menus{std::move(resources), {}});
  // op has a deduced type so that plain functions and the capturing lambdas of add_read and
  // add_write both fit.
  auto add = [&](const char* name, auto op) {
    app.add_command(name, {}, [menus, op](const CommandCall& c) { return op(c, *menus); });
  };
  auto add_read = [&](const char* name, Getter get) {
    add(name, [get](const CommandCall& c, Menus& m) { return read(c, m, get); });
  };
  auto add_write = [&](const char* name, Setter set) {
    add(name, [set](const CommandCall& c, Menus& m) { return write(c, m, set); });
  };
  add("plugin:menu|new", &create);
  add("plugin:menu|create_default", &create_default);
  add("plugin:menu|append",
      [](const CommandCall& c, Menus& m) { return add_items(c, m, "append"); });
  add("plugin:menu|prepend",
      [](const CommandCall& c, Menus& m) { return add_items(c, m, "prepend"); });
  add("plugin:menu|insert",
      [](const CommandCall& c, Menus& m) { return add_items(c, m, "insert"); });
  add("plugin:menu|remove", &remove);
  add("plugin:menu|remove_at", &remove_at);
  add("plugin:menu|items", &items);
  add("plugin:menu|get", &get);
  add("plugin:menu|popup", &popup);
  add("plugin:menu|set_as_app_menu", &install);
  add("plugin:menu|set_as_window_menu", &install);
  add_read("plugin:menu|text",
           [](const PluginMenuNode& n, const PluginResources&) { return json(n.text); });
  add_read("plugin:menu|accelerator", [](const PluginMenuNode& n, const PluginResources&) {
    return n.accelerator.empty() ? json(nullptr) : json(n.accelerator);
  });
  add_read("plugin:menu|is_enabled",
           [](const PluginMenuNode& n, const PluginResources&) { return json(n.enabled); });
  add_read("plugin:menu|is_checked",
           [](const PluginMenuNode& n, const PluginResources&) { return json(n.checked); });
  add_read("plugin:menu|icon", [](const PluginMenuNode& n, const PluginResources& resources) {
    return n.icon ? json(resources.find(n.icon.get())) : json(nullptr);
  });
  add_write("plugin:menu|set_text",
            [](const CommandCall& call, PluginMenuNode& n, const PluginResources&) -> Result<void> {
              auto t = arg_text(call, "text");
              if (!t) return t.error();
              n.text = *t;
              return ok_result();
            });
  add_write("plugin:menu|set_accelerator",
            [](const CommandCall& call, PluginMenuNode& n, const PluginResources&) -> Result<void> {
              auto t = arg_optional_text(call, "accelerator");
              if (!t) return t.error();
              // The converted form is used only as a test. The page's own text is stored, so
              // reading it back gives the same spelling, and leaving the argument out clears the
              // accelerator.
              if (*t && !gtk_accelerator(**t))
                return bad_arg(call, "accelerator", "not an accelerator: " + **t);
              n.accelerator = t->value_or("");
              return ok_result();
            });
  add_write("plugin:menu|set_enabled",
            [](const CommandCall& call, PluginMenuNode& n, const PluginResources&) -> Result<void> {
              auto b = arg_optional_bool(call, "enabled");
              if (!b) return b.error();
              // Asks whether a value was given at all; a given false passes and is stored by the
              // next line.
              if (!*b) return bad_arg(call, "enabled", "expected true or false");
              n.enabled = **b;
              return ok_result();
            });
  add_write("plugin:menu|set_checked",
            [](const CommandCall& call, PluginMenuNode& n, const PluginResources&) -> Result<void> {
              auto b = arg_optional_bool(call, "checked");
              if (!b) return b.error();
              if (!*b) return bad_arg(call, "checked", "expected true or false");
              if (n.kind != MenuKind::Check) return Error("only a check item has a check mark");
              n.checked = **b;
              return ok_result();
            });
  add_write("plugin:menu|set_icon",
            [](const CommandCall& call, PluginMenuNode& n,
               const PluginResources& resources) -> Result<void> {
              const json* icon = arg_member(call, "icon");
              if (n.kind != MenuKind::Icon) return Error("only an icon item has an icon");
              if (!icon) {
                // The item stays an icon item, and build_item shows it as text only until an icon
                // is set again.
                n.icon = nullptr;
                return ok_result();
              }
              auto image = image_of(resources, *icon);
              if (!image) return bad_arg(call, "icon", "expected an image's resource id");
              n.icon = image;
              return ok_result();
            });
}

}  // namespace nv
