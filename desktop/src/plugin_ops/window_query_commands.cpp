/*
 * Answers the page's questions about its window, the monitors, the pointer and the web view, and
 * offers two toggles, maximize and developer tools. The plain window questions are rows of one
 * table that pairs a name with a function from GtkWindow to JSON; registration turns each row into
 * a command that first finds the window and then runs the row. GTK and GDK report logical units,
 * so positions and sizes are multiplied by a whole-number scale factor before they leave. No state
 * is kept between calls.
 */
#include "plugin_ops/window_query_commands.h"

#include <gtk/gtk.h>

#include "plugin_ops/plugin_args.h"

namespace nv {
namespace {

using webview::CommandCall;
using webview::CommandResult;
using json = nlohmann::json;

// The window the call names by "label", else the calling window.
Result<GtkWindow*> target(const CommandCall& call) {
  auto label = arg_optional_text(call, "label");
  if (!label) return label.error();
  std::string name = label->value_or(call.window);
  GtkWindow* w = call.app.window(name);
  if (!w) return Error("window not found: " + name);
  return w;
}

int scale_of(GtkWindow* w) {
  return gtk_widget_get_scale_factor(GTK_WIDGET(w));
}

json xy(int x, int y) {
  return json{{"x", x}, {"y", y}};
}
json wh(int w, int h) {
  return json{{"width", w}, {"height", h}};
}

// Uses the monitor's own scale factor, not the window's: a 1920x1080 logical monitor at x 1920
// with scale 2 is reported as 3840x2160 at x 3840. A null monitor becomes JSON null, so callers
// may pass on a failed lookup unchecked.
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo;
  gdk_monitor_get_geometry(m, &geo);
  GdkRectangle work;
  gdk_monitor_get_workarea(m, &work);
  int s = gdk_monitor_get_scale_factor(m);
  // The model may be null, and a JSON string cannot be built from a null pointer, so the name
  // becomes JSON null then.
  const char* model = gdk_monitor_get_model(m);
  return json{
      {"name", model ? json(model) : json(nullptr)},
      {"position", xy(geo.x * s, geo.y * s)},
      {"size", wh(geo.width * s, geo.height * s)},
      {"workArea",
       {{"position", xy(work.x * s, work.y * s)}, {"size", wh(work.width * s, work.height * s)}}},
      {"scaleFactor", s}};
}

// A window that is not yet realized has no GdkWindow. It reports no flags, so the fullscreen,
// minimized and always-on-top queries answer false.
GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  return g ? gdk_window_get_state(g) : GdkWindowState{};
}

using Query = json (*)(GtkWindow*);

struct NamedQuery {
  const char* name;
  Query query;
};

