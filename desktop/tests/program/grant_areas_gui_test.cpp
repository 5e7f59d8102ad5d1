// The window's granted operations beyond the program's commands, one representative call of each
// area made from the page through the bridge, with its effect observed in GTK: window and web view
// queries against the real geometry, application information, path resolution against the test's
// own home folder, a message box answered by the test, a menu installed in the window and
// activated, images, resources, tray icons and events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "context/app_context.h"
#include "gui_harness.h"
#include "plugin_ops/plugin_commands.h"
#include "plugin_ops/tray_commands.h"
#include "program/test_page_window.h"
#include "webview/app.h"
#include "webview/refusals.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using webview::App;

// A home folder of the test's own with its XDG user folders, set before GLib first reads it.
class HomeEnvironment : public ::testing::Environment {
 public:
  // Built from the process id at each call, so the set-up, the tear-down and the tests agree on
  // the folder without sharing a variable. Process 4321 with /tmp as its temporary folder gets
  // /tmp/nv-grant-home-4321, and two runs side by side do not meet.
  static fs::path home() {
    return fs::temp_directory_path() / ("nv-grant-home-" + std::to_string(getpid()));
  }
  void SetUp() override {
    fs::create_directories(home() / ".config");
    // GLib expands $HOME itself when it reads this file, so it is written literally. The folder
    // names differ from the usual ones, so an answer made up from a default name would not match.
    // The stream is a temporary and closes at the end of the statement, before anything reads the
    // file.
    std::ofstream(home() / ".config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\n";
    setenv("HOME", home().c_str(), 1);
    // These variables take precedence over HOME. With them unset GLib falls back to .config,
    // .local/share and .cache under the home folder, which the path test expects.
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
  }
  void TearDown() override {
    // With an error code the removal does not throw; a folder that cannot be removed is left
    // behind and the test results stand.
    std::error_code ec;
    fs::remove_all(home(), ec);
  }
};
// The initialiser registers the environment before main runs, and googletest then owns and deletes
// the object. The pointer exists so that the registration has somewhere to happen.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Tests use value() where a call must succeed and the inherited call() where they expect a
// refusal, since value() would record that refusal as a failure.
class GrantAreas : public TestPageWindow {
 protected:
  // The value of a call that must succeed.
  json value(const std::string& cmd, const json& args = json::object()) {
    json r = call(cmd, args);
    // An answer without "ok" counts as a failure. The check does not stop the test, so a caller
    // that indexes the result first asserts that it is an array.
    EXPECT_EQ(r.value("ok", false), true) << cmd << " " << args << " -> " << r;
    // Null stands both for an answer of null and for an answer that carries no value.
    return r.value("value", json());
  }
  // A failed read gives null, whose size is 0, so the waiting loops below take it as "no event
  // yet" and ask again.
  json received() {
    auto r = run_js(view, "return window.received;");
    return r ? r.value() : json();
  }
};

TEST_F(GrantAreas, WindowQueriesAnswerTheRealGeometryAndState) {
  gtk_window_move(window, 120, 90);
  gtk_window_resize(window, 1000, 700);
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
  // The size comes from the widget's allocation and the position from the GDK window, and the two
  // need not change together. Both must hold before the queries, or these would be compared with
  // the old geometry.
  ASSERT_TRUE(pump_until([&] {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(window), &a);
    int x = 0, y = 0;
    gdk_window_get_origin(g, &x, &y);
    return a.width == 1000 && a.height == 700 && x == 120 && y == 90;
  })) << "the X server did not apply the geometry";
  EXPECT_EQ(value("plugin:window|inner_size"), (json{{"width", 1000}, {"height", 700}}));
  EXPECT_EQ(value("plugin:window|inner_position"), (json{{"x", 120}, {"y", 90}}));
  GdkRectangle frame;
  // The outer size and position are compared with GDK's own frame rather than with fixed numbers,
  // so the checks hold with or without decorations around the window.
  gdk_window_get_frame_extents(g, &frame);
  EXPECT_EQ(value("plugin:window|outer_size"),
            (json{{"width", frame.width}, {"height", frame.height}}));
  EXPECT_EQ(value("plugin:window|outer_position"), (json{{"x", frame.x}, {"y", frame.y}}));
  EXPECT_EQ(value("plugin:window|title"), gtk_window_get_title(window));
  EXPECT_EQ(value("plugin:window|scale_factor"), 1.0);
  EXPECT_EQ(value("plugin:window|get_all_windows"), json::array({"main"}));
  EXPECT_EQ(value("plugin:window|is_visible"), true);
  EXPECT_EQ(value("plugin:window|is_resizable"), true);
  EXPECT_EQ(value("plugin:window|is_fullscreen"), false);
  EXPECT_EQ(value("plugin:window|is_maximized"), false);
  json monitors = value("plugin:window|available_monitors");
  // Stops the test here because the lines below index the first monitor.
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]["size"], (json{{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(value("plugin:window|current_monitor"), monitors[0]);
  EXPECT_EQ(value("plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}}), monitors[0]);
  // The one monitor is 1920 wide, so x = 5000 lies to its right and the answer is null, not an
  // error.
  EXPECT_EQ(value("plugin:window|monitor_from_point", {{"x", 5000}, {"y", 10}}), nullptr);
  EXPECT_EQ(call("plugin:window|title", {{"label", "other"}}).value("error", ""),
            "window not found: other");

  // The maximize toggle is the one geometry change granted; without a window manager on the test
  // display nothing maximizes, so only the answer is checked.
  value("plugin:window|internal_toggle_maximize");
  // The comparison with FALSE turns GTK's integer into a bool; in JSON the number 1 does not equal
  // true.
  EXPECT_EQ(value("plugin:window|is_maximized"), gtk_window_is_maximized(window) != FALSE);

  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(view), &a);
  EXPECT_EQ(value("plugin:webview|webview_size"), (json{{"width", a.width}, {"height", a.height}}));
  EXPECT_EQ(value("plugin:webview|get_all_webviews"),
            json::array({{{"label", "main"}, {"windowLabel", "main"}}}));
}

TEST_F(GrantAreas, WindowChangesOutsideTheGrantAreRefusedAndGrantedOnesAct) {
  // Each refusal is compared whole, with the text built from the command's own name, so an error
  // of another kind, such as one about the argument, would not pass.
  for (const char* n :
       {"plugin:window|set_size", "plugin:window|set_position", "plugin:window|set_title",
        "plugin:global-shortcut|register_all", "plugin:opener|open_path"}) {
    EXPECT_EQ(call(n, {{"value", 1}}),
              (json{{"ok", false}, {"error", webview::not_allowed_text(n)}, {"type", "string"}}));
  }
  value("plugin:window|set_background_color", {{"color", {1, 2, 3}}});
  value("plugin:window|set_focus");
  // The default of true makes an answer without an "ok" flag fail the check. The same form is used
  // for the refusals further down.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).value("ok", true),
            false);
}

TEST_F(GrantAreas, ApplicationInformationAndPathsOfTheTestsHome) {
  EXPECT_EQ(value("plugin:app|name"), "Norvanta");
  EXPECT_EQ(value("plugin:app|version"), std::string(kAppVersion));
  EXPECT_EQ(value("plugin:app|identifier"), "app.norvanta");
  EXPECT_EQ(value("plugin:app|supports_multiple_windows"), false);
  EXPECT_TRUE(value("plugin:app|framework_version").is_string());

  std::string home = HomeEnvironment::home().string();
  struct Row {
    const char* directory;
    std::string expected;
  };
  // The download and audio folders come from the user-dirs file written in the environment, and
  // config, data and cache from the defaults under HOME. The application's own folders add its
  // identifier, and its logs lie below the data folder, not the config folder.
  const Row rows[] = {
      {"home", home},
      {"config", home + "/.config"},
      {"data", home + "/.local/share"},
      {"cache", home + "/.cache"},
      {"download", home + "/Fetched"},
      {"audio", home + "/Tunes"},
      {"appConfig", home + "/.config/app.norvanta"},
      {"appLog", home + "/.local/share/app.norvanta/logs"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(value("plugin:path|resolve_directory", {{"directory", r.directory}}), r.expected)
        << r.directory;
  }
  // The ".." is resolved in the text: "a/../b.txt" becomes "b.txt" below the application's data
  // folder, although the test creates neither "a" nor the file.
  EXPECT_EQ(
      value("plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "a/../b.txt"}}),
      home + "/.local/share/app.norvanta/b.txt");
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "nowhere"}}).value("ok", true),
            false);
  // Joining normalises as well: /a/b with ../c gives /a/c, and the last part is added to that.
  EXPECT_EQ(value("plugin:path|join", {{"paths", {"/a/b", "../c", "d.tar.gz"}}}), "/a/c/d.tar.gz");
  // The extension is what follows the last dot, without the dot, so d.tar.gz gives gz and not
  // tar.gz.
  EXPECT_EQ(value("plugin:path|extname", {{"path", "/a/c/d.tar.gz"}}), "gz");
  EXPECT_EQ(value("plugin:path|basename", {{"path", "/a/c/d.txt"}, {"ext", ".txt"}}), "d");
  EXPECT_EQ(value("plugin:path|dirname", {{"path", "/a/c/d.txt"}}), "/a/c");
  EXPECT_EQ(value("plugin:path|is_absolute", {{"path", "a/b"}}), false);
}

