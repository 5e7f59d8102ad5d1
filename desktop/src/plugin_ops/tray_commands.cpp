/*
 * Shows the page's tray icons as GTK status icons. create builds a Tray and stores it both by id
 * and in the shared handle table; later changes arrive with a resource id and run through change,
 * which finds the icon and applies one small function to it. Clicks go the other way: a GTK signal
 * reaches on_activate or on_popup, which tells the page and then may open the menu. Since the map
 * and the handle table both own a Tray, closing the page's handle leaves the icon in place until
 * it is removed by id or its window is destroyed.
 */
#include "plugin_ops/tray_commands.h"

#include <gtk/gtk.h>

#include <map>

#include "plugin_ops/image_commands.h"
#include "plugin_ops/menu_commands.h"
#include "plugin_ops/plugin_args.h"

// GTK 3's status icon is deprecated in favour of nothing GTK 3 itself provides.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace nv {
namespace {

using webview::CommandCall;
using webview::CommandResult;
using json = nlohmann::json;

struct Tray : PluginResource {
  // The signal handlers carry this object as a bare pointer, so they are disconnected before the
  // icon is released; GTK may hold the icon longer. The icon is still null when create refuses a
  // duplicate id.
  ~Tray() override {
    if (icon) {
      g_signal_handlers_disconnect_by_data(icon, this);
      gtk_status_icon_set_visible(icon, FALSE);
      g_object_unref(icon);
    }
  }
  webview::App* app = nullptr;
  std::string id;
  GtkStatusIcon* icon = nullptr;
  // Shared ownership keeps the menu and the image alive here after the page closes its own handles
  // on them.
  std::shared_ptr<PluginMenuNode> menu;
  std::shared_ptr<PluginImage> image;
  bool menu_on_left = true;
  bool menu_on_right = true;
};

// One application's tray icons by id, held by its tray commands with the handle table they share
// with the other commands. A second application in the process has its own.
struct Trays {
  std::shared_ptr<PluginResources> resources;
  std::map<std::string, std::shared_ptr<Tray>> by_id;

  // Drops an icon and the page's handle on it; the icon leaves the tray with its last holder.
  void drop(const std::shared_ptr<Tray>& tray) {
    // find gives 0 when the page has already closed its handle, and then there is nothing to
    // close. The entry in by_id is left for the caller to erase.
    if (uint32_t rid = resources->find(tray.get())) resources->close(rid);
  }
  void drop_all() {
    // drop does not touch by_id, so the loop's iterators stay valid, and the map still owns the
    // icons until clear releases them.
    for (auto& [id, tray] : by_id) drop(tray);
    by_id.clear();
  }
};

// What a window carries of the tray icons tied to it: their table, while its commands last.
constexpr const char* kTraysOfWindow = "nv-trays";
using TraysOfWindow = std::weak_ptr<Trays>;

// Builds new widgets from the menu's node for each showing and disposes of them once the menu
// closes.
void show_menu(Tray* t, guint button, guint32 time) {
  if (!t->menu) return;
  GtkWidget* menu = build_plugin_menu(*t->app, t->menu);
  // Turns the new widget's floating reference into one owned here, which the idle callback below
  // gives back.
  g_object_ref_sink(menu);
  // GTK sends "deactivate" before it activates the chosen item, so destroying the menu right here
  // would lose the click. The idle callback waits until that handling is over, then runs once.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     g_idle_add(
                         [](gpointer p) {
                           gtk_widget_destroy(GTK_WIDGET(p));
                           g_object_unref(p);
                           return G_SOURCE_REMOVE;
                         },
                         m);
                   }),
                   nullptr);
  gtk_widget_show_all(menu);
  // The positioning function places the menu beside the icon and takes the icon as its data.
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, t->icon, button,
                 time);
}

// The page receives, for example, id "tray-1", type "Click" and button "Left". The result is
// dropped on purpose, so a failed emit does not keep the menu from opening.
void emit_click(Tray* t, const char* button) {
  (void)t->app->emitter().emit("tray-event",
                               json{{"id", t->id}, {"type", "Click"}, {"button", button}});
}

