/*
 * Runs an application whose front end is a web page in one GTK window. create builds the web
 * context, the page bridge and the settings; start opens the window; run or run_loop then keeps
 * the main loop going until an exit is decided. A message from the page goes through
 * on_script_message to handle_message, which checks it, calls the registered command and posts the
 * reply to outbound_, whose batches reach the page through deliver. A closed window and
 * request_exit both lead to handle_exit_request, and finish shuts down once. Late callbacks reach
 * the App through a shared block whose pointer the destructor clears.
 */
#include "webview/app.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "base/log.h"
#include "webview/bridge_script.h"
#include "webview/engine_features.h"
#include "webview/main_thread.h"
#include "webview/rasteriser.h"
#include "webview/refusals.h"
#include "webview/scheme.h"

namespace nv::webview {
namespace {

enum class Port { kKeep, kDrop };

// "scheme://host[:port]" of an absolute URL; empty when it has none.
std::string origin_of(const std::string& url, Port port = Port::kKeep) {
  // For a URL on port 5173 the result ends in ":5173", or stops after the host with Port::kDrop.
  // Text that does not parse gives an empty string, as does a URL without a host.
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string origin;
  if (const char* host = g_uri_get_host(uri)) {
    origin = std::string(g_uri_get_scheme(uri)) + "://" + host;
    int p = g_uri_get_port(uri);
    if (p != -1 && port == Port::kKeep) origin += ":" + std::to_string(p);
  }
  g_uri_unref(uri);
  return origin;
}

// The caller owns the returned reference. Stored data and cache live in folders named after the
// identifier, so changing the identifier leaves existing website data behind.
WebKitWebContext* new_context(const AppConfig& config) {
  if (config.website_data == WebsiteData::kEphemeral) return webkit_web_context_new_ephemeral();
  std::string data = std::string(g_get_user_data_dir()) + "/" + config.identifier;
  std::string cache = std::string(g_get_user_cache_dir()) + "/" + config.identifier;
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager, so this one is released.
  g_object_unref(manager);
  return context;
}

// One queued exit. It shares ownership of the shared block because its idle callback may run after
// the App is gone.
struct ExitRequest {
  std::shared_ptr<void> shared;  // keeps the shared state of the application alive
  std::optional<int32_t> code;
};

}  // namespace

App::App(AppConfig config) : config_(std::move(config)), shared_(std::make_shared<Shared>()) {}

Result<std::unique_ptr<App>> App::create(AppConfig config) {
  // Must come before anything that asserts the main thread, the destructor included.
  mark_main_thread();
  // Before the toolkit starts: the window class it gives every window comes from it.
  if (!config.program_name.empty()) g_set_prgname(config.program_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  if (!config.assets && !config.dev_url) return Error("no front end to show");

  std::unique_ptr<App> app(new App(std::move(config)));
  // Callbacks below keep this bare pointer. It stays valid when the unique_ptr is moved to the
  // caller, since the App itself does not move.
  App* me = app.get();
  me->shared_->app = me;
  me->secret_ = new_bridge_secret();
  if (auto cmd = current_relaunch_command()) me->relaunch_ = std::move(cmd.value());

  me->context_ = GRef<WebKitWebContext>::adopt(new_context(me->config_));
  // One page that is never navigated away from and whose files come from memory: no page cache
  // and no resource cache are worth the memory they would hold.
  webkit_web_context_set_cache_model(me->context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (me->config_.assets) {
    register_app_scheme(me->context_.get(), me->config_.scheme, me->config_.assets);
  }

  me->content_ = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  std::string handler(kMessageHandlerName);
  // Connected before the handler is registered, so that no message can arrive while nothing
  // listens.
  g_signal_connect(me->content_.get(), ("script-message-received::" + handler).c_str(),
                   G_CALLBACK(&App::on_script_message), me);
  if (!webkit_user_content_manager_register_script_message_handler(me->content_.get(),
                                                                   handler.c_str())) {
    return Error("cannot register the command channel");
  }
  // The bridge goes into the top frame of the application's own pages only. Script patterns
  // cannot name a port: for a development origin the exact check happens on every call.
  std::string pattern = (me->config_.dev_url ? origin_of(*me->config_.dev_url, Port::kDrop)
                                             : app_origin(me->config_.scheme)) +
                        "/*";
  // The list must end in null. For a development URL on port 5173 the pattern stops after the
  // host, so is_app_uri has to tell the ports apart later.
  const char* allow[] = {pattern.c_str(), nullptr};
  std::string source = bridge_script(me->secret_);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(me->content_.get(), script);
  webkit_user_script_unref(script);

  me->settings_ = GRef<WebKitSettings>::adopt(webkit_settings_new());
  g_object_set(me->settings_.get(), "enable-developer-extras",
               me->config_.dev_tools == DevTools::kOn ? TRUE : FALSE,
               "enable-write-console-messages-to-stdout",
               me->config_.console_to_stdout ? TRUE : FALSE, nullptr);
  // A feature that cannot be set does not stop the start; the result is discarded.
  for (const auto& choice : emulated_gl_features())
    (void)set_engine_feature(me->settings_.get(), choice.name, choice.on);

  // GDK has one such handler for the whole process, and it now holds a bare pointer to this App.
  // Only one App at a time can receive events this way, and the destructor has to put GTK's
  // handler back.
  gdk_event_handler_set(&App::on_gdk_event, me, nullptr);

  // The callback does not keep the shared block alive, and the app pointer inside is null once the
  // destructor has run, so a late batch is dropped.
  std::weak_ptr<Shared> weak = me->shared_;
  me->outbound_ = Outbound::create([weak](const std::string& batch) {
    if (auto shared = weak.lock(); shared && shared->app) shared->app->deliver(batch);
  });
  return app;
}

App::~App() {
  NV_ASSERT_MAIN_THREAD();
  // GTK's own handler again, through a function of the handler's type: calling one through a
  // pointer of another type is undefined.
  gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr,
                        nullptr);
  // From here on, queued exit requests and late batches find no App and do nothing. loop_ended
  // then makes request_exit return false, also if the window's destroyed hook calls it during the
  // reset below.
  shared_->app = nullptr;
  {
    std::lock_guard lock(shared_->mu);
    shared_->loop_ended = true;
  }
  outbound_->close();
  window_.reset();
  if (content_) {
    // The manager can outlive this object if something else holds a reference, so the signal that
    // carries this must be disconnected.
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    webkit_user_content_manager_unregister_script_message_handler(
        content_.get(), std::string(kMessageHandlerName).c_str());
  }
}

// Adding a name again replaces the earlier command together with its argument list.
void App::add_command(std::string name, std::vector<ArgSpec> args, CommandHandler handler) {
  NV_ASSERT_MAIN_THREAD();
  commands_[std::move(name)] = Command{std::move(args), std::move(handler)};
}

void App::on_close_requested(CloseHandler handler) {
  NV_ASSERT_MAIN_THREAD();
  close_handler_ = std::move(handler);
}

void App::on_menu_event(MenuHandler handler) {
  NV_ASSERT_MAIN_THREAD();
  menu_handler_ = std::move(handler);
}

Result<void> App::set_window_menu(std::string_view window_label,
                                  const std::vector<MenuConfig>& menus) {
  NV_ASSERT_MAIN_THREAD();
  if (!window_ || !window_->alive() || window_->label() != window_label) {
    return Error("no window " + std::string(window_label));
  }
  if (menus.empty()) {
    window_->set_menu_bar(nullptr);
    return ok_result();
  }
  // The lambda reads menu_handler_ when an item is activated, so a handler set later also serves
  // menus already installed.
  window_->set_menu_bar(build_menu_bar(menus, [this](const std::string& id) {
    // A copy: the handler may replace itself.
    if (MenuHandler handler = menu_handler_) handler(*this, id);
  }));
  return ok_result();
}

Result<void> App::set_window_menu_bar(std::string_view window_label, GtkWidget* bar) {
  NV_ASSERT_MAIN_THREAD();
  if (!window_ || !window_->alive() || window_->label() != window_label) {
    if (bar) {
      // A new widget carries a floating reference. Sinking and releasing it destroys the unused
      // bar, so the caller has nothing to clean up on failure.
      g_object_ref_sink(bar);
      g_object_unref(bar);
    }
    return Error("no window " + std::string(window_label));
  }
  window_->set_menu_bar(bar);
  return ok_result();
}

void App::menu_activated(const std::string& item_id) {
  NV_ASSERT_MAIN_THREAD();
  // A copy: the handler may replace itself.
  if (MenuHandler handler = menu_handler_) handler(*this, item_id);
}

bool App::activate_menu_item_for_test(std::string_view id) {
  NV_ASSERT_MAIN_THREAD();
  if (!window_ || !window_->alive()) return false;
  GtkMenuItem* item = find_menu_item(window_->menu_bar(), id);
  if (!item) return false;
  gtk_menu_item_activate(item);
  return true;
}

// The handler's answer counts for an exit request only; finish ignores it for the final kExit
// event.
void App::on_run_event(RunEventHandler handler) {
  NV_ASSERT_MAIN_THREAD();
  run_handler_ = std::move(handler);
}

std::string App::start_url() const {
  return config_.dev_url ? *config_.dev_url : app_origin(config_.scheme) + "/";
}

// Compares against the origin with its port, unlike the script pattern in create. Top frame
// navigation, incoming calls and outgoing batches all depend on this check, so a change here
// affects all three.
bool App::is_app_uri(std::string_view uri) const {
  if (config_.dev_url) return uri_in_origin(uri, origin_of(*config_.dev_url));
  return uri_in_origin(uri, app_origin(config_.scheme));
}

Result<void> App::start(const SetupHook& setup) {
  NV_ASSERT_MAIN_THREAD();
  // window_ stays set after the user closes the window, so a second start fails then too.
  if (window_) return Error("the application has already started");
  MainWindow::Hooks hooks;
  hooks.close_requested = [this] {
    // Looked up at the time of the close, so a handler set after start still counts. Without one
    // the close goes ahead.
    return close_handler_ ? close_handler_(*this, window_->label()) : Decision::kAllow;
  };
  hooks.destroyed = [this] { request_exit(std::nullopt); };
  hooks.top_frame_allowed = [this](std::string_view uri) {
    return allow_foreign_top_ || is_app_uri(uri);
  };
  window_ = std::make_unique<MainWindow>(config_.window, context_.get(), content_.get(),
                                         settings_.get(), std::move(hooks));
  window_->load(start_url());
  window_->show();
  // Setup runs with the window in place and can find it by label. If it fails, the error is
  // returned with the window already shown.
  if (setup) return setup(*this);
  return ok_result();
}

// Null for any other label and once the window is destroyed. The window stays owned by window_, so
// callers must not release it or keep it past its life.
GtkWindow* App::window(std::string_view label) const {
  NV_ASSERT_MAIN_THREAD();
  if (!window_ || !window_->alive() || window_->label() != label) return nullptr;
  return window_->gtk_window();
}

WebKitWebView* App::web_view(std::string_view label) const {
  NV_ASSERT_MAIN_THREAD();
  if (!window_ || !window_->alive() || window_->label() != label) return nullptr;
  return window_->web_view();
}

GtkWidget* App::title_bar(std::string_view label) const {
  NV_ASSERT_MAIN_THREAD();
  if (!window_ || !window_->alive() || window_->label() != label) return nullptr;
  return window_->title_bar();
}

int App::controls_inset(std::string_view label) const {
  NV_ASSERT_MAIN_THREAD();
  if (!window_ || !window_->alive() || window_->label() != label) return 0;
  return window_->controls_inset();
}

void App::load_foreign_uri_for_test(const std::string& uri) {
  NV_ASSERT_MAIN_THREAD();
  // Lifts the navigation check only; calls from the foreign page and batches to it are still
  // refused by is_app_uri.
  allow_foreign_top_ = true;
  if (window_ && window_->alive()) window_->load(uri);
}

// Every event passes here before GTK's own handling. The window manager's close of the window
// must reach the close handler, which GTK would drop while a modal dialog (a file chooser the page
// opened) holds the grab: the page would never hear that the user wants to quit.
void App::on_gdk_event(GdkEvent* event, gpointer self) {
  auto* me = static_cast<App*>(self);
  if (event->type == GDK_DELETE && me->window_ &&
      me->window_->close_held_by_grab(event->any.window)) {
    // The event ends here, so GTK does not handle the same close a second time.
    me->window_->close_past_grab();
    return;
  }
  gtk_main_do_event(event);
}

void App::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer self) {
  NV_ASSERT_MAIN_THREAD();
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  static_cast<App*>(self)->handle_message(message);
}

// Checks run in a fixed order: secret, page address, access list, command name, arguments. A
// message that fails one of the first two is dropped without a reply; from the access list on,
// each failure is answered, so the page's call does not hang.
void App::handle_message(const std::string& text) {
  InboundResult in = parse_inbound_call(text, secret_);
  if (!in.ok) {
    // Frames reach the message handler but never the bridge; whatever they post is dropped
    // without an answer, since an answer would go to the top frame.
    if (!logged_bad_secret_) {
      logged_bad_secret_ = true;
      log_line(kTagWindow, "dropped a command call that did not come from the page's bridge");
    }
    return;
  }
  WebKitWebView* view = window_ && window_->alive() ? window_->web_view() : nullptr;
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri || !is_app_uri(uri)) {
    log_line(kTagWindow, "dropped a command call from a page that is not the application's own");
    return;
  }
  const InboundCall& call = in.call;
  const std::string& label = window_->label();
  // Comes before the lookup, so a command that is neither allowed nor registered is reported as
  // not allowed.
  if (!config_.acl.allows(label, call.cmd))
    return answer(call.id, Error(not_allowed_text(call.cmd)));
  auto it = commands_.find(call.cmd);
  if (it == commands_.end()) return answer(call.id, Error(not_found_text(call.cmd)));
  if (auto checked = check_args(call.cmd, it->second.args, call.args, call.payload); !checked) {
    return answer(call.id, Error(checked.message()));
  }
  // A copy: the handler may replace its own registration.
  CommandHandler handler = it->second.handler;
  CommandResult result = Error("");
  // This runs inside a signal callback called from C code, which an exception must not pass
  // through. A std::exception becomes an error reply instead.
  try {
    result = handler(CommandCall{*this, label, call.cmd, CommandArgs(call.args)});
  } catch (const std::exception& e) {
    log_line(kTagWindow, "command " + call.cmd + " failed: " + e.what());
    result = Error("command " + call.cmd + " failed: " + e.what());
  }
  // A handler's success text has to be JSON; anything else is turned into an error, so the page
  // still gets an answer it can read.
  if (result.ok() && !is_json_text(result.text())) {
    log_line(kTagWindow, "command " + call.cmd + " answered with text that is not JSON");
    result = Error("command " + call.cmd + " answered with text that is not JSON");
  }
  answer(call.id, result);
}