// Answers the next message box with a response, recording its text and title.
struct MessageBoxDriver {
  int response = GTK_RESPONSE_YES;
  std::string text;
  std::string title;
  bool answered = false;
  // The id of the pending timer, or 0 when there is none.
  guint source = 0;
  // Must be called before the message call, which waits for the box to be answered; the timer
  // fires in the main loop meanwhile. The timer holds a plain pointer to this object, so the
  // object must not be moved or copied once armed.
  void arm() { source = g_timeout_add(10, &MessageBoxDriver::tick, this); }
  // When no box appeared the timer is still pending and would run on a destroyed object.
  ~MessageBoxDriver() {
    if (source) g_source_remove(source);
  }
  // Runs every 10 ms until a visible message box exists, then records it, answers it and ends the
  // timer. One driver therefore answers one box.
  static gboolean tick(gpointer self) {
    auto* d = static_cast<MessageBoxDriver*>(self);
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* t = tops; t; t = t->next) {
      if (GTK_IS_MESSAGE_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
        found = GTK_WIDGET(t->data);
    }
    // Frees the list alone; the windows in it belong to GTK, so the found one stays valid.
    g_list_free(tops);
    if (!found) return G_SOURCE_CONTINUE;
    gchar* text = nullptr;
    // The property is handed out as a copy that must be freed, unlike the title below, which
    // belongs to the window.
    g_object_get(found, "text", &text, nullptr);
    d->text = text ? text : "";
    g_free(text);
    const char* title = gtk_window_get_title(GTK_WINDOW(found));
    d->title = title ? title : "";
    // Comes after the text and title are copied, because the response may lead to the dialog being
    // destroyed.
    gtk_dialog_response(GTK_DIALOG(found), d->response);
    d->answered = true;
    // Returning G_SOURCE_REMOVE ends the timer, so its id is cleared first; otherwise the
    // destructor would remove a source that no longer exists.
    d->source = 0;
    return G_SOURCE_REMOVE;
  }
};

