// The application: one web context with the application scheme, the window "main" showing the
// embedded front end, the command channel with its permission check, events to the page from any
// thread, menus whose items report to one handler, and the run loop with exit requests that may
// be held back, the final exit with a code and a restart on exit.
//
// Threads: create, start, the handlers and everything that touches GTK run on the main thread
// (the thread that called create; asserted). emitter() handles and request_exit may be used from
// any thread; they post to the main loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "webview/app_config.h"
#include "webview/command_args.h"
#include "webview/gobject_ref.h"
#include "webview/json_text.h"
#include "webview/menu.h"
#include "webview/outbound.h"
#include "webview/relaunch.h"
#include "webview/window.h"

namespace nv::webview {

class App;

// One command call as a handler sees it: the arguments have passed the declared checks.
struct CommandCall {
  App& app;
  const std::string& window;  // the calling window's label
  const std::string& name;
  CommandArgs args;
};

// A handler answers with a CommandResult (json_text.h): a JSON value, JSON text it has written, or
// the error text the page receives.
using CommandHandler = std::function<CommandResult(const CommandCall&)>;

struct RunEvent {
  enum class Kind {
    kExitRequested,  // may be prevented; code absent for the layer's own request on the user's
                     // behalf
    kExit,           // final: the loop is ending; code is the process's exit code
  };
  Kind kind;
  std::optional<int32_t> code;
};

using RunEventHandler = std::function<Decision(App&, const RunEvent&)>;
using CloseHandler = std::function<Decision(App&, const std::string& window_label)>;
using MenuHandler = std::function<void(App&, const std::string& item_id)>;
using SetupHook = std::function<Result<void>(App&)>;

class App {
 public:
  // Initialises GTK (fails without a display) and the web context; the calling thread becomes the
  // main thread. The configuration's tables must outlive the application.
  static Result<std::unique_ptr<App>> create(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers a command handler under a name; calls whose arguments fail the specs (checked in
  // order) are refused with the layer's text before the handler runs. A name the window is not
  // granted stays refused whatever is registered. Replaces an earlier handler of the same name.
  void add_command(std::string name, std::vector<ArgSpec> args, CommandHandler handler);
  // A close request of a window (the close button, the window manager); kPrevent keeps it open.
  // Without a handler the window closes, which asks the loop to exit without a code.
  void on_close_requested(CloseHandler handler);
  // An item of a menu installed by set_window_menu was activated; called with its id.
  void on_menu_event(MenuHandler handler);
  void on_run_event(RunEventHandler handler);

  // Creates the window from the configuration, starts loading the front end and shows it, then
  // runs the set-up hook before any window event is handled. The hook's error is returned.
  Result<void> start(const SetupHook& setup);

  // Any thread: the handle through which events reach the page.
  Emitter emitter() const { return Emitter(outbound_); }

  // Any thread: asks the loop to exit, with a code (the program's own request) or without (on the
  // user's behalf). Handled on the main loop after the current command has answered. False once
  // the loop has ended.
  bool request_exit(std::optional<int32_t> code);

  // Main thread: on the final exit, start this program again (same arguments) and exit with 0.
  void set_restart_on_exit(bool restart);
  bool restart_on_exit() const { return restart_on_exit_; }

  // Main thread: runs the loop until an exit request is let through, raises the final exit
  // event, destroys the window, relaunches when asked, and returns the exit code.
  int run_loop();
  // run_loop, then ends the process with its code.
  [[noreturn]] void run();
  // Main thread: the final exit at once (for a request that cannot be delivered): the final exit
  // event unless it was raised already, the relaunch when asked, then the process ends.
  [[noreturn]] void exit_now(int32_t code);

  // Main thread, once the window exists: installs the menus as the window's menu bar, above the
  // page, replacing an earlier one; no menus removes it.
  Result<void> set_window_menu(std::string_view window_label, const std::vector<MenuConfig>& menus);

  // Main thread: installs a menu bar built elsewhere (a floating reference, taken) as the window's,
  // replacing an earlier one; null removes it.
  Result<void> set_window_menu_bar(std::string_view window_label, GtkWidget* bar);
  // Main thread: a menu item with that id was activated; goes to the menu event handler.
  void menu_activated(const std::string& item_id);

  // Main thread. Null for an unknown label or after the window is gone.
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  // The window's overlay title bar, or null (none configured, unknown label, window gone).
  GtkWidget* title_bar(std::string_view label) const;
  // MainWindow::controls_inset of that window; 0 for an unknown label or after it is gone.
  int controls_inset(std::string_view label) const;
  const AppConfig& config() const { return config_; }
  // The URL the window loads for the front end.
  std::string start_url() const;
  // Whether uri is a page of the application's own content.
  bool is_app_uri(std::string_view uri) const;

  // Tests only.
  const std::string& bridge_secret_for_test() const { return secret_; }
  // Loads uri in the top frame even when it is not the application's own content.
  void load_foreign_uri_for_test(const std::string& uri);
  // Activates the installed menu item with that id as a click on it does; false when there is
  // none.
  bool activate_menu_item_for_test(std::string_view id);

 private:
  struct Command {
    std::vector<ArgSpec> args;
    CommandHandler handler;
  };
  // Shared with callbacks posted to the main loop, which may outlive the application.
  struct Shared {
    App* app = nullptr;  // main thread only; null once the application is destroyed
    std::mutex mu;
    bool loop_ended = false;  // guarded by mu
  };

  explicit App(AppConfig config);
  static void on_gdk_event(GdkEvent* event, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  void handle_message(const std::string& text);
  void answer(uint64_t id, const CommandResult& result);
  void deliver(const std::string& batch);
  void handle_exit_request(std::optional<int32_t> code);
  void finish(int32_t code);

  AppConfig config_;
  std::string secret_;
  GRef<WebKitWebContext> context_;
  GRef<WebKitUserContentManager> content_;
  GRef<WebKitSettings> settings_;
  std::unique_ptr<MainWindow> window_;
  std::shared_ptr<Outbound> outbound_;
  std::shared_ptr<Shared> shared_;
  std::map<std::string, Command, std::less<>> commands_;
  CloseHandler close_handler_;
  MenuHandler menu_handler_;
  RunEventHandler run_handler_;
  GMainLoop* loop_ = nullptr;
  std::optional<int32_t> exit_code_;  // set when an exit request is let through
  bool exit_raised_ = false;          // the final exit event has been raised
  bool finished_ = false;             // the window is gone and the relaunch (if any) started
  bool restart_on_exit_ = false;
  bool allow_foreign_top_ = false;
  std::optional<RelaunchCommand> relaunch_;
  bool logged_bad_secret_ = false;
};

}  // namespace nv::webview