void App::answer(uint64_t id, const CommandResult& result) {
  outbound_->post(reply_message(id, result));
}

void App::deliver(const std::string& batch) {
  NV_ASSERT_MAIN_THREAD();
  WebKitWebView* view = window_ && window_->alive() ? window_->web_view() : nullptr;
  if (!view) return;
  // Only the application's own page in the top frame ever receives replies and events.
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !is_app_uri(uri)) return;
  // The batch travels as an argument named "batch" and is not pasted into the script, so quotes
  // and line breaks in it need no escaping. No callback is given, so a script error in the page
  // goes unnoticed here.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(batch.c_str()));
  std::string body = "globalThis." + std::string(kDispatchFunction) + "(batch);";
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

// True means only that the request is queued; the run handler may still refuse it. The lock and
// the idle source let other threads call this, while the decision itself is taken on the main
// loop.
bool App::request_exit(std::optional<int32_t> code) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->loop_ended) return false;
  }
  auto* request = new ExitRequest{shared_, code};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<ExitRequest*>(data);
        auto* shared = static_cast<Shared*>(r->shared.get());
        // app is null if the App was destroyed after the request was queued; the request is then
        // dropped.
        if (shared->app) shared->app->handle_exit_request(r->code);
        return G_SOURCE_REMOVE;
      },
      request, [](gpointer data) { delete static_cast<ExitRequest*>(data); });
  return true;
}

