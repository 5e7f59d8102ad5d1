// The application role of the window program: the shared state, the application context built on
// a thread with an 8 MiB stack, the window with the command handler and the run-event and window
// event handlers, the set-up hook that decides once where the agent host lives, and the event loop
// for the rest of the process's life. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "context/app_context.h"
#include "host_proc/timing.h"
#include "lib/app_state.h"
#include "lib/launch_plan.h"
#include "lib/link_state.h"
#include "webview/app.h"

namespace nv {

struct AppOptions {
  // Test programs: the window shows this configuration (test pages) instead of the front end.
  std::optional<webview::AppConfig> webview_config;
  // Test programs: shorter host supervisor waits.
  HostTiming host_timing;
  // Test programs: this resource folder (nullopt inside: none) instead of the one found from the
  // executable's path.
  std::optional<std::optional<std::string>> resource_dir;
  // Test programs: shorter keeper link waits.
  LinkTiming link_timing;
  // Test programs: called on the main thread after the set-up hook, before the loop runs.
  std::function<void(webview::App&, const std::shared_ptr<AppState>&)> on_started;
};

// Runs the application; the process ends from the event loop.
[[noreturn]] void run_app(AppOptions options = {});

// The application context, built on a thread with an 8 MiB stack that is joined before this
// returns. A failure ends the process with 101 after one line on standard error. Tests pass a
// builder of their own.
using ContextBuilder = AppContext (*)();
AppContext build_app_context_on_large_stack(ContextBuilder builder = &build_app_context);

// The set-up hook: the launch decision, then the host supervisor (direct mode) or the keeper link
// (keeper mode). Always succeeds.
Result<void> setup_supervisor(AppState& state, webview::App& app);

// Keeper mode's link record for a launch decision: the data folder, the host folder a keeper
// started by the window gets and the window's own build.
std::shared_ptr<LinkState> new_link_state(const HostLaunch& launch, LinkTiming timing,
                                          const EnvLookup& env = process_env);

}  // namespace nv
