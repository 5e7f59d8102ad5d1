// The window's grant and its layer operations in a real window under a private X server: every
// granted name passes the permission check and nothing else does, file dialogs answered by
// driving the GTK chooser from the test, and global shortcuts grabbed on the root window and
// pressed through XTest, reaching the page as its event.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "context/app_context.h"
#include "context/plugin_permissions.h"
#include "gui_harness.h"
#include "lib/commands.h"
#include "plugin_ops/global_shortcuts.h"
#include "plugin_ops/plugin_commands.h"
#include "program/test_page_window.h"
#include "webview/app.h"
#include "webview/refusals.h"

// Last: Xlib's macros (None, True, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using webview::App;

// Drives the operations a page may call, in a real window, and compares whole JSON answers: ok
// with a value, or ok false with an error and its type. Dialog tests arm a ChooserDriver before
// the call, so its timer can find and answer the chooser while the call is still waiting. Shortcut
// tests have the page listen first, then send keys with press() and read what arrived from
// window.received. The files in dir give the choosers something to pick and last for one test.
class PluginWindow : public TestPageWindow {
 protected:
  void SetUp() override {
    TestPageWindow::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the set-up would go on with no window.
    if (HasFatalFailure()) return;
    // The process id keeps test programs running at the same time out of each other's folder;
    // tests within one process reuse the path, which TearDown empties.
    dir = fs::temp_directory_path() / ("nv-plugin-" + std::to_string(getpid()));
    fs::create_directories(dir / "sub");
    // The temporary stream closes at the end of its statement, so the file is complete on disk
    // before a chooser can list it.
    std::ofstream(dir / "notes.txt") << "n";
    std::ofstream(dir / "photo.png") << "p";
  }

  void TearDown() override {
    // The window goes first, so nothing in it still uses the folder when it is removed. The error
    // code keeps a failed removal from throwing.
    TestPageWindow::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The full answer of a refused call. Comparing against all of it pins the exact text and the
  // error's type, not just that the call failed.
  static json refused(const std::string& text) {
    return json{{"ok", false}, {"error", text}, {"type", "string"}};
  }

  fs::path dir;
};

TEST_F(PluginWindow, EveryGrantedNamePassesTheCheckAndOthersAreRefusedByACL) {
  // The program's commands have no handlers here: reaching "not found" proves the grant let them
  // through, as the layer's operations answering with anything else do.
  for (auto name : app_command_names()) {
    std::string n(name);
    EXPECT_EQ(call(n), refused(webview::not_found_text(n))) << n;
  }
  for (const auto& op : plugin_operations()) {
    std::string n(op.command);
    if (n == "plugin:dialog|open" || n == "plugin:dialog|save" ||
        n == "plugin:window|start_dragging") {
      continue;  // they wait for the user; answered in their own tests
    }
    // One argument object serves every operation: the shortcut ones read it, and others may refuse
    // it for a key they miss. Such a refusal still shows the name was granted; only the permission
    // text fails the test.
    json r = call(n, {{"shortcut", "Ctrl+F9"}});
    if (!r.value("ok", false)) {
      EXPECT_NE(r["error"], webview::not_allowed_text(n)) << n;
    }
  }
  // Near misses: "register_all" extends the granted "register" and "host_infos" is one letter
  // longer than "host_info", so matching by prefix would let them through.
  for (const char* n :
       {"plugin:global-shortcut|register_all", "plugin:global-shortcut|unregister_all",
        "plugin:dialog|message_all", "plugin:window|set_size", "plugin:window|set_title",
        "plugin:window|set_position", "plugin:opener|open_path", "plugin:fs|read_file",
        "host_infos"}) {
    EXPECT_EQ(call(n), refused(webview::not_allowed_text(n))) << n;
  }
}

TEST_F(PluginWindow, OperationsRefuseArgumentsOfTheWrongShapeInTheLayersWords) {
  using webview::invalid_args_text;
  using webview::missing_key_text;
  const std::string url = "plugin:opener|open_url";
  const std::string reveal = "plugin:opener|reveal_item_in_dir";
  const std::string theme = "plugin:window|set_theme";
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  // The outer text names the argument and the command, the inner one the reason: a missing key, a
  // value of the wrong type (1 for a string), or a string outside the accepted set ("blue").
  const Case cases[] = {
      {url, json::object(), invalid_args_text("url", url, missing_key_text(url, "url"))},
      {url,
       {{"url", 1}},
       invalid_args_text("url", url, webview::describe_mismatch(1, webview::ArgType::kString))},
      {reveal, json::object(), invalid_args_text("path", reveal, missing_key_text(reveal, "path"))},
      {theme,
       {{"theme", "blue"}},
       invalid_args_text("theme", theme, "expected null, \"dark\" or \"light\"")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.cmd, c.args), refused(c.error)) << c.cmd << " " << c.args;
  // An explicit null is one of the accepted themes, unlike a missing or unknown value, and success
  // answers null.
  for (json t : {json(nullptr), json("dark"), json("light")}) {
    EXPECT_EQ(call(theme, {{"theme", t}}), (json{{"ok", true}, {"value", nullptr}})) << t;
  }
}

// Answers the next file chooser that opens: cancels it, or picks path once the chooser shows it
// as chosen; records its title, action and filter names.
struct ChooserDriver {
  std::string pick;  // empty: cancel
  bool multiple_pick = false;
  std::string title;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::vector<std::string> filters;
  // Set only after a response was sent, so a test can tell that a dialog really opened.
  bool answered = false;
  // The one-time part of tick has run: details recorded and the pick handed to the chooser. Later
  // ticks only wait for it to show.
  bool asked = false;
  // Nonzero only while the timer is live; tick clears it when it ends the timer itself.
  guint source = 0;