void App::handle_exit_request(std::optional<int32_t> code) {
  NV_ASSERT_MAIN_THREAD();
  // The first accepted exit wins: once code 3 is set, a later request with code 0 changes nothing
  // and the run handler is not asked again.
  if (exit_code_) return;
  // Replies of the command that asked for the exit go out first.
  outbound_->flush();
  Decision decision = run_handler_
                          ? run_handler_(*this, RunEvent{RunEvent::Kind::kExitRequested, code})
                          : Decision::kAllow;
  // Refusing works only while the window is alive. When the request comes from the destroyed
  // window, kPrevent is logged and overruled, or the program would run on with nothing on screen.
  if (decision == Decision::kPrevent) {
    if (window_ && window_->alive()) return;
    // Nothing would be left for the user to act on.
    log_line(kTagWindow, "an exit request was held back with no window left; exiting");
  }
  exit_code_ = code.value_or(0);
  // loop_ is set only inside run_loop. If the exit is decided earlier, the stored code makes
  // run_loop skip the loop.
  if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
}

void App::set_restart_on_exit(bool restart) {
  NV_ASSERT_MAIN_THREAD();
  restart_on_exit_ = restart;
}

int App::run_loop() {
  NV_ASSERT_MAIN_THREAD();
  if (!exit_code_) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }
  int32_t code = exit_code_.value_or(0);
  finish(code);
  // A restart reports success: an exit with code 5 gives 5 to the kExit handler but returns 0
  // here.
  return restart_on_exit_ ? 0 : code;
}

