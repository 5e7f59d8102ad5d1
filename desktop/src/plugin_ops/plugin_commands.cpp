/*
 * Registers the layer's operations on the application and carries out the opener and window
 * operations itself. The handlers that act on a window look it up by the call's label each time
 * and answer null without an error when it is gone; the theme is a setting of the whole
 * application and needs no window. Image, menu, tray and resource commands are given the same
 * handle table, so an id made by one can be used by the others.
 */
#include "plugin_ops/plugin_commands.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>

#include "context/app_context.h"
#include "plugin_ops/app_info_commands.h"
#include "plugin_ops/desktop_effects.h"
#include "plugin_ops/dialog_commands.h"
#include "plugin_ops/event_commands.h"
#include "plugin_ops/front_end_path.h"
#include "plugin_ops/global_shortcuts.h"
#include "plugin_ops/image_commands.h"
#include "plugin_ops/menu_commands.h"
#include "plugin_ops/message_dialog_commands.h"
#include "plugin_ops/notification_commands.h"
#include "plugin_ops/path_commands.h"
#include "plugin_ops/plugin_resources.h"
#include "plugin_ops/tray_commands.h"
#include "plugin_ops/window_query_commands.h"
#include "webview/gobject_ref.h"
#include "webview/refusals.h"

namespace nv {
namespace {

using webview::CommandCall;
using webview::CommandResult;

// The scope test must stay ahead of the launch, because GLib would start the desktop's default
// handler for whatever scheme it is given.
CommandResult open_url(const CommandCall& call) {
  const std::string& url = call.args.string("url");
  if (!url_in_opener_scope(url)) return Error("url not allowed by the opener's scope: " + url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    return Error(webview::take_error_text(error));
  }
  return nlohmann::json(nullptr);
}

CommandResult reveal_item(const CommandCall& call) {
  // From here on the path returned by the check is used, not the text the page sent.
  auto path = validate_front_end_path(call.args.string("path"));
  if (!path) return path.error();
  if (auto shown = reveal_path(*path); !shown) return shown.error();
  return nlohmann::json(nullptr);
}

// May be null, so callers test it before use.
GtkWindow* window_of(const CommandCall& call) {
  return call.app.window(call.window);
}

CommandResult set_background_color(const CommandCall& call) {
  const nlohmann::json& args = call.args.json();
  // The key is tested first because indexing a const JSON object with an absent key is undefined.
  // An absent key and arguments that are not an object both end as null and are refused below.
  const nlohmann::json* color =
      args.is_object() && args.contains("color") ? &args["color"] : nullptr;
  if (!color || !color->is_array() || color->size() < 3 || color->size() > 4) {
    return Error("set_background_color needs a color [r, g, b] or [r, g, b, a]");
  }
  // Alpha starts at 255, so a color of three components is opaque: [10, 20, 30] becomes 10, 20,
  // 30, 255.
  uint8_t c[4] = {0, 0, 0, 255};
  for (size_t i = 0; i < color->size(); ++i) {
    // The unsigned test refuses -1 and 1.5, and the limit keeps the cast to 8 bits from wrapping
    // 256 to 0. The size check above keeps i within the four elements of c.
    if (!(*color)[i].is_number_unsigned() || (*color)[i].get<uint64_t>() > 255) {
      return Error("set_background_color needs components from 0 to 255");
    }
    c[i] = static_cast<uint8_t>((*color)[i].get<uint64_t>());
  }
  GtkWindow* window = window_of(call);
  // The color is checked before the window, so a malformed one is refused even when there is no
  // window.
  if (!window) return nlohmann::json(nullptr);
  webview::set_window_background(window, call.app.web_view(call.window),
                                 webview::Rgba{c[0], c[1], c[2], c[3]});
  return nlohmann::json(nullptr);
}

CommandResult set_focus(const CommandCall& call) {
  if (GtkWindow* w = window_of(call)) gtk_window_present(w);
  return nlohmann::json(nullptr);
}

CommandResult show(const CommandCall& call) {
  if (GtkWindow* w = window_of(call)) gtk_widget_show(GTK_WIDGET(w));
  return nlohmann::json(nullptr);
}

CommandResult unminimize(const CommandCall& call) {
  if (GtkWindow* w = window_of(call)) gtk_window_deiconify(w);
  return nlohmann::json(nullptr);
}

CommandResult set_theme(const CommandCall& call) {
  const nlohmann::json& args = call.args.json();
  // A missing theme is treated as null, which is a valid choice here.
  const nlohmann::json theme_arg =
      args.is_object() && args.contains("theme") ? args["theme"] : nullptr;
  if (!theme_arg.is_null() && theme_arg != "dark" && theme_arg != "light") {
    return Error(
        webview::invalid_args_text("theme", call.name, "expected null, \"dark\" or \"light\""));
  }
  std::string theme = theme_arg.is_string() ? theme_arg.get<std::string>() : "";
  if (GtkSettings* settings = gtk_settings_get_default()) {
    // Only "dark" turns the preference on; null and "light" both turn it off. The setting reaches
    // all of the application's windows on the default screen.
    g_object_set(settings, "gtk-application-prefer-dark-theme", theme == "dark", nullptr);
  }
  return nlohmann::json(nullptr);
}

// The page's call carries no GDK event, so the start of the drag is made up from the pointer's
// present position, in the root coordinates GTK expects, with button 1 and the current time.
CommandResult start_dragging(const CommandCall& call) {
  GtkWindow* w = window_of(call);
  if (!w) return nlohmann::json(nullptr);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return Error("no pointer to drag the window with");
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  return nlohmann::json(nullptr);
}

}  // namespace

bool url_in_opener_scope(std::string_view url) {
  for (std::string_view prefix :
       {"mailto:", "tel:", "http://", "https://", "vscode://vscode-remote/ssh-remote+"}) {
    if (url.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

void register_plugin_commands(webview::App& app) {
  // For handlers that declare no arguments here and inspect the JSON themselves.
  auto add = [&](std::string_view name, webview::CommandHandler handler) {
    app.add_command(std::string(name), {}, std::move(handler));
  };
  register_notification_commands(app);
  app.add_command("plugin:opener|open_url", {{"url", webview::ArgType::kString}}, &open_url);
  app.add_command("plugin:opener|reveal_item_in_dir", {{"path", webview::ArgType::kString}},
                  &reveal_item);
  add("plugin:window|set_background_color", &set_background_color);
  add("plugin:window|set_focus", &set_focus);
  add("plugin:window|set_theme", &set_theme);
  add("plugin:window|show", &show);
  add("plugin:window|start_dragging", &start_dragging);
  add("plugin:window|unminimize", &unminimize);
  register_dialog_commands(app);
  register_global_shortcut_commands(app);
  register_app_info_commands(app);
  register_event_commands(app);
  // The page's handles on images, menus and tray icons: one table for this application.
  auto resources = std::make_shared<PluginResources>();
  // The commands share ownership of the table, so it lasts as long as one of them holds it.
  register_image_commands(app, resources);
  register_menu_commands(app, resources);
  register_message_dialog_commands(app);
  register_path_commands(app);
  register_resource_commands(app, resources);
  register_tray_commands(app, resources);
  register_window_query_commands(app);
}

}  // namespace nv