// Each name becomes a command the page calls as "plugin:window|" plus the name, so renaming a row
// breaks its callers. A new query needs only a new row. The functions are plain pointers, so the
// lambdas cannot capture anything.
const NamedQuery kQueries[] = {
    {"title",
     [](GtkWindow* w) {
       const char* t = gtk_window_get_title(w);
       return json(t ? t : "");
     }},
    {"theme",
     [](GtkWindow*) {
       // g_object_get writes a gboolean, which is as wide as an int, through this pointer; a C++
       // bool would be overrun.
       gboolean dark = FALSE;
       g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                    nullptr);
       return json(dark ? "dark" : "light");
     }},
    {"scale_factor", [](GtkWindow* w) { return json(static_cast<double>(scale_of(w))); }},
    {"inner_position",
     [](GtkWindow* w) {
       GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
       // The zeros remain when there is no GdkWindow yet, so the answer is then 0,0 and not an
       // error. The origin leaves out the window manager's frame, which outer_position counts in.
       int x = 0, y = 0;
       if (g) gdk_window_get_origin(g, &x, &y);
       return xy(x * scale_of(w), y * scale_of(w));
     }},
    {"outer_position",
     [](GtkWindow* w) {
       GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
       GdkRectangle r{0, 0, 0, 0};
       if (g) gdk_window_get_frame_extents(g, &r);
       return xy(r.x * scale_of(w), r.y * scale_of(w));
     }},
    {"inner_size",
     [](GtkWindow* w) {
       GtkAllocation a;
       gtk_widget_get_allocation(GTK_WIDGET(w), &a);
       return wh(a.width * scale_of(w), a.height * scale_of(w));
     }},
    {"outer_size",
     [](GtkWindow* w) {
       GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
       GdkRectangle r{0, 0, 0, 0};
       if (g) gdk_window_get_frame_extents(g, &r);
       return wh(r.width * scale_of(w), r.height * scale_of(w));
     }},
    {"current_monitor",
     [](GtkWindow* w) {
       GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
       GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
       return monitor_json(g ? gdk_display_get_monitor_at_window(d, g) : nullptr);
     }},
    {"primary_monitor",
     [](GtkWindow* w) {
       GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
       GdkMonitor* m = gdk_display_get_primary_monitor(d);
       // GDK returns null when no monitor is marked as primary, so the first one is used. With no
       // monitors at all the answer is JSON null.
       if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
       return monitor_json(m);
     }},
    {"available_monitors",
     [](GtkWindow* w) {
       GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
       json out = json::array();
       for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
         out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
       }
       return out;
     }},
    {"cursor_position",
     [](GtkWindow* w) {
       GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
       GdkDevice* p = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
       int x = 0, y = 0;
       if (p) gdk_device_get_position(p, nullptr, &x, &y);
       return xy(x * scale_of(w), y * scale_of(w));
     }},
    {"is_fullscreen",
     [](GtkWindow* w) { return json((state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0); }},
    {"is_minimized",
     [](GtkWindow* w) { return json((state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0); }},
    {"is_maximized", [](GtkWindow* w) { return json(gtk_window_is_maximized(w) != FALSE); }},
    {"is_focused", [](GtkWindow* w) { return json(gtk_window_has_toplevel_focus(w) != FALSE); }},
    {"is_decorated", [](GtkWindow* w) { return json(gtk_window_get_decorated(w) != FALSE); }},
    {"is_resizable", [](GtkWindow* w) { return json(gtk_window_get_resizable(w) != FALSE); }},
    {"is_maximizable", [](GtkWindow* w) { return json(gtk_window_get_resizable(w) != FALSE); }},
    {"is_minimizable",
     [](GtkWindow* w) { return json(gtk_window_get_type_hint(w) == GDK_WINDOW_TYPE_HINT_NORMAL); }},
    {"is_closable", [](GtkWindow* w) { return json(gtk_window_get_deletable(w) != FALSE); }},
    {"is_visible",
     [](GtkWindow* w) { return json(gtk_widget_is_visible(GTK_WIDGET(w)) != FALSE); }},
    {"is_enabled",
     [](GtkWindow* w) { return json(gtk_widget_is_sensitive(GTK_WIDGET(w)) != FALSE); }},
    {"is_always_on_top",
     [](GtkWindow* w) { return json((state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0); }},
    {"is_modal", [](GtkWindow* w) { return json(gtk_window_get_modal(w) != FALSE); }},
    {"is_skip_taskbar",
     [](GtkWindow* w) { return json(gtk_window_get_skip_taskbar_hint(w) != FALSE); }},
};

// Walks the monitors in display order and answers with the first that holds the point, or JSON
// null when none does. The window serves only to reach its display.
CommandResult monitor_from_point(const CommandCall& call) {
  auto w = target(call);
  if (!w) return w.error();
  auto x = arg_number(call, "x");
  if (!x) return x.error();
  auto y = arg_number(call, "y");
  if (!y) return y.error();
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(*w));
  // Physical pixels in, as the other answers give them out.
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int s = gdk_monitor_get_scale_factor(m);
    // Left and top edges are inside, right and bottom edges outside, so neighbours do not both
    // claim a shared edge. With two 1920 wide monitors side by side at scale 1, x 1919 is on the
    // first and x 1920 on the second.
    if (*x >= g.x * s && *x < (g.x + g.width) * s && *y >= g.y * s && *y < (g.y + g.height) * s) {
      return monitor_json(m);
    }
  }
  return json(nullptr);
}