TEST_F(GrantAreas, MessageBoxShowsTheTextAndAnswersTheButtonPressed) {
  MessageBoxDriver yes;
  yes.arm();
  EXPECT_EQ(value("plugin:dialog|message", {{"message", "Remove the worktree?"},
                                            {"title", "Norvanta"},
                                            {"kind", "warning"},
                                            {"buttons", "YesNo"}}),
            true);
  EXPECT_TRUE(yes.answered);
  EXPECT_EQ(yes.text, "Remove the worktree?");
  EXPECT_EQ(yes.title, "Norvanta");
  // A fresh driver, since the first one's timer ended with its box.
  MessageBoxDriver no;
  no.response = GTK_RESPONSE_NO;
  no.arm();
  EXPECT_EQ(value("plugin:dialog|message", {{"message", "Really?"}, {"buttons", "YesNo"}}), false);
  // No driver is waiting here, so the unknown kind has to be refused without a box that needs an
  // answer.
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "x"}, {"kind", "loud"}}).value("ok", true),
            false);
}

// The labels of the menu bar's titles and of the first menu's items.
std::vector<std::string> bar_labels(GtkWindow* window, GtkMenuItem** first_item) {
  // Labels come out in walking order: the first title, the items of its menu, then the remaining
  // titles. A window whose box does not begin with a menu bar gives an empty list.
  std::vector<std::string> out;
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  GtkWidget* bar =
      children && GTK_IS_MENU_BAR(children->data) ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  if (!bar) return out;
  GList* titles = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* t = titles; t; t = t->next) {
    out.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(t->data)));
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
    if (t == titles && sub) {
      GList* items = gtk_container_get_children(GTK_CONTAINER(sub));
      for (GList* i = items; i; i = i->next) {
        // Separators carry no text of their own and are left out, so the Session menu with three
        // entries gives two item labels.
        if (!GTK_IS_SEPARATOR_MENU_ITEM(i->data)) {
          out.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
          // Set once, and only if the caller's pointer was null beforehand. The item belongs to
          // its menu, so the pointer must not be used after that menu is gone.
          if (first_item && !*first_item) *first_item = GTK_MENU_ITEM(i->data);
        }
      }
      g_list_free(items);
    }
  }
  g_list_free(titles);
  return out;
}

