#include "webview/window.h"

#include <algorithm>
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
    log_line(kTagWindow,
             "window background refused: " + std::string(error ? error->message : "unknown error"));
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
  // The program's dialogs (file choosers, message boxes) show the same icon.
  gtk_window_set_default_icon(pixbuf.get());
}

void add_css(GtkWidget* widget, const char* css) {
  auto provider = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The window buttons over the page's top-left corner: a header bar as small as its buttons, with
// no title, background or padding of its own, so that the page shows around them and draws its
// own title. The window gets an empty title bar of its own that is never shown: that makes it
// client-side decorated, so the window system draws no title bar above the page.
GtkWidget* overlay_title_bar(GtkWindow* window, int x, int y, Rgba background) {
  GtkWidget* bar = gtk_header_bar_new();
  GtkHeaderBar* header = GTK_HEADER_BAR(bar);
  gtk_header_bar_set_show_close_button(header, TRUE);
  gtk_header_bar_set_decoration_layout(header, "close,minimize,maximize:");
  GtkWidget* no_title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_header_bar_set_custom_title(header, no_title);
  gtk_widget_set_halign(bar, GTK_ALIGN_START);
  gtk_widget_set_valign(bar, GTK_ALIGN_START);
  gtk_widget_set_margin_start(bar, x);
  gtk_widget_set_margin_top(bar, y);
  add_css(bar,
          "headerbar { background: none; border: none; box-shadow: none; padding: 0; margin: 0;"
          " min-height: 0; }"
          " headerbar box { margin: 0; padding: 0; }"
          " headerbar button.titlebutton { margin: 0; }");

  // Where no compositor draws a shadow, GTK frames such a window with a border of the theme's
  // colour, which holds the resize edges: drawn in the window's own colour it reads as the page.
  char frame[200];
  std::snprintf(frame, sizeof frame,
                ".solid-csd decoration { background-color: rgb(%u, %u, %u); border-color: rgb(%u, "
                "%u, %u); box-shadow: none; }",
                unsigned(background.r), unsigned(background.g), unsigned(background.b),
                unsigned(background.r), unsigned(background.g), unsigned(background.b));
  add_css(GTK_WIDGET(window), frame);

  GtkWidget* hidden = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(hidden, TRUE);
  gtk_window_set_titlebar(window, hidden);
  return bar;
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
  // A window that decorates itself counts its frame in the geometry hints: there the minimum goes
  // on the page's side of the frame instead (below).
  if ((config.min_width > 0 || config.min_height > 0) && config.title_bar == TitleBar::kSystem) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  paint_background(w, config.background);
  set_icon(w, config.icon_rgba, config.icon_size);

  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  GdkRGBA bg = to_gdk(config.background);
  webkit_web_view_set_background_color(view_, &bg);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  if (config.title_bar == TitleBar::kOverlay) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), box_);
    title_bar_ = overlay_title_bar(w, config.controls_x, config.controls_y, config.background);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), title_bar_);
    gtk_widget_set_size_request(overlay, config.min_width > 0 ? config.min_width : -1,
                                config.min_height > 0 ? config.min_height : -1);
    gtk_container_add(GTK_CONTAINER(w), overlay);
  } else {
    gtk_container_add(GTK_CONTAINER(w), box_);
  }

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

int MainWindow::controls_inset() const {
  NV_ASSERT_MAIN_THREAD();
  // Space between the last button and what the page draws beside it, in logical pixels.
  constexpr int kGap = 12;
  if (!alive_ || !title_bar_ || !view_ || !gtk_widget_get_visible(title_bar_)) return 0;
  // Before its first layout the bar has no place yet: it will sit at its margin, as wide as it
  // asks to be (it is aligned to the start, so it gets no more).
  int left = gtk_widget_get_margin_start(title_bar_);
  int width = 0;
  gtk_widget_get_preferred_width(title_bar_, nullptr, &width);
  if (gtk_widget_get_mapped(title_bar_) && gtk_widget_get_mapped(GTK_WIDGET(view_))) {
    int y = 0;
    if (!gtk_widget_translate_coordinates(title_bar_, GTK_WIDGET(view_), 0, 0, &left, &y)) {
      left = gtk_widget_get_margin_start(title_bar_);
    }
    width = gtk_widget_get_allocated_width(title_bar_);
  }
  return std::max(0, left + width + kGap);
}

bool MainWindow::close_held_by_grab(GdkWindow* target) const {
  if (!alive_ || !target) return false;
  GtkWidget* self = GTK_WIDGET(window_.get());
  if (gtk_widget_get_window(self) != target) return false;
  GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(window_.get()));
  return grab && gtk_widget_get_toplevel(grab) != self;
}

void MainWindow::close_past_grab() {
  NV_ASSERT_MAIN_THREAD();
  if (!alive_) return;
  GtkWindow* self = window_.get();
  // The modal dialogs in the way are closed as their own close button would: each answers as
  // cancelled, and the command that opened it returns.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) {
    auto* other = GTK_WINDOW(t->data);
    if (other != self && gtk_window_get_modal(other) && gtk_widget_get_visible(GTK_WIDGET(other)) &&
        gtk_window_get_group(other) == gtk_window_get_group(self)) {
      gtk_window_close(other);
    }
  }
  g_list_free(toplevels);
  if (hooks_.close_requested && hooks_.close_requested() == Decision::kPrevent) return;
  gtk_widget_destroy(GTK_WIDGET(self));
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
  me->title_bar_ = nullptr;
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
      if (me->hooks_.top_frame_allowed && me->hooks_.top_frame_allowed(uri ? uri : ""))
        return FALSE;
      log_line(kTagWindow, std::string("refused to show ") + (uri ? uri : "") + " in the window");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace nv::webview
