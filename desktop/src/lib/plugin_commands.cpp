/*
 * Carries out the front end's plugin calls through the desktop libraries: GDBus for notifications,
 * GIO for URLs and GTK for windows. register_plugin_commands binds each command name to a handler,
 * which picks its arguments out of the call's JSON. Handlers that act return JSON null when done,
 * or an error with its text. Those that need the calling window look it up on each call and also
 * return null when it is not found.
 */
#include "lib/plugin_commands.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "context/app_context.h"
#include "lib/desktop_effects.h"
#include "lib/front_end_path.h"

namespace nv {
namespace {

using webview::CommandCall;
using webview::CommandResult;

// Takes ownership of the error: the message is copied out before the error that holds it is freed.
// A null error gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A missing key, a value of another type and a non-object all give "", so callers cannot tell them
// from an empty string: {"title": 5} reads as "".
std::string string_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

CommandResult notify(const CommandCall& call) {
  const nlohmann::json& args = call.args.json();
  // The fields may sit under "options" or directly in the arguments. The contains check has to
  // come first, since indexing a const object with an absent key is undefined.
  nlohmann::json options = args.is_object() && args.contains("options") ? args["options"] : args;
  std::string title = string_at(options, "title");
  std::string body = notification_body_markup(string_at(options, "body"));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return Error(take_error(error));
  // The values follow the order of the Notify method: 0 replaces no earlier notification, the two
  // null pointers make empty action and hint arrays, and the -1 inside the tuple leaves the expiry
  // to the server. The later -1 is the default timeout of the call itself, which blocks this
  // thread until the reply or that timeout.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", std::string(kProductName).c_str(), 0u, "", title.c_str(),
                    body.c_str(), nullptr, nullptr, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // g_bus_get_sync gave a reference of our own, released here once for both outcomes. The reply
  // does not depend on it.
  g_object_unref(bus);
  if (!reply) return Error(take_error(error));
  g_variant_unref(reply);
  return nlohmann::json(nullptr);
}

CommandResult open_url(const CommandCall& call) {
  std::string url = string_at(call.args.json(), "url");
  // Checked before anything is launched. A missing url arrives as "" and matches no prefix, so it
  // is refused here too.
  if (!url_in_opener_scope(url)) return Error("url not allowed by the opener's scope: " + url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    return Error(take_error(error));
  }
  return nlohmann::json(nullptr);
}

CommandResult reveal_item(const CommandCall& call) {
  // A missing path reaches the validation as "". Only the path that validation returns is
  // revealed, not the raw argument.
  auto path = validate_front_end_path(string_at(call.args.json(), "path"));
  if (!path) return path.error();
  if (auto shown = reveal_path(*path); !shown) return shown.error();
  return nlohmann::json(nullptr);
}

GtkWindow* window_of(const CommandCall& call) { return call.app.window(call.window); }

CommandResult set_background_color(const CommandCall& call) {
  const nlohmann::json& args = call.args.json();
  const nlohmann::json* color = args.is_object() && args.contains("color") ? &args["color"] : nullptr;
  if (!color || !color->is_array() || color->size() < 3 || color->size() > 4) {
    return Error("set_background_color needs a color [r, g, b] or [r, g, b, a]");
  }
  // Alpha starts opaque, so [10, 20, 30] becomes 10, 20, 30, 255, and a fourth component replaces
  // the 255.
  uint8_t c[4] = {0, 0, 0, 255};
  for (size_t i = 0; i < color->size(); ++i) {
    // The range is tested on the wide value, before the cast: 256 would otherwise wrap to 0.
    // Negative numbers and fractions are not unsigned and fail as well. Nothing has been applied
    // to the window yet, so a bad component leaves its colour untouched.
    if (!(*color)[i].is_number_unsigned() || (*color)[i].get<uint64_t>() > 255) {
      return Error("set_background_color needs components from 0 to 255");
    }
    c[i] = static_cast<uint8_t>((*color)[i].get<uint64_t>());
  }
  GtkWindow* window = window_of(call);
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
  std::string theme = string_at(call.args.json(), "theme");
  if (GtkSettings* settings = gtk_settings_get_default()) {
    // The setting belongs to the application's GTK settings, not to the calling window. Any theme
    // other than "dark", a missing one included, turns the preference off.
    g_object_set(settings, "gtk-application-prefer-dark-theme", theme == "dark", nullptr);
  }
  return nlohmann::json(nullptr);
}

CommandResult start_dragging(const CommandCall& call) {
  GtkWindow* w = window_of(call);
  if (!w) return nlohmann::json(nullptr);
  // Each step passes a null on to the next, so the one check on pointer covers a missing display,
  // seat or device.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return Error("no pointer to drag the window with");
  int x = 0;
  int y = 0;
  // GTK wants the button and root coordinates of the press that began the drag. The call brings no
  // such event, so the pointer's present position, button 1 and GDK_CURRENT_TIME stand for it.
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

std::string notification_body_markup(std::string_view text) {
  // The length is passed because a string_view need not end in a zero byte. The result is
  // allocated by GLib, so it is copied and then released with g_free.
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

void register_plugin_commands(webview::App& app) {
  auto add = [&](std::string_view name, webview::CommandHandler handler) {
    app.add_command(std::string(name), {}, std::move(handler));
  };
  // Both permission commands give a fixed yes without asking the desktop: the first as a boolean,
  // the second as the string "granted".
  add("plugin:notification|is_permission_granted",
      [](const CommandCall&) -> CommandResult { return nlohmann::json(true); });
  add("plugin:notification|request_permission",
      [](const CommandCall&) -> CommandResult { return nlohmann::json("granted"); });
  add("plugin:notification|notify", &notify);
  add("plugin:opener|open_url", &open_url);
  add("plugin:opener|reveal_item_in_dir", &reveal_item);
  add("plugin:window|set_background_color", &set_background_color);
  add("plugin:window|set_focus", &set_focus);
  add("plugin:window|set_theme", &set_theme);
  add("plugin:window|show", &show);
  add("plugin:window|start_dragging", &start_dragging);
  add("plugin:window|unminimize", &unminimize);
}

}  // namespace nv