TEST_F(GrantAreas, MenuInstalledShowsInTheWindowAndReportsActivations) {
  // The listener has to exist before the item is activated, or the event would find nobody in the
  // page.
  ASSERT_TRUE(run_js(view, "await t.listen('menu-event'); return 1;"));
  json menu = value(
      "plugin:menu|new",
      {{"kind", "Menu"},
       {"options",
        {{"id", "root"},
         {"items",
          {{{"kind", "Submenu"},
            {"text", "Session"},
            {"items",
             {{{"id", "new-session"}, {"text", "New session"}, {"accelerator", "CmdOrCtrl+N"}},
              {{"item", "Separator"}},
              {{"kind", "Check"}, {"id", "follow"}, {"text", "Follow"}}}}}}}}}});
  ASSERT_TRUE(menu.is_array());
  // A new menu answers with an array whose first element is the resource id that later calls name
  // it by.
  json rid = menu[0];
  value("plugin:menu|set_as_window_menu", {{"rid", rid}});
  GtkMenuItem* first = nullptr;
  EXPECT_EQ(bar_labels(window, &first),
            (std::vector<std::string>{"Session", "New session", "Follow"}));
  ASSERT_NE(first, nullptr);
  // Activates the item as a click would, without needing pointer input on the test display.
  gtk_menu_item_activate(first);
  // The event reaches the page through the main loop, so the loop has to run before the page's
  // list can be read.
  EXPECT_TRUE(pump_until([&] { return received().size() == 1; }));
  EXPECT_EQ(received()[0]["payload"], (json{{"id", "new-session"}}));

  // A change to an item shows in the installed menu at once.
  json item = value("plugin:menu|get", {{"rid", rid}, {"id", "new-session"}});
  ASSERT_TRUE(item.is_array());
  value("plugin:menu|set_text", {{"rid", item[0]}, {"text", "New session…"}});
  EXPECT_EQ(value("plugin:menu|text", {{"rid", item[0]}}), "New session…");
  EXPECT_EQ(bar_labels(window, nullptr)[1], "New session…");
  // The accelerator comes back as the text it was given, not translated into the platform's key
  // name.
  EXPECT_EQ(value("plugin:menu|accelerator", {{"rid", item[0]}}), "CmdOrCtrl+N");
  value("plugin:menu|set_enabled", {{"rid", item[0]}, {"enabled", false}});
  EXPECT_EQ(value("plugin:menu|is_enabled", {{"rid", item[0]}}), false);
  // The item is looked up anew, so the check does not depend on the earlier widget having survived
  // the changes to the menu.
  GtkMenuItem* again = nullptr;
  bar_labels(window, &again);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(again)));
  EXPECT_EQ(call("plugin:menu|set_accelerator", {{"rid", item[0]}, {"accelerator", "Hyper+Moon"}})
                .value("ok", true),
            false);
  // "new-session" was made as a plain item without a check mark, so setting one is refused.
  EXPECT_EQ(
      call("plugin:menu|set_checked", {{"rid", item[0]}, {"checked", true}}).value("ok", true),
      false);

  // The default set installs as four menus.
  json def = value("plugin:menu|create_default");
  value("plugin:menu|set_as_app_menu", {{"rid", def[0]}});
  std::vector<std::string> labels = bar_labels(window, nullptr);
  ASSERT_GE(labels.size(), 4u);
  // The underscore marks the mnemonic letter in GTK; the label is returned with it.
  EXPECT_EQ(labels[0], "_File");
}

// The visible pop-up menu, or null.
GtkMenu* shown_popup() {
  GtkMenu* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t && !found; t = t->next) {
    // GTK places a popped-up menu inside a toplevel window of its own, so the menu is looked for
    // as the child of each toplevel.
    GtkWidget* child = GTK_IS_BIN(t->data) ? gtk_bin_get_child(GTK_BIN(t->data)) : nullptr;
    // A menu that has been closed can keep its toplevel, so being mapped is what tells a shown
    // one.
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) found = GTK_MENU(child);
  }
  g_list_free(tops);
  return found;
}

