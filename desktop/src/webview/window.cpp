#include "webview/window.h"

#include <cstdio>

#include "base/log.h"
#include "webview/main_thread.h"

namespace nv::webview {
namespace {

GdkRGBA to_gdk(Rgba c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

void paint_background(GtkWindow* window, Rgba c) {
  std::string css = background_css(c);
  auto provider = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, &error)) {
    log_line(kTagWindow, "window background refused: " +
                             std::string(error ? error->message : "unknown error"));
  }
  if (error) g_error_free(error);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void set_icon(GtkWindow* window, std::span<const uint8_t> rgba, int size) {
  if (size <= 0 || rgba.size() != static_cast<size_t>(size) * static_cast<size_t>(size) * 4) return;
  // The bytes are static data of the program: no copy, nothing to free.
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  auto pixbuf = GRef<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf.get());
}

}  // namespace

// Written with integers only: GTK switches the process to the user's locale, where printf's
// decimal point may be a comma that the CSS parser refuses.
std::string background_css(Rgba c) {
  unsigned milli = (static_cast<unsigned>(c.a) * 1000 + 127) / 255;
  char css[160];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %u.%03u); }",
                static_cast<unsigned>(c.r), static_cast<unsigned>(c.g), static_cast<unsigned>(c.b),
                milli / 1000, milli % 1000);
  return css;
}

void set_window_background(GtkWindow* window, WebKitWebView* view, Rgba c) {
  NV_ASSERT_MAIN_THREAD();
  if (window) paint_background(window, c);
  if (view) {
    GdkRGBA bg = to_gdk(c);
    webkit_web_view_set_background_color(view, &bg);
  }
}

MainWindow::MainWindow(const WindowConfig& config, WebKitWebContext* context,
                       WebKitUserContentManager* content, WebKitSettings* settings, Hooks hooks)
    : label_(config.label), hooks_(std::move(hooks)) {
  NV_ASSERT_MAIN_THREAD();
  // GTK owns toplevel windows; this reference keeps the object valid until the destructor, even
  // after the window has been destroyed.
  window_ = GRef<GtkWindow>::ref(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* w = window_.get();
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  paint_background(w, config.background);
  set_icon(w, config.icon_rgba, config.icon_size);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, "settings", settings,
                                       nullptr));
  GdkRGBA bg = to_gdk(config.background);
  webkit_web_view_set_background_color(view_, &bg);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w), box_);

  g_signal_connect(w, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
  g_signal_connect(w, "destroy", G_CALLBACK(&MainWindow::on_destroy), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
}

MainWindow::~MainWindow() {
  NV_ASSERT_MAIN_THREAD();
  GtkWindow* w = window_.get();
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(w, this);
  if (alive_) gtk_widget_destroy(GTK_WIDGET(w));
  view_ = nullptr;
}

void MainWindow::load(const std::string& uri) {
  NV_ASSERT_MAIN_THREAD();
  webkit_web_view_load_uri(view_, uri.c_str());
}

void MainWindow::show() {
  NV_ASSERT_MAIN_THREAD();
  gtk_widget_show_all(GTK_WIDGET(window_.get()));
  gtk_window_present(window_.get());
}

void MainWindow::set_menu_bar(GtkWidget* bar) {
  NV_ASSERT_MAIN_THREAD();
  if (!alive_) {
    if (bar) {
      g_object_ref_sink(bar);
      g_object_unref(bar);
    }
    return;
  }
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = bar;
  if (!bar) return;
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  if (me->hooks_.close_requested && me->hooks_.close_requested() == Decision::kPrevent) return TRUE;
  return FALSE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  me->alive_ = false;
  me->box_ = nullptr;
  me->menu_bar_ = nullptr;
  if (me->view_) g_signal_handlers_disconnect_by_data(me->view_, me);
  me->view_ = nullptr;
  if (me->hooks_.destroyed) me->hooks_.destroyed();
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // No second web view is ever made.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
      const char* uri = webkit_uri_request_get_uri(request);
      if (me->hooks_.top_frame_allowed && me->hooks_.top_frame_allowed(uri ? uri : "")) return FALSE;
      log_line(kTagWindow, std::string("refused to show ") + (uri ? uri : "") + " in the window");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace nv::webview
