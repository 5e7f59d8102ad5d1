// The window program's application exactly as `norvanta` runs it (run_app), with a test driver on
// its standard input, for the tests that need the real process: its exit code, its host child,
// its signals. By default the window shows the layer's test pages (granted the 22 commands)
// instead of the front end, so that the tests can call commands and listen to events through the
// page's bridge.
//
//   norvanta-under-test [--front-end] [--resources DIR | --no-resources] [--fast]
//
// Driver lines on standard input, answered on standard output with lines "@nv <json>":
//   {"id":N,"js":"<body of an async function>"}  -> {"id":N,"ok":true,"value":V} or "error"
//   {"id":N,"close":true}        a close request on the window "main"
//   {"id":N,"menu":"<item id>"}  a menu bar with that item in the window, then the item activated
//                                as a click on it does
//   {"id":N,"exit_request":true} an exit request without a code
//   {"id":N,"mode":true}         -> the host mode number
//   {"id":N,"look":true}         -> the window as GTK lays it out: {"xid", "width", "height",
//                                   "view": [x, y, w, h] of the web view in the window,
//                                   "buttons": [[x, y, w, h], ...] of the overlay title bar's
//                                   window buttons in the window (absent without that bar),
//                                   "titleShown": whether that bar shows a title}
//   {"id":N,"toplevels":true}    -> [{"title", "modal", "visible"}] of every GTK toplevel window
//   {"id":N,"focus":true}        the window brought to the front with the keyboard focus in its
//                                web view, as a user's click on it gives
//   {"id":N,"feature":"<name>"}  -> whether the engine's feature of that name is on in the
//                                window's web view (null when the engine has no such feature)
//   {"id":N,"shown_vs_drawn":true} -> the web view's pixels as the display shows them against a
//                                drawing of the page's visible area made afresh for the test:
//                                {"width", "height", "differing": pixels with a channel apart by
//                                more than 32, "box": [x, y, w, h] around them or null}; the
//                                window buttons GTK draws over the page are left out
// The end of standard input is an approved quit, so a test that dies takes the program with it.
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/process.h"
#include "context/app_context.h"
#include "context/plugin_permissions.h"
#include "gui_harness.h"
#include "lib/run_app.h"
#include "webview/engine_features.h"

// Last: the X headers' macros would rename words in the headers above.
#include <gdk/gdkx.h>

namespace nv {
namespace {

struct Driver {
  webview::App* app = nullptr;
  std::shared_ptr<AppState> state;
  std::string buffer;
};

void reply(const nlohmann::json& message) {
  std::string line =
      "@nv " + message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  (void)write_all_fd(1, line);
}

struct JsCall {
  uint64_t id;
};

void on_js_done(GObject* object, GAsyncResult* result, gpointer data) {
  std::unique_ptr<JsCall> call(static_cast<JsCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object),
                                                                          result, &error);
  nlohmann::json out = {{"id", call->id}};
  if (!value) {
    out["ok"] = false;
    out["error"] = error ? error->message : "no result";
    if (error) g_error_free(error);
  } else {
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    out["ok"] = true;
    out["value"] = nlohmann::json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    g_object_unref(value);
  }
  reply(out);
}

struct DrawnCall {
  uint64_t id;
  std::vector<GdkRectangle> covered;  // in the view: widgets of the window drawn over the page
};

// Compares the display's pixels of the web view with the page drawn afresh (`drawn`, an image
// surface of the view's size). What the display shows is read back from the X server: a region
// the compositor failed to draw again still holds what was there before.
nlohmann::json compare_with_display(GtkWidget* view, cairo_surface_t* drawn,
                                    const std::vector<GdkRectangle>& covered) {
  const int width = gtk_widget_get_allocated_width(view);
  const int height = gtk_widget_get_allocated_height(view);
  GdkWindow* window = gtk_widget_get_window(view);
  int x = 0, y = 0;
  if (!gtk_widget_get_has_window(view)) {
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    x = a.x;
    y = a.y;
  }
  GdkPixbuf* shown = gdk_pixbuf_get_from_window(window, x, y, width, height);
  if (!shown) return {{"error", "the display's pixels could not be read"}};
  cairo_surface_flush(drawn);
  const int scale = cairo_image_surface_get_width(drawn) / std::max(width, 1);
  const unsigned char* d = cairo_image_surface_get_data(drawn);
  const int d_stride = cairo_image_surface_get_stride(drawn);
  const unsigned char* s = gdk_pixbuf_get_pixels(shown);
  const int s_stride = gdk_pixbuf_get_rowstride(shown);
  const int s_channels = gdk_pixbuf_get_n_channels(shown);
  long differing = 0;
  int x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (int row = 0; row < height && scale >= 1; ++row) {
    for (int col = 0; col < width; ++col) {
      const bool under = std::any_of(covered.begin(), covered.end(), [&](const GdkRectangle& r) {
        return col >= r.x && col < r.x + r.width && row >= r.y && row < r.y + r.height;
      });
      if (under) continue;
      // Cairo's ARGB32 is one native-endian word per pixel: blue, green, red in memory here.
      const unsigned char* dp = d + row * scale * d_stride + col * scale * 4;
      const unsigned char* sp = s + row * s_stride + col * s_channels;
      const int apart =
          std::max({std::abs(dp[2] - sp[0]), std::abs(dp[1] - sp[1]), std::abs(dp[0] - sp[2])});
      if (apart <= 32) continue;
      ++differing;
      x0 = std::min(x0, col);
      y0 = std::min(y0, row);
      x1 = std::max(x1, col);
      y1 = std::max(y1, row);
    }
  }
  g_object_unref(shown);
  nlohmann::json box = differing ? nlohmann::json{x0, y0, x1 - x0 + 1, y1 - y0 + 1} : nullptr;
  return {{"width", width}, {"height", height}, {"differing", differing}, {"box", box}};
}

void on_drawn(GObject* object, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DrawnCall> call(static_cast<DrawnCall*>(data));
  GError* error = nullptr;
  cairo_surface_t* drawn =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (!drawn) {
    reply({{"id", call->id}, {"ok", false}, {"error", error ? error->message : "no drawing"}});
    if (error) g_error_free(error);
    return;
  }
  nlohmann::json value = compare_with_display(GTK_WIDGET(object), drawn, call->covered);
  cairo_surface_destroy(drawn);
  if (value.contains("error")) {
    reply({{"id", call->id}, {"ok", false}, {"error", value["error"]}});
    return;
  }
  reply({{"id", call->id}, {"ok", true}, {"value", value}});
}

// x, y, width and height of a widget in the coordinates of `window` (or of any widget).
nlohmann::json place_in(GtkWidget* widget, GtkWidget* window) {
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y);
  return {x, y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
}

struct ButtonSearch {
  GtkWidget* window;
  nlohmann::json* out;
};

// Internal children included: a header bar keeps its window buttons in boxes of its own.
void collect_buttons(GtkWidget* widget, gpointer data) {
  auto* search = static_cast<ButtonSearch*>(data);
  if (GTK_IS_BUTTON(widget)) {
    if (gtk_widget_get_visible(widget)) search->out->push_back(place_in(widget, search->window));
    return;
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), &collect_buttons, data);
}