  // Call it before the operation that opens the dialog. The timer keeps a pointer to this object,
  // so the driver must not move or be copied while armed.
  void arm() { source = g_timeout_add(10, &ChooserDriver::tick, this); }
  // If no dialog came, the timer is still running and would call tick with a dangling pointer.
  ~ChooserDriver() {
    if (source) g_source_remove(source);
  }

  // Runs every 10 ms until one chooser is answered. The first tick that sees a visible chooser
  // records its details and requests the pick; that tick and later ones compare the chooser's
  // current file with pick and accept once they match. With no pick it cancels at once.
  static gboolean tick(gpointer self) {
    auto* d = static_cast<ChooserDriver*>(self);
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* t = tops; t; t = t->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) {
        found = GTK_WIDGET(t->data);
      }
    }
    // Frees only the list; the windows in it belong to GTK.
    g_list_free(tops);
    if (!found) return G_SOURCE_CONTINUE;
    auto* chooser = GTK_FILE_CHOOSER(found);
    // Repeating this on each tick would append the filter names again and restart the selection
    // while the folder loads.
    if (!d->asked) {
      d->asked = true;
      const char* title = gtk_window_get_title(GTK_WINDOW(found));
      d->title = title ? title : "";
      d->action = gtk_file_chooser_get_action(chooser);
      GSList* filters = gtk_file_chooser_list_filters(chooser);
      for (GSList* f = filters; f; f = f->next) {
        d->filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
      }
      g_slist_free(filters);
      if (!d->pick.empty()) {
        // A file to be saved need not exist, so it cannot be selected in the list: the folder and
        // the name are set apart, "new.txt" being the name here.
        if (d->action == GTK_FILE_CHOOSER_ACTION_SAVE) {
          fs::path p(d->pick);
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
          gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else {
          gtk_file_chooser_select_filename(chooser, d->pick.c_str());
        }
      }
    }
    if (d->pick.empty()) {
      gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL);
    } else {
      // Gives a newly allocated path, or null while nothing is chosen, hence the null test before
      // comparing and the g_free.
      gchar* chosen = gtk_file_chooser_get_filename(chooser);
      bool ready = chosen && d->pick == chosen;
      g_free(chosen);
      if (!ready) return G_SOURCE_CONTINUE;  // the folder is still loading
      gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_ACCEPT);
    }
    d->answered = true;
    // Returning G_SOURCE_REMOVE destroys the timer, so the destructor must not remove the same id
    // again.
    d->source = 0;
    return G_SOURCE_REMOVE;
  }
};

