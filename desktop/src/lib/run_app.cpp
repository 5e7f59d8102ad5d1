#include "lib/run_app.h"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/log.h"
#include "base/utf8.h"
#include "keeper/args.h"
#include "keeper/source.h"
#include "lib/commands.h"
#include "lib/direct_host.h"
#include "lib/keeper_link.h"
#include "lib/launch_plan.h"
#include "lib/link_state.h"
#include "lib/quit_flow.h"
#include "plugin_ops/plugin_commands.h"
#include "plugin_ops/resource_dir.h"
#include "webview/rasteriser.h"

namespace nv {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

// An unrecoverable failure of the program itself: one line, then the status the process gives
// for an internal error.
[[noreturn]] void panic(std::string_view message) {
  log_line(kTagWindow, message);
  std::fflush(nullptr);
  std::_Exit(101);
}

struct ContextJob {
  ContextBuilder builder;
  std::optional<AppContext> context;
  bool failed = false;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = job->builder();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

struct SignalTarget {
  webview::App* app;
  std::shared_ptr<AppState> state;
};

// A terminating signal is taken as an approved quit, so that the exit path stops the host: killed
// outright, the window would leave behind a host that does not watch its standard input.
void quit_on_signals(webview::App& app, const std::shared_ptr<AppState>& state) {
  auto* target = new SignalTarget{&app, state};  // lives as long as the process
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<SignalTarget*>(data);
          t->state->quit_approved.store(true, std::memory_order_release);
          if (!t->app->request_exit(0)) t->app->exit_now(0);
          return G_SOURCE_CONTINUE;
        },
        target);
  }
}

std::optional<std::string> find_resource_dir() {
  auto exe = current_executable_path();
  if (!exe) return std::nullopt;
  return resource_folder_for(*exe);
}

}  // namespace

AppContext build_app_context_on_large_stack(ContextBuilder builder) {
  ContextJob job{builder, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  bool created = pthread_attr_init(&attr) == 0 &&
                 pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                 pthread_create(&thread, &attr, &build_context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    panic("the generated application context panicked during creation");
  }
  return std::move(*job.context);
}

Result<void> setup_supervisor(AppState& state, webview::App& app) {
  HostLaunch launch = plan_host_launch(state.resource_dir);
  if (launch.plan.kind == PlanKind::kDirect) {
    set_supervisor_host_mode(state.sup, HostMode::kDirect);
    start_host_once(state.sup.host, std::make_shared<DirectHostEvents>(app.emitter()),
                    direct_host_provider(direct_host_choice(launch)));
  } else {
    set_supervisor_host_mode(state.sup, HostMode::kKeeper);
    auto link = new_link_state(launch, state.link_timing);
    if (auto slot = state.sup.link.lock()) **slot = link;
    start_keeper_link(link, app.emitter());
  }
  return ok_result();
}

std::shared_ptr<LinkState> new_link_state(const HostLaunch& launch, LinkTiming timing,
                                          const EnvLookup& env) {
  std::optional<std::string> host_source;
  if (launch.plan.host_choice == HostChoice::kInstalled) {
    host_source = launch.installed_host_dir;
  } else if (launch.plan.host_choice == HostChoice::kKeeperHostSource) {
    // Taken exactly as written: blanks are part of the path.
    host_source = env("QV_KEEPER_HOST_SOURCE");
  }
  std::string exe = current_executable_path().value_or("");
  // A record holds text: a folder name that is not UTF-8 goes in with replacement characters.
  BuildSource window_build =
      host_source
          ? read_build_info(*host_source, utf8_lossy(bundle_root(exe)), std::string(kAppVersion))
          : default_build_source();
  auto qv_dev = env("QV_DEV");
  bool dev = launch.plan.no_installed_host || (qv_dev && *qv_dev == "1");
  return std::make_shared<LinkState>(data_folder_for(dev), std::move(window_build),
                                     std::move(host_source), launch.facts,
                                     launch.plan.no_installed_host, timing);
}

void run_app(AppOptions options) {
  // First: it sets the environment, and no other thread may exist yet.
  (void)webview::choose_rasteriser();
  // Kept before anything can replace the program file.
  (void)current_executable_path();
  std::optional<std::string> resource_dir =
      options.resource_dir ? *options.resource_dir : find_resource_dir();
  auto state = std::make_shared<AppState>(new_host_handle(options.host_timing), resource_dir);
  state->link_timing = options.link_timing;

  AppContext context = build_app_context_on_large_stack();
  webview::AppConfig config =
      options.webview_config ? std::move(*options.webview_config) : context.webview;
  auto created = webview::App::create(std::move(config));
  if (!created) panic("building the application failed: " + created.message());
  webview::App& app = *created.value();

  register_app_commands(app, state);
  register_plugin_commands(app);
  // No menu of the program's own is installed; the handler serves any menu item with its id.
  app.on_menu_event(
      [](webview::App& a, const std::string& item_id) { on_app_menu_event(a.emitter(), item_id); });
  app.on_close_requested(&on_app_window_event);
  app.on_run_event([state](webview::App& a, const webview::RunEvent& event) {
    return on_run_event(*state, a, event);
  });
  quit_on_signals(app, state);
  auto started = app.start([state](webview::App& a) { return setup_supervisor(*state, a); });
  if (!started) panic("building the application failed: " + started.message());
  if (options.on_started) options.on_started(app, state);
  app.run();
}

}  // namespace nv