TEST_F(GrantAreas, APoppedUpMenuReportsTheChosenItem) {
  ASSERT_TRUE(run_js(view, "await t.listen('menu-event'); return 1;"));
  json items =
      json::array({{{"id", "rename"}, {"text", "Rename"}}, {{"id", "remove"}, {"text", "Remove"}}});
  json options = {{"items", items}};
  json menu = value("plugin:menu|new", {{"kind", "Menu"}, {"options", options}});
  value("plugin:menu|popup", {{"rid", menu[0]}});
  GtkMenu* popup = nullptr;
  // The condition also stores the menu it finds, so after the wait the pointer refers to the one
  // on screen.
  ASSERT_TRUE(pump_until([&] { return (popup = shown_popup()) != nullptr; }))
      << "no menu popped up";
  GList* shown = gtk_container_get_children(GTK_CONTAINER(popup));
  ASSERT_EQ(g_list_length(shown), 2u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(g_list_nth_data(shown, 1))), "Remove");
  // The last argument makes GTK close the menu after the activation, which the final wait of this
  // test relies on.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(popup), GTK_WIDGET(g_list_nth_data(shown, 1)), TRUE);
  g_list_free(shown);
  EXPECT_TRUE(pump_until([&] { return received().size() == 1; }));
  EXPECT_EQ(received()[0]["payload"], (json{{"id", "remove"}}));
  EXPECT_TRUE(pump_until([&] { return shown_popup() == nullptr; }));
}