TEST_F(PluginWindow, OpenDialogAnswersTheChosenFileWithItsFiltersAndTitle) {
  ChooserDriver d;
  d.pick = (dir / "photo.png").string();
  d.arm();
  json options = {{"title", "Pick an image"},
                  {"defaultPath", dir.string()},
                  {"filters", {{{"name", "Pick an image"}, {"extensions", {"png", "jpg"}}}}}};
  // The call comes back only once the driver has accepted, so the driver's records are complete in
  // the checks below.
  EXPECT_EQ(call("plugin:dialog|open", {{"options", options}}),
            (json{{"ok", true}, {"value", d.pick}}));
  EXPECT_TRUE(d.answered);
  EXPECT_EQ(d.title, "Pick an image");
  EXPECT_EQ(d.action, GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_EQ(d.filters, std::vector<std::string>{"Pick an image"});
}

TEST_F(PluginWindow, FolderDialogAnswersTheFolderAndCancelAnswersNull) {
  {
    // A driver answers one dialog and then its timer ends, so each dialog here gets a driver of
    // its own.
    ChooserDriver d;
    d.pick = (dir / "sub").string();
    d.arm();
    json options = {
        {"title", "Choose project directory"}, {"directory", true}, {"defaultPath", dir.string()}};
    EXPECT_EQ(call("plugin:dialog|open", {{"options", options}}),
              (json{{"ok", true}, {"value", d.pick}}));
    EXPECT_EQ(d.action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_EQ(d.title, "Choose project directory");
  }
  {
    ChooserDriver d;
    d.arm();
    // Cancelling is a normal answer, ok with null, not an error.
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}}}}),
              (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(d.answered);
  }
}

TEST_F(PluginWindow, SaveDialogAnswersTheNewPath) {
  ChooserDriver d;
  d.pick = (dir / "new.txt").string();
  d.arm();
  // The suggested name is draft.txt and the driver changes it to new.txt: the answer must be what
  // the dialog held at the end, not the default path.
  EXPECT_EQ(
      call("plugin:dialog|save", {{"options", {{"defaultPath", (dir / "draft.txt").string()}}}}),
      (json{{"ok", true}, {"value", d.pick}}));
  EXPECT_EQ(d.action, GTK_FILE_CHOOSER_ACTION_SAVE);
}

// No driver is armed, so a dialog opened in spite of the bad options would have nobody to answer
// it.
TEST_F(PluginWindow, DialogOptionsOfTheWrongShapeAreRefusedBeforeAnyDialog) {
  struct Case {
    json options;
    const char* why;
  };
  // From the outside in: the options as a whole, single fields, a filter without extensions, then
  // one extension that holds a wildcard and a slash.
  const Case cases[] = {
      {"folder", "expected a map of dialog options"},
      {{{"title", 3}}, "title must be a string"},
      {{{"directory", "yes"}}, "directory must be true or false"},
      {{{"defaultPath", "relative/x"}}, "defaultPath must be an absolute path"},
      {{{"filters", "png"}}, "filters must be a list"},
      {{{"filters", {{{"name", "x"}}}}}, "each filter needs a name and a list of extensions"},
      {{{"filters", {{{"name", "x"}, {"extensions", {"*/etc"}}}}}},
       "an extension must be a plain non-empty string"},
  };
  for (const char* cmd : {"plugin:dialog|open", "plugin:dialog|save"}) {
    for (const auto& c : cases) {
      EXPECT_EQ(call(cmd, {{"options", c.options}}),
                refused(webview::invalid_args_text("options", cmd, c.why)))
          << c.options;
    }
  }
}

TEST(Accelerator, TextsReadIntoKeyAndModifiers) {
  struct Case {
    const char* text;
    uint32_t keysym;
    uint32_t modifiers;
  };
  // Letters give the unshifted keysym even with Shift ("Shift+A" is XK_a plus the mask), case does
  // not matter in names, and a key may stand alone. In "Ctrl++" the last plus is the key.
  const Case good[] = {
      {"CommandOrControl+Shift+A", XK_a, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"ctrl+alt+F12", XK_F12, GDK_CONTROL_MASK | GDK_MOD1_MASK},
      {"Super+Space", XK_space, GDK_MOD4_MASK},
      {"Shift+9", XK_9, GDK_SHIFT_MASK},
      {"Ctrl++", XK_plus, GDK_CONTROL_MASK},
      {"F1", XK_F1, 0},
  };
  for (const auto& c : good) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.message();
    EXPECT_EQ(*a, (Accelerator{c.keysym, c.modifiers})) << c.text;
  }
  // "Ctrl+" ends in an empty part, while "Ctrl+Shift" has two good parts but both are modifiers.
  // F25 is refused as a key name.
  const std::pair<const char*, const char*> bad[] = {
      {"", "an empty part"},
      {"Ctrl+", "an empty part"},
      {"Ctrl+Shift", "no key"},
      {"A+Ctrl", "the key must come last"},
      {"Ctrl+Nope", "unknown key Nope"},
      {"F25", "unknown key F25"},
  };
  for (const auto& [text, why] : bad) {
    auto a = parse_accelerator(text);
    ASSERT_FALSE(a) << text;
    EXPECT_EQ(a.message(), "invalid shortcut \"" + std::string(text) + "\": " + why);
  }
}