CommandResult toggle_maximize(const CommandCall& call) {
  auto w = target(call);
  if (!w) return w.error();
  // A window that cannot be resized is left alone and the call still succeeds; is_maximizable
  // reports the same flag.
  if (!gtk_window_get_resizable(*w)) return json(nullptr);
  if (gtk_window_is_maximized(*w)) {
    gtk_window_unmaximize(*w);
  } else {
    // This only asks the window manager, so is_maximized may still give the old state right after
    // the call.
    gtk_window_maximize(*w);
  }
  return json(nullptr);
}

Result<WebKitWebView*> target_view(const CommandCall& call) {
  auto label = arg_optional_text(call, "label");
  if (!label) return label.error();
  std::string name = label->value_or(call.window);
  WebKitWebView* v = call.app.web_view(name);
  if (!v) return Error("webview not found: " + name);
  return v;
}

CommandResult webview_geometry(const CommandCall& call, bool size) {
  auto v = target_view(call);
  if (!v) return v.error();
  GtkWidget* widget = GTK_WIDGET(*v);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  int s = gtk_widget_get_scale_factor(widget);
  if (size) return wh(a.width * s, a.height * s);
  // The position inside the window's content, below a menu bar when one is installed.
  int x = 0, y = 0;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  // Maps the view's top left corner into toplevel coordinates. Below a menu bar 30 units high at
  // scale 2, y 30 is reported as 60. A view that is its own toplevel skips this and reports 0,0.
  if (top && top != widget) gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  return xy(x * s, y * s);
}

CommandResult toggle_devtools(const CommandCall& call) {
  auto v = target_view(call);
  if (!v) return v.error();
  WebKitSettings* settings = webkit_web_view_get_settings(*v);
  // Builds without developer tools keep them closed.
  if (!webkit_settings_get_enable_developer_extras(settings)) return json(nullptr);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(*v);
  // The inspector has a web view of its own only while it is loaded, so a non-null one means there
  // is something to close.
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return json(nullptr);
}

}  // namespace

void register_window_query_commands(webview::App& app) {
  for (const auto& q : kQueries) {
    // Copied so that the stored handler holds no reference to the loop variable.
    Query query = q.query;
    app.add_command(std::string("plugin:window|") + q.name, {},
                    [query](const CommandCall& call) -> CommandResult {
                      auto w = target(call);
                      if (!w) return w.error();
                      return query(*w);
                    });
  }
  app.add_command("plugin:window|get_all_windows", {},
                  [](const CommandCall& call) -> CommandResult {
                    json out = json::array();
                    // The list has at most one entry, the configured window, and is empty once
                    // that window is gone, because App::window then returns null.
                    if (call.app.window(call.app.config().window.label))
                      out.push_back(call.app.config().window.label);
                    return out;
                  });
  app.add_command("plugin:window|monitor_from_point", {}, &monitor_from_point);
  app.add_command("plugin:window|internal_toggle_maximize", {}, &toggle_maximize);
  app.add_command("plugin:webview|get_all_webviews", {},
                  [](const CommandCall& call) -> CommandResult {
                    json out = json::array();
                    const std::string& label = call.app.config().window.label;
                    // The nested braces append one object with two keys, not two entries. The web
                    // view and its window share one label.
                    if (call.app.web_view(label))
                      out.push_back({{"label", label}, {"windowLabel", label}});
                    return out;
                  });
  app.add_command("plugin:webview|webview_position", {},
                  [](const CommandCall& call) { return webview_geometry(call, false); });
  app.add_command("plugin:webview|webview_size", {},
                  [](const CommandCall& call) { return webview_geometry(call, true); });
  app.add_command("plugin:webview|internal_toggle_devtools", {}, &toggle_devtools);
}

}  // namespace nv