TEST_F(GrantAreas, ImagesAndResourceHandles) {
  // Two pixels of four bytes each: opaque red, then blue with alpha 128, which shows that partial
  // transparency comes back unchanged.
  json rid = value("plugin:image|new",
                   {{"rgba", {255, 0, 0, 255, 0, 0, 255, 128}}, {"width", 2}, {"height", 1}});
  ASSERT_TRUE(rid.is_number_unsigned());
  EXPECT_EQ(value("plugin:image|size", {{"rid", rid}}), (json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(value("plugin:image|rgba", {{"rid", rid}}), (json{255, 0, 0, 255, 0, 0, 255, 128}));
  // A 2 by 1 image needs 2 × 1 × 4 = 8 bytes, so three are refused.
  EXPECT_EQ(call("plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}})
                .value("ok", true),
            false);
  EXPECT_EQ(call("plugin:image|from_bytes", {{"bytes", {1, 2, 3, 4}}}).value("ok", true), false);
  // Closing the handle ends its use: the next query must name the id as unknown instead of
  // answering the old size.
  value("plugin:resources|close", {{"rid", rid}});
  EXPECT_EQ(call("plugin:image|size", {{"rid", rid}}).value("error", ""),
            "no image with the resource id " + rid.dump());
}

TEST_F(GrantAreas, ImagesReadFromAFileOrItsBytesButNotThroughALink) {
  fs::path dir = HomeEnvironment::home() / "images";
  fs::create_directories(dir);
  // Made without an alpha channel on purpose for the check below, which expects the reader to
  // supply one.
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  gdk_pixbuf_fill(p, 0x4f8cffff);
  ASSERT_TRUE(gdk_pixbuf_save(p, (dir / "icon.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(p);
  // The link leads to the same valid image, so its refusal cannot be due to the content.
  fs::create_symlink(dir / "icon.png", dir / "link.png");

  json rid = value("plugin:image|from_path", {{"path", (dir / "icon.png").string()}});
  EXPECT_EQ(value("plugin:image|size", {{"rid", rid}}), (json{{"width", 3}, {"height", 2}}));
  // Read back as RGBA whatever the file held.
  json px = value("plugin:image|rgba", {{"rid", rid}});
  // 3 × 2 pixels of 4 bytes each make 24, although the file holds three channels.
  ASSERT_EQ(px.size(), 24u);
  // PNG is lossless, so the red byte of the fill colour 0x4f8cff returns exactly.
  EXPECT_EQ(px[0], 0x4f);
  EXPECT_EQ(px[3], 255);
  EXPECT_EQ(
      call("plugin:image|from_path", {{"path", (dir / "link.png").string()}}).value("ok", true),
      false);
  // A relative path is refused, even with the name of a file that exists in the images folder.
  EXPECT_EQ(call("plugin:image|from_path", {{"path", "icon.png"}}).value("ok", true), false);

  std::string bytes;
  {
    std::ifstream in(dir / "icon.png", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  json list = json::array();
  // Read as unsigned so that bytes above 127 stay positive: a PNG begins with 0x89, which must be
  // sent as 137 and not as -119.
  for (unsigned char c : bytes) list.push_back(c);
  json from_bytes = value("plugin:image|from_bytes", {{"bytes", list}});
  EXPECT_EQ(value("plugin:image|size", {{"rid", from_bytes}}), (json{{"width", 3}, {"height", 2}}));
}

TEST_F(GrantAreas, TrayIconTakesItsTitleTooltipAndVisibility) {
  json tray = value(
      "plugin:tray|new",
      {{"options", {{"id", "nv-tray"}, {"tooltip", "Norvanta agents"}, {"title", "Norvanta"}}}});
  ASSERT_TRUE(tray.is_array());
  // GtkStatusIcon is deprecated in GTK 3, so the warnings are switched off around its use.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  auto* icon = static_cast<GtkStatusIcon*>(tray_status_icon_for_test(*app, "nv-tray"));
  ASSERT_NE(icon, nullptr);
  // The tooltip is returned as a new string to be freed; the title two lines further on is not.
  gchar* tip = gtk_status_icon_get_tooltip_text(icon);
  EXPECT_STREQ(tip, "Norvanta agents");
  g_free(tip);
  EXPECT_STREQ(gtk_status_icon_get_title(icon), "Norvanta");
  EXPECT_TRUE(gtk_status_icon_get_visible(icon));
  value("plugin:tray|set_visible", {{"rid", tray[0]}, {"visible", false}});
  EXPECT_FALSE(gtk_status_icon_get_visible(icon));
  G_GNUC_END_IGNORE_DEPRECATIONS
  EXPECT_EQ(value("plugin:tray|get_by_id", {{"id", "nv-tray"}}), tray[0]);
  EXPECT_EQ(value("plugin:tray|remove_by_id", {{"id", "nv-tray"}}), true);
  EXPECT_EQ(tray_status_icon_for_test(*app, "nv-tray"), nullptr);
  // An id that no longer exists answers null and still counts as a successful call.
  EXPECT_EQ(value("plugin:tray|get_by_id", {{"id", "nv-tray"}}), nullptr);
}

// Whether a GObject has been finalized, through a weak reference taken on it.
struct Finalized {
  // The object keeps the address of the flag, so this watcher must stay where it is and outlive
  // the object. The weak reference owns nothing and so does not keep the object alive.
  explicit Finalized(gpointer object) {
    g_object_weak_ref(
        G_OBJECT(object), [](gpointer me, GObject*) { *static_cast<bool*>(me) = true; }, &done);
  }
  bool done = false;
};

// Two applications in one process (as in these tests) keep their own tray icons and handles, and
// each one's go with it.
TEST_F(GrantAreas, AnApplicationsTrayIconsAndHandlesAreItsOwnAndGoWithIt) {
  json mine = value("plugin:tray|new", {{"options", {{"id", "nv-tray"}}}});
  ASSERT_TRUE(mine.is_array());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  auto* my_icon = static_cast<GtkStatusIcon*>(tray_status_icon_for_test(*app, "nv-tray"));
  ASSERT_NE(my_icon, nullptr);

  PageApp other;
  open_page_app(other);
  // A fatal failure inside the helper ends only the helper, so it is checked here before the
  // second application is used.
  ASSERT_FALSE(HasFatalFailure());
  // The counterpart of value() for the second application, whose page is a different web view.
  auto other_value = [&](const std::string& cmd, const json& args) {
    json r = call_in(other.view, cmd, args);
    EXPECT_EQ(r.value("ok", false), true) << cmd << " " << args << " -> " << r;
    return r.value("value", json());
  };
  // The other application knows nothing of this one's icon, and may use the same id.
  EXPECT_EQ(tray_status_icon_for_test(*other.app, "nv-tray"), nullptr);
  EXPECT_EQ(other_value("plugin:tray|get_by_id", {{"id", "nv-tray"}}), nullptr);
  // Its image on its own icon: held by its handle and by the icon.
  json image =
      other_value("plugin:image|new", {{"rgba", {1, 2, 3, 255}}, {"width", 1}, {"height", 1}});
  json theirs = other_value("plugin:tray|new", {{"options", {{"id", "nv-tray"}, {"icon", image}}}});
  ASSERT_TRUE(theirs.is_array());
  auto* their_icon = static_cast<GtkStatusIcon*>(tray_status_icon_for_test(*other.app, "nv-tray"));
  ASSERT_NE(their_icon, nullptr);
  EXPECT_NE(their_icon, my_icon);
  // The pixbuf is borrowed and no reference is taken, since holding one would keep the pixels
  // alive and spoil the check below.
  GdkPixbuf* pixels = gtk_status_icon_get_pixbuf(their_icon);
  ASSERT_NE(pixels, nullptr);
  Finalized their_icon_gone(their_icon);
  Finalized pixels_gone(pixels);
  // This application's handles are not the other's, whatever their numbers.
  EXPECT_EQ(call("plugin:image|size", {{"rid", image}}).value("error", ""),
            "no image with the resource id " + image.dump());
  EXPECT_EQ(tray_status_icon_for_test(*app, "nv-tray"), my_icon);

  // The flags are read straight after this without running the main loop, so the icon and the
  // image must be released during the destruction itself.
  other.app.reset();
  EXPECT_TRUE(their_icon_gone.done) << "the other application's tray icon outlived it";
  EXPECT_TRUE(pixels_gone.done) << "the other application's image outlived it";
  // This one's icon is untouched.
  EXPECT_EQ(tray_status_icon_for_test(*app, "nv-tray"), my_icon);
  EXPECT_TRUE(gtk_status_icon_get_visible(my_icon));
  EXPECT_EQ(value("plugin:tray|get_by_id", {{"id", "nv-tray"}}), mine[0]);

  // Its window gone, this application's icons go too.
  Finalized my_icon_gone(my_icon);
  // Here the window is destroyed while the application object still exists, which is a different
  // path from the reset above.
  gtk_widget_destroy(GTK_WIDGET(window));
  EXPECT_TRUE(my_icon_gone.done) << "a tray icon outlived its window";
  G_GNUC_END_IGNORE_DEPRECATIONS
}

TEST_F(GrantAreas, EventsEmittedByThePageReachItsListeners) {
  ASSERT_TRUE(run_js(view, "await t.listen('board-changed'); return 1;"));
  // Sent first on purpose: if it wrongly reached this page, it would be the first event received,
  // with payload 1 in place of {"n": 2}.
  value("plugin:event|emit_to",
        {{"target", "elsewhere"}, {"event", "board-changed"}, {"payload", 1}});
  value("plugin:event|emit", {{"event", "board-changed"}, {"payload", {{"n", 2}}}});
  ASSERT_TRUE(pump_until([&] { return received().size() == 1; }));
  EXPECT_EQ(received()[0]["payload"], (json{{"n", 2}}));
  // "main" is the label of this window, so the targeted form reaches the same listener as the
  // broadcast.
  value("plugin:event|emit_to", {{"target", "main"}, {"event", "board-changed"}, {"payload", 3}});
  ASSERT_TRUE(pump_until([&] { return received().size() == 2; }));
  EXPECT_EQ(received()[1]["payload"], 3);
  EXPECT_EQ(call("plugin:event|emit", {{"event", "bad name!"}}).value("ok", true), false);
}

TEST_F(GrantAreas, NotificationPermissionsAndChannels) {
  EXPECT_EQ(value("plugin:notification|permission_state"), "granted");
  EXPECT_EQ(value("plugin:notification|get_pending"), json::array());
  EXPECT_EQ(value("plugin:notification|get_active"), json::array());
  json channel = {{"id", "agents"}, {"name", "Agents"}};
  value("plugin:notification|create_channel", {{"channel", channel}});
  // The channel is listed with just the fields it was created with, with no defaults added.
  EXPECT_EQ(value("plugin:notification|list_channels"), json::array({channel}));
  value("plugin:notification|delete_channel", {{"id", "agents"}});
  EXPECT_EQ(value("plugin:notification|list_channels"), json::array());
  // A channel must be an object; its bare name is refused.
  EXPECT_EQ(call("plugin:notification|create_channel", {{"channel", "agents"}}).value("ok", true),
            false);
  EXPECT_EQ(call("plugin:notification|batch", {{"notifications", "x"}}).value("ok", true), false);
}

}  // namespace
}  // namespace nv::test