void on_activate(GtkStatusIcon*, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  emit_click(t, "Left");
  // "activate" brings neither button nor time, so button 1 and the time of the event being handled
  // stand in for them.
  if (t->menu_on_left) show_menu(t, 1, gtk_get_current_event_time());
}

void on_popup(GtkStatusIcon*, guint button, guint32 time, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  // The click is reported as "Right" whatever button GTK passes; the menu gets the real one.
  emit_click(t, "Right");
  if (t->menu_on_right) show_menu(t, button, time);
}

Result<std::shared_ptr<Tray>> tray_arg(const CommandCall& call, const Trays& trays) {
  auto rid = arg_rid(call);
  if (!rid) return rid.error();
  // The lookup casts to Tray, so the id of an image or a menu is refused in the same way as an
  // unknown one.
  auto t = trays.resources->get<Tray>(*rid);
  if (!t) return Error("no tray icon with the resource id " + std::to_string(*rid));
  return t;
}

// Null means a return to the stock icon. A wrong id is refused before anything is assigned, so the
// icon shown until then stays.
Result<void> apply_icon(const CommandCall& call, const Trays& trays, Tray& t, const json* icon) {
  if (!icon) {
    t.image = nullptr;
    gtk_status_icon_set_from_icon_name(t.icon, "application-x-executable");
    return ok_result();
  }
  auto image = image_of(*trays.resources, *icon);
  if (!image) return bad_arg(call, "icon", "expected an image's resource id");
  t.image = image;
  gtk_status_icon_set_from_pixbuf(t.icon, image->pixbuf);
  return ok_result();
}

// Null takes the menu away. Otherwise the menu is given as an id or as a list that starts with
// one: 7 and [7, "x"] both name resource 7.
Result<void> apply_menu(const CommandCall& call, const Trays& trays, Tray& t, const json* menu) {
  if (!menu) {
    t.menu = nullptr;
    return ok_result();
  }
  // The table numbers from 1, so 0 can stand for "no usable id"; a string, an empty list or a
  // negative number leaves it at 0 and is refused below.
  uint64_t rid = 0;
  if (menu->is_number_unsigned()) rid = menu->get<uint64_t>();
  if (menu->is_array() && !menu->empty() && (*menu)[0].is_number_unsigned())
    rid = (*menu)[0].get<uint64_t>();
  // The limit is tested before narrowing, or 4294967298 would find resource 2. A node that is not
  // a menu or submenu, such as a single item, is refused as well.
  auto node = rid && rid <= UINT32_MAX
                  ? trays.resources->get<PluginMenuNode>(static_cast<uint32_t>(rid))
                  : nullptr;
  if (!node || (node->kind != MenuKind::Menu && node->kind != MenuKind::Submenu)) {
    return bad_arg(call, "menu", "expected a menu's resource id");
  }
  t.menu = node;
  return ok_result();
}

// Tray icons hold the application; they go when its window does, so that no click on an icon can
// reach an application that has ended. The window knows the table only while the commands that
// hold it last.
void drop_all_trays(GtkWidget*, gpointer data) {
  // The lock fails once the commands are gone, and there is then no table to empty.
  if (auto trays = static_cast<TraysOfWindow*>(data)->lock()) trays->drop_all();
}

void tie_to_window(const CommandCall& call, const std::shared_ptr<Trays>& trays) {
  GtkWindow* w = call.app.window(call.window);
  // A window is tied once; further icons made from it find the mark and add no second handler.
  if (!w || g_object_get_data(G_OBJECT(w), kTraysOfWindow)) return;
  auto* tied = new TraysOfWindow(trays);
  // The window owns this weak pointer and deletes it with its other data when it is finalized,
  // which comes after "destroy", so the handler below can still read it.
  g_object_set_data_full(G_OBJECT(w), kTraysOfWindow, tied,
                         [](gpointer p) { delete static_cast<TraysOfWindow*>(p); });
  g_signal_connect(w, "destroy", G_CALLBACK(&drop_all_trays), tied);
}