// Safe to reach twice, for example when the kExit handler calls exit_now: finished_ is set first,
// so the second call returns at once.
void App::finish(int32_t code) {
  if (finished_) return;
  finished_ = true;
  {
    std::lock_guard lock(shared_->mu);
    shared_->loop_ended = true;
  }
  if (!exit_raised_) {
    exit_raised_ = true;
    // The window and outbound_ still exist at this point, so the handler can use them.
    // restart_on_exit_ is read afterwards, so it can also still ask for a restart.
    if (run_handler_) run_handler_(*this, RunEvent{RunEvent::Kind::kExit, code});
  }
  outbound_->close();
  window_.reset();
  // The new process starts last, after this one's window is gone. A failed start is only logged,
  // and the exit goes on.
  if (restart_on_exit_) {
    Result<void> started =
        relaunch_ ? relaunch(*relaunch_) : Result<void>(Error("the executable is not known"));
    if (!started) log_line(kTagWindow, "could not start the program again: " + started.message());
  }
}

void App::run() {
  int code = run_loop();
  // _exit does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(nullptr);
  // Other threads may still run; static destructors are not run under them.
  _exit(code);
}

// Skips the kExitRequested question, so the run handler cannot hold this exit back; it still gets
// kExit through finish. Does not return.
void App::exit_now(int32_t code) {
  NV_ASSERT_MAIN_THREAD();
  bool restarted = restart_on_exit_;
  finish(code);
  std::fflush(nullptr);
  _exit(restarted ? 0 : code);
}

}  // namespace nv::webview
