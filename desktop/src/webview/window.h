// The application's window: a GTK window holding the web view (below a menu bar when one is
// installed), set up from the configuration, with the window-level policies of the layer (close
// requests, which top-level pages may load, no new windows). Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "webview/app_config.h"
#include "webview/gobject_ref.h"

namespace nv::webview {

// The style sheet that paints the window's background before the page does, in the same text
// whatever the process's locale.
std::string background_css(Rgba c);

// Paints the window and its web view (either may be null) in the colour. Main thread.
void set_window_background(GtkWindow* window, WebKitWebView* view, Rgba c);

class MainWindow {
 public:
  struct Hooks {
    // The user or the system asks to close the window; kPrevent keeps it.
    std::function<Decision()> close_requested;
    // The window has been destroyed (after an allowed close).
    std::function<void()> destroyed;
    // Whether the top frame may show a page from this URI.
    std::function<bool(std::string_view uri)> top_frame_allowed;
  };

  MainWindow(const WindowConfig& config, WebKitWebContext* context,
             WebKitUserContentManager* content, WebKitSettings* settings, Hooks hooks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_.get(); }
  WebKitWebView* web_view() const { return view_; }
  // Whether the GTK window still exists (it is gone after an allowed close).
  bool alive() const { return alive_; }

  void load(const std::string& uri);
  void show();
  // Puts bar above the web view, replacing the menu bar there; null removes it. Takes a floating
  // reference.
  void set_menu_bar(GtkWidget* bar);
  // The installed menu bar, or null.
  GtkWidget* menu_bar() const { return menu_bar_; }
  // Whether a close request aimed at this window (its GDK window) would be dropped: GTK drops a
  // window's delete event while a modal dialog of its group holds the input grab.
  bool close_held_by_grab(GdkWindow* target) const;
  // Handles such a close request: the modal dialogs of the window's group are closed (they answer
  // as cancelled), then the close goes to the hook as any other close.
  void close_past_grab();
  // The overlay title bar (a GtkHeaderBar holding the window buttons), or null.
  GtkWidget* title_bar() const { return title_bar_; }
  // How far from the page's left edge its own header must start to keep clear of the window
  // buttons: their right edge over the page and a gap; 0 without the overlay title bar.
  int controls_inset() const;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);

  std::string label_;
  Hooks hooks_;
  GRef<GtkWindow> window_;
  GtkWidget* box_ = nullptr;        // owned by window_: the menu bar, then the web view
  GtkWidget* menu_bar_ = nullptr;   // owned by box_
  WebKitWebView* view_ = nullptr;   // owned by box_
  GtkWidget* title_bar_ = nullptr;  // owned by window_, over the page
  bool alive_ = true;
};

}  // namespace nv::webview