// Presses the keys in the order given and releases them in reverse, so modifiers listed first are
// held for the whole stroke of the last key.
void press(Display* x, std::initializer_list<KeySym> keys) {
  // XTest's last argument is a delay in milliseconds; CurrentTime is 0, so the event is sent
  // without delay.
  for (KeySym k : keys) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), True, CurrentTime);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, *it), False, CurrentTime);
  }
  // The fake events sit in the client's buffer until flushed.
  XFlush(x);
}

TEST_F(PluginWindow, ARegisteredShortcutPressedOnTheDesktopReachesThePage) {
  const std::string sc = "CommandOrControl+Shift+A";
  // The script returns 1 only after listen has resolved, so a key pressed later cannot arrive
  // before the page listens.
  auto listening = run_js(view, "await t.listen('global-shortcut'); return 1;");
  ASSERT_TRUE(listening && *listening == 1);
  EXPECT_EQ(call("plugin:global-shortcut|is_registered", {{"shortcut", sc}}),
            (json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(call("plugin:global-shortcut|register", {{"shortcut", sc}}),
            (json{{"ok", true}, {"value", nullptr}}));
  // Another spelling of the same combination is found: registrations are compared by key and
  // modifiers, not by text.
  EXPECT_EQ(call("plugin:global-shortcut|is_registered", {{"shortcut", "ctrl+shift+a"}}),
            (json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(call("plugin:global-shortcut|register", {{"shortcut", sc}}),
            refused("shortcut " + sc + " is already registered"));

  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  press(x, {XK_Control_L, XK_Shift_L, XK_a});
  // A failed script counts as nothing received, so the wait below simply asks again.
  auto received = [&] {
    auto r = run_js(view, "return window.received;");
    return r ? r.value() : json::array();
  };
  ASSERT_TRUE(pump_until([&] { return received().size() >= 2; }, 10s)) << received();
  json events = received();
  ASSERT_EQ(events.size(), 2u) << events;
  // The payload carries the text the page registered, not a normalised form.
  EXPECT_EQ(events[0]["payload"], (json{{"shortcut", sc}, {"state", "Pressed"}})) << events;
  EXPECT_EQ(events[1]["payload"], (json{{"shortcut", sc}, {"state", "Released"}})) << events;

  // Without Shift it is another combination, which the page never hears of.
  press(x, {XK_Control_L, XK_a});
  EXPECT_EQ(call("plugin:global-shortcut|unregister", {{"shortcut", sc}}),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("plugin:global-shortcut|is_registered", {{"shortcut", sc}}),
            (json{{"ok", true}, {"value", false}}));
  press(x, {XK_Control_L, XK_Shift_L, XK_a});
  // A round trip through the page after the presses: the page has heard nothing more.
  EXPECT_EQ(call("plugin:global-shortcut|is_registered", {{"shortcut", sc}})["ok"], true);
  // Still the first pair: neither Ctrl+A nor the full combination after unregistering added an
  // event.
  EXPECT_EQ(received().size(), 2u) << received();
}

// Whether another X client may grab the keys on the root window, which it may only when nobody
// holds them.
bool grab_free_for_another_client(KeySym key, unsigned int modifiers) {
  // Static because an X error handler is a plain function that cannot capture; it is reset on each
  // call.
  static bool refused = false;
  Display* other = XOpenDisplay(nullptr);
  if (!other) return false;
  refused = false;
  // Xlib's default handler ends the process on an error such as BadAccess. The handler is
  // process-wide, so the previous one is put back below.
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) refused = true;
    return 0;
  });
  XGrabKey(other, XKeysymToKeycode(other, key), modifiers, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  // XGrabKey has no reply, so a refusal arrives later as an error. The round trip brings it in
  // while this handler is still set.
  XSync(other, False);
  XSetErrorHandler(previous);
  // Closing the connection also drops a grab that succeeded, leaving the combination free for the
  // test's next registration.
  XCloseDisplay(other);
  return !refused;
}

// Two applications in one process share GDK's X connection, so a key grab is the process's: each
// application's shortcuts are its own, a combination has one holder, and an application's grabs
// are released with it.
TEST_F(PluginWindow, AnApplicationsShortcutsAreItsOwnAndReleasedWithIt) {
  const std::string sc = "Ctrl+Shift+K";
  const char* reg = "plugin:global-shortcut|register";
  const char* is_reg = "plugin:global-shortcut|is_registered";
  const json ok_null = {{"ok", true}, {"value", nullptr}};
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  auto received = [](WebKitWebView* v) {
    auto r = run_js(v, "return window.received;");
    return r ? r.value() : json::array();
  };

  PageApp other;
  open_page_app(other);
  ASSERT_FALSE(HasFatalFailure());
  // Both pages listen, so silence in one of them means the event was not sent there.
  for (WebKitWebView* v : {view, other.view}) {
    auto listening = run_js(v, "await t.listen('global-shortcut'); return 1;");
    ASSERT_TRUE(listening && *listening == 1);
  }
  EXPECT_EQ(call_in(other.view, reg, {{"shortcut", sc}}), ok_null);
  EXPECT_EQ(call(is_reg, {{"shortcut", sc}}), (json{{"ok", true}, {"value", false}}));
  // Grabbing it again would take it from the other application without a word from X.
  EXPECT_EQ(call(reg, {{"shortcut", sc}}),
            refused("shortcut " + sc + " is taken by another program"));
  press(x, {XK_Control_L, XK_Shift_L, XK_k});
  ASSERT_TRUE(pump_until([&] { return received(other.view).size() >= 2; }, 10s))
      << received(other.view);
  // A round trip through this page after the presses: it has heard nothing.
  EXPECT_EQ(call(is_reg, {{"shortcut", sc}})["ok"], true);
  EXPECT_EQ(received(view), json::array());

  // GDK's connection stays open when the application goes, so the X server would not release the
  // grab by itself; the application has to.
  other.app.reset();
  EXPECT_TRUE(grab_free_for_another_client(XK_k, ControlMask | ShiftMask))
      << "the grab outlived its application";
  EXPECT_EQ(call(reg, {{"shortcut", sc}}), ok_null);
  press(x, {XK_Control_L, XK_Shift_L, XK_k});
  ASSERT_TRUE(pump_until([&] { return received(view).size() >= 2; }, 10s)) << received(view);
  EXPECT_EQ(received(view)[0]["payload"], (json{{"shortcut", sc}, {"state", "Pressed"}}));

  // The same check for the fixture's own application, last because its page cannot be called
  // afterwards.
  app.reset();
  EXPECT_TRUE(grab_free_for_another_client(XK_k, ControlMask | ShiftMask))
      << "the grab outlived its application";
}

TEST_F(PluginWindow, ShortcutErrorsNameWhatWentWrong) {
  const char* reg = "plugin:global-shortcut|register";
  const char* unreg = "plugin:global-shortcut|unregister";
  EXPECT_EQ(call(unreg, {{"shortcut", "Ctrl+F7"}}), refused("shortcut Ctrl+F7 is not registered"));
  EXPECT_EQ(call(reg, {{"shortcut", "Ctrl+Nope"}}),
            refused("invalid shortcut \"Ctrl+Nope\": unknown key Nope"));
  EXPECT_EQ(call(reg), refused(webview::invalid_args_text(
                           "shortcut", reg, webview::missing_key_text(reg, "shortcut"))));
  EXPECT_EQ(call(reg, {{"shortcut", 5}}),
            refused(webview::invalid_args_text(
                "shortcut", reg, webview::describe_mismatch(5, webview::ArgType::kString))));

  // A combination another program holds is refused, and stays unregistered.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_F8), ControlMask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  // Makes the server handle this grab before the registration, which travels on another
  // connection; otherwise it could still be waiting in the buffer.
  XSync(other, False);
  EXPECT_EQ(call(reg, {{"shortcut", "Ctrl+F8"}}),
            refused("shortcut Ctrl+F8 is taken by another program"));
  EXPECT_EQ(call("plugin:global-shortcut|is_registered", {{"shortcut", "Ctrl+F8"}}),
            (json{{"ok", true}, {"value", false}}));
  XCloseDisplay(other);
}

}  // namespace
}  // namespace nv::test