// The overlay title bar's window buttons in the web view's coordinates: GTK draws them over the
// page.
std::vector<GdkRectangle> buttons_over(webview::App& app, GtkWidget* view) {
  std::vector<GdkRectangle> out;
  GtkWidget* bar = app.title_bar(kMainWindow);
  if (!bar) return out;
  nlohmann::json buttons = nlohmann::json::array();
  ButtonSearch search{view, &buttons};
  collect_buttons(bar, &search);
  for (const auto& b : buttons) out.push_back({b[0], b[1], b[2], b[3]});
  return out;
}

nlohmann::json window_look(webview::App& app) {
  GtkWindow* w = app.window(kMainWindow);
  if (!w) return nullptr;
  GtkWidget* window = GTK_WIDGET(w);
  nlohmann::json out = {
      {"xid", static_cast<uint64_t>(gdk_x11_window_get_xid(gtk_widget_get_window(window)))},
      {"width", gtk_widget_get_allocated_width(window)},
      {"height", gtk_widget_get_allocated_height(window)},
      {"view", place_in(GTK_WIDGET(app.web_view(kMainWindow)), window)}};
  if (GtkWidget* bar = app.title_bar(kMainWindow)) {
    nlohmann::json buttons = nlohmann::json::array();
    ButtonSearch search{window, &buttons};
    collect_buttons(bar, &search);
    out["buttons"] = buttons;
    GtkWidget* custom = gtk_header_bar_get_custom_title(GTK_HEADER_BAR(bar));
    const char* title = gtk_header_bar_get_title(GTK_HEADER_BAR(bar));
    bool custom_empty = true;
    if (custom && GTK_IS_CONTAINER(custom)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(custom));
      custom_empty = children == nullptr;
      g_list_free(children);
    }
    out["titleShown"] = !custom_empty || (custom == nullptr && title && *title);
  }
  return out;
}