CommandResult create(const CommandCall& call, const std::shared_ptr<Trays>& owner) {
  Trays& trays = *owner;
  tie_to_window(call, owner);
  const json* options = arg_member(call, "options");
  // Works on a copy; missing options or options that are not an object count as empty and give an
  // icon with the defaults.
  json o = options && options->is_object() ? *options : json::object();
  auto t = std::make_shared<Tray>();
  t->app = &call.app;
  t->id = o.contains("id") && o["id"].is_string()
              ? o["id"].get<std::string>()
              : "tray-" + std::to_string(trays.by_id.size() + 1);
  // Tested before the GTK icon exists, so a refusal has nothing to undo.
  if (trays.by_id.count(t->id)) return Error("a tray icon with the id " + t->id + " exists");
  t->icon = gtk_status_icon_new();
  // The handlers get a bare pointer and do not keep the Tray alive; its destructor disconnects
  // them.
  g_signal_connect(t->icon, "activate", G_CALLBACK(&on_activate), t.get());
  g_signal_connect(t->icon, "popup-menu", G_CALLBACK(&on_popup), t.get());
  // A refusal from here on releases t, and its destructor takes the new icon away. The map and the
  // handle table have not seen it yet.
  if (auto r = apply_icon(call, trays, *t,
                          o.contains("icon") && !o["icon"].is_null() ? &o["icon"] : nullptr);
      !r) {
    return r.error();
  }
  if (auto r = apply_menu(call, trays, *t,
                          o.contains("menu") && !o["menu"].is_null() ? &o["menu"] : nullptr);
      !r) {
    return r.error();
  }
  // From here a value of the wrong type is ignored and the default stays, while a wrong icon or
  // menu above is refused.
  if (o.contains("tooltip") && o["tooltip"].is_string()) {
    gtk_status_icon_set_tooltip_text(t->icon, o["tooltip"].get<std::string>().c_str());
  }
  if (o.contains("title") && o["title"].is_string()) {
    gtk_status_icon_set_title(t->icon, o["title"].get<std::string>().c_str());
  }
  if (o.contains("showMenuOnLeftClick") && o["showMenuOnLeftClick"].is_boolean()) {
    t->menu_on_left = o["showMenuOnLeftClick"].get<bool>();
  }
  gtk_status_icon_set_visible(t->icon, TRUE);
  // Stored last, when nothing can be refused any more.
  trays.by_id[t->id] = t;
  uint32_t rid = trays.resources->add(t);
  // The reply holds the id too, since the page does not know one that was generated here.
  return json::array({rid, t->id});
}

CommandResult get_by_id(const CommandCall& call, Trays& trays) {
  auto id = arg_text(call, "id");
  if (!id) return id.error();
  auto it = trays.by_id.find(*id);
  if (it == trays.by_id.end()) return json(nullptr);
  uint32_t rid = trays.resources->find(it->second.get());
  // The page may have closed its handle while the icon lives on in by_id; it then gets a new one.
  // An open handle is returned again, so an icon does not gather several ids.
  if (rid == 0) rid = trays.resources->add(it->second);
  return json(rid);
}

CommandResult remove_by_id(const CommandCall& call, Trays& trays) {
  auto id = arg_text(call, "id");
  if (!id) return id.error();
  auto it = trays.by_id.find(*id);
  if (it == trays.by_id.end()) return json(false);
  // This copy keeps the icon alive while the map and the table let go of it; find needs its
  // address. It leaves the tray when the function returns, unless something else holds it.
  std::shared_ptr<Tray> t = it->second;
  trays.by_id.erase(it);
  trays.drop(t);
  return json(true);
}

using Change = Result<void> (*)(const CommandCall&, const Trays&, Tray&);

// The common frame of the change operations: find the icon, apply, answer null. apply is a plain
// function pointer, so the lambdas registered with it cannot capture.
CommandResult change(const CommandCall& call, const Trays& trays, Change apply) {
  auto t = tray_arg(call, trays);
  if (!t) return t.error();
  if (auto r = apply(call, trays, **t); !r) return r.error();
  return json(nullptr);
}

}  // namespace

// Finds icons only through the configured main window, and so only after create was called from
// that window. The pointer is borrowed from the Tray.
void* tray_status_icon_for_test(webview::App& app, const std::string& id) {
  GtkWindow* w = app.window(app.config().window.label);
  auto* tied =
      w ? static_cast<TraysOfWindow*>(g_object_get_data(G_OBJECT(w), kTraysOfWindow)) : nullptr;
  auto trays = tied ? tied->lock() : nullptr;
  if (!trays) return nullptr;
  auto it = trays->by_id.find(id);
  return it == trays->by_id.end() ? nullptr : it->second->icon;
}

