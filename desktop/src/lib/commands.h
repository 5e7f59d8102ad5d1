// The window program's 22 commands: the table of names with their argument shapes, the dispatch of
// one call to its body, and the bodies of the host, keeper, exit and desktop commands. The build
// switch, which this build does not carry, answers an error naming it.
//
// Main thread: calls arrive one at a time and each body runs to its end before the next call or
// run event is handled.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_state.h"
#include "lib/relaunch_readiness.h"
#include "webview/app.h"

namespace nv {

struct CommandEnv {
  webview::App& app;
  AppState& state;
  const webview::CommandArgs& args;
};

using CommandBody = webview::CommandResult (*)(CommandEnv& env);

struct AppCommand {
  std::string_view name;
  // Checked by the layer, in this order, before the body runs.
  std::vector<webview::ArgSpec> args;
  CommandBody body;
};

// The 22 commands in the order the front end's contract lists them.
std::span<const AppCommand> app_command_table();

// The body's answer, or nothing for a name outside the table (compared byte for byte).
std::optional<webview::CommandResult> dispatch_app_command(webview::App& app, AppState& state,
                                                           std::string_view name,
                                                           const webview::CommandArgs& args);

// Registers every command of the table with the layer.
void register_app_commands(webview::App& app, const std::shared_ptr<AppState>& state);

// The answer of a command this build does not carry.
std::string not_available_text(std::string_view command);

// Asks the event loop to exit with the code; false once the loop has ended.
bool request_app_exit(webview::App& app, int32_t code);
// request_app_exit with 0; when it cannot be delivered, the clean-up runs and the process ends.
void exit_app(webview::App& app);

inline constexpr std::string_view kNotAttachedText = "not attached to a keeper";
inline constexpr std::string_view kNotHeldByKeeperText =
    "the host is not held by a keeper in this build";
inline constexpr std::string_view kBackgroundNeedsKeeperText =
    "background mode needs the keeper, which this build does not use";
inline constexpr std::string_view kNotNewVersionText =
    "relaunching would not start the new version";
inline constexpr std::string_view kOlderKeeperText =
    "the background keeper is from an older build and cannot hold the agents through a relaunch";
std::string not_relaunched_text(const std::string& cause);

// The exit code that asks for a restart.
inline constexpr int32_t kRelaunchExitCode = 2147483647;

}  // namespace nv