void handle_line(Driver& d, const std::string& line) {
  nlohmann::json in = nlohmann::json::parse(line, nullptr, false);
  if (!in.is_object() || !in.contains("id")) {
    reply({{"ok", false}, {"error", "bad driver line"}});
    return;
  }
  uint64_t id = in["id"].get<uint64_t>();
  if (in.contains("js")) {
    WebKitWebView* view = d.app->web_view(kMainWindow);
    if (!view) {
      reply({{"id", id}, {"ok", false}, {"error", "no window"}});
      return;
    }
    std::string body = in["js"].get<std::string>();
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, &on_js_done, new JsCall{id});
    return;
  }
  if (in.contains("close")) {
    if (GtkWindow* w = d.app->window(kMainWindow)) gtk_window_close(w);
  } else if (in.contains("menu")) {
    std::string item = in["menu"].get<std::string>();
    auto installed = d.app->set_window_menu(kMainWindow, {{"Test", {{item, "Test item"}}}});
    if (!installed || !d.app->activate_menu_item_for_test(item)) {
      reply({{"id", id}, {"ok", false}, {"error", "the menu item could not be activated"}});
      return;
    }
  } else if (in.contains("focus")) {
    GtkWindow* w = d.app->window(kMainWindow);
    WebKitWebView* view = d.app->web_view(kMainWindow);
    if (!w || !view) {
      reply({{"id", id}, {"ok", false}, {"error", "no window"}});
      return;
    }
    gtk_window_present(w);
    gtk_widget_grab_focus(GTK_WIDGET(view));
  } else if (in.contains("exit_request")) {
    d.app->request_exit(std::nullopt);
  } else if (in.contains("look")) {
    reply({{"id", id}, {"ok", true}, {"value", window_look(*d.app)}});
    return;
  } else if (in.contains("toplevels")) {
    nlohmann::json list = nlohmann::json::array();
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* t = toplevels; t; t = t->next) {
      auto* w = GTK_WINDOW(t->data);
      const char* title = gtk_window_get_title(w);
      list.push_back({{"title", title ? title : ""},
                      {"modal", gtk_window_get_modal(w) != FALSE},
                      {"visible", gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE}});
    }
    g_list_free(toplevels);
    reply({{"id", id}, {"ok", true}, {"value", list}});
    return;
  } else if (in.contains("feature")) {
    WebKitWebView* view = d.app->web_view(kMainWindow);
    if (!view) {
      reply({{"id", id}, {"ok", false}, {"error", "no window"}});
      return;
    }
    auto known = webview::engine_feature(webkit_web_view_get_settings(view),
                                         in["feature"].get<std::string>());
    nlohmann::json on = known ? nlohmann::json(*known) : nlohmann::json();
    reply({{"id", id}, {"ok", true}, {"value", on}});
    return;
  } else if (in.contains("shown_vs_drawn")) {
    WebKitWebView* view = d.app->web_view(kMainWindow);
    if (!view) {
      reply({{"id", id}, {"ok", false}, {"error", "no window"}});
      return;
    }
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, &on_drawn,
                                 new DrawnCall{id, buttons_over(*d.app, GTK_WIDGET(view))});
    return;
  } else if (in.contains("mode")) {
    reply({{"id", id},
           {"ok", true},
           {"value", static_cast<int>(supervisor_host_mode(d.state->sup))}});
    return;
  }
  reply({{"id", id}, {"ok", true}, {"value", nullptr}});
}

gboolean on_stdin(gint fd, GIOCondition, gpointer data) {
  auto* d = static_cast<Driver*>(data);
  char chunk[4096];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    d->state->quit_approved.store(true);
    if (!d->app->request_exit(0)) d->app->exit_now(0);
    return G_SOURCE_REMOVE;
  }
  d->buffer.append(chunk, static_cast<size_t>(n));
  size_t nl;
  while ((nl = d->buffer.find('\n')) != std::string::npos) {
    std::string line = d->buffer.substr(0, nl);
    d->buffer.erase(0, nl + 1);
    handle_line(*d, line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace
}  // namespace nv

int main(int argc, char** argv) {
  using namespace nv;
  ignore_sigpipe();
  AppOptions options;
  bool front_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--front-end") {
      front_end = true;
    } else if (a == "--resources" && i + 1 < argc) {
      options.resource_dir = std::optional<std::string>(argv[++i]);
    } else if (a == "--no-resources") {
      options.resource_dir = std::optional<std::string>();
    } else if (a == "--fast") {
      options.host_timing.backoff_base = std::chrono::milliseconds(10);
      options.host_timing.backoff_cap = std::chrono::milliseconds(100);
      options.host_timing.stop_grace = std::chrono::milliseconds(500);
      options.host_timing.stop_step = std::chrono::milliseconds(10);
      options.link_timing.backoff_base = std::chrono::milliseconds(10);
      options.link_timing.backoff_cap = std::chrono::milliseconds(100);
      options.link_timing.keeper_start_wait = std::chrono::milliseconds(3000);
      options.link_timing.keeper_probe_pause = std::chrono::milliseconds(20);
    } else {
      std::fprintf(stderr, "norvanta-under-test: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!front_end) {
    std::vector<std::string> names;
    for (auto name : app_command_names()) names.emplace_back(name);
    for (const auto& op : plugin_operations()) names.emplace_back(op.command);
    webview::AppConfig config = test::test_app_config(names);
    config.console_to_stdout = false;
    options.webview_config = std::move(config);
  }
  static Driver driver;
  options.on_started = [](webview::App& app, const std::shared_ptr<AppState>& state) {
    driver.app = &app;
    driver.state = state;
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_stdin, &driver);
    reply({{"started", true}, {"pid", getpid()}});
  };
  run_app(std::move(options));
}