void register_tray_commands(webview::App& app, std::shared_ptr<PluginResources> resources) {
  // The command handlers are the owners of this table; the window's weak pointer expires when the
  // last of them goes.
  auto trays = std::make_shared<Trays>(Trays{std::move(resources), {}});
  app.add_command("plugin:tray|new", {},
                  [trays](const CommandCall& c) { return create(c, trays); });
  app.add_command("plugin:tray|get_by_id", {},
                  [trays](const CommandCall& c) { return get_by_id(c, *trays); });
  app.add_command("plugin:tray|remove_by_id", {},
                  [trays](const CommandCall& c) { return remove_by_id(c, *trays); });
  auto add = [&](const char* name, Change apply) {
    app.add_command(name, {},
                    [trays, apply](const CommandCall& c) { return change(c, *trays, apply); });
  };
  add("plugin:tray|set_icon", [](const CommandCall& c, const Trays& trays, Tray& t) {
    // A missing or null icon reaches apply_icon as null and brings the stock icon back.
    return apply_icon(c, trays, t, arg_member(c, "icon"));
  });
  add("plugin:tray|set_menu", [](const CommandCall& c, const Trays& trays, Tray& t) {
    return apply_menu(c, trays, t, arg_member(c, "menu"));
  });
  add("plugin:tray|set_tooltip", [](const CommandCall& c, const Trays&, Tray& t) -> Result<void> {
    auto text = arg_optional_text(c, "tooltip");
    if (!text) return text.error();
    // A null text removes the tooltip.
    gtk_status_icon_set_tooltip_text(t.icon, *text ? (*text)->c_str() : nullptr);
    return ok_result();
  });
  add("plugin:tray|set_title", [](const CommandCall& c, const Trays&, Tray& t) -> Result<void> {
    auto text = arg_optional_text(c, "title");
    if (!text) return text.error();
    gtk_status_icon_set_title(t.icon, text->value_or("").c_str());
    return ok_result();
  });
  add("plugin:tray|set_visible", [](const CommandCall& c, const Trays&, Tray& t) -> Result<void> {
    auto visible = arg_optional_bool(c, "visible");
    if (!visible) return visible.error();
    // This tests for an absent value, not for false: one star reaches the optional, two reach the
    // bool. The operation has no default, so an absent value is refused.
    if (!*visible) return bad_arg(c, "visible", "expected true or false");
    gtk_status_icon_set_visible(t.icon, **visible);
    return ok_result();
  });
  add("plugin:tray|set_show_menu_on_left_click",
      [](const CommandCall& c, const Trays&, Tray& t) -> Result<void> {
        auto on = arg_optional_bool(c, "onLeft");
        if (!on) return on.error();
        if (!*on) return bad_arg(c, "onLeft", "expected true or false");
        // Read at the next click, so a menu already open is not affected.
        t.menu_on_left = **on;
        return ok_result();
      });
  add("plugin:tray|set_show_menu_on_right_click",
      [](const CommandCall& c, const Trays&, Tray& t) -> Result<void> {
        auto on = arg_optional_bool(c, "onRight");
        if (!on) return on.error();
        if (!*on) return bad_arg(c, "onRight", "expected true or false");
        t.menu_on_right = **on;
        return ok_result();
      });
  // Template icons (tinted by the system) and an icon folder have no meaning for a status icon,
  // which takes its image directly; the calls are accepted and change nothing.
  add("plugin:tray|set_icon_as_template",
      [](const CommandCall& c, const Trays&, Tray&) -> Result<void> {
        // The type is still checked, so a value that is neither null nor a bool is refused.
        auto on = arg_optional_bool(c, "asTemplate");
        if (!on) return on.error();
        return ok_result();
      });
  add("plugin:tray|set_temp_dir_path",
      [](const CommandCall& c, const Trays&, Tray&) -> Result<void> {
        auto path = arg_optional_text(c, "path");
        if (!path) return path.error();
        return ok_result();
      });
}

}  // namespace nv

G_GNUC_END_IGNORE_DEPRECATIONS
