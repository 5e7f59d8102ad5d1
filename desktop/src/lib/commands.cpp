#include "lib/commands.h"

#include "lib/direct_host.h"
#include "lib/launch_plan.h"
#include "lib/relaunch_readiness.h"

namespace nv {
namespace {

using webview::ArgSpec;
using webview::ArgType;
using webview::CommandResult;

bool keeper_mode(AppState& state) {
  return supervisor_host_mode(state.sup) == HostMode::kKeeper;
}

CommandResult host_info(CommandEnv& env) {
  if (keeper_mode(env.state)) return nlohmann::json(nullptr);
  auto info = host_listen_info(*env.state.sup.host);
  if (!info) return nlohmann::json(nullptr);
  nlohmann::ordered_json answer;
  answer["port"] = info->port;
  answer["token"] = info->token;
  return answer;
}

CommandResult host_error(CommandEnv& env) {
  if (keeper_mode(env.state)) return nlohmann::json(nullptr);
  auto failure = host_last_failure(*env.state.sup.host);
  if (!failure) return nlohmann::json(nullptr);
  return nlohmann::json(*failure);
}

CommandResult host_build(CommandEnv& env) {
  return nlohmann::json{{"mode", keeper_mode(env.state) ? "" : "direct"}};
}

CommandResult restart_host(CommandEnv& env) {
  if (keeper_mode(env.state)) return nlohmann::json(false);
  HostLaunch launch = plan_host_launch(env.state.resource_dir);
  auto events = std::make_shared<DirectHostEvents>(env.app.emitter());
  // A running host is never touched: start_host refuses while a supervisor runs.
  bool started = start_host(env.state.sup.host, std::move(events),
                            direct_host_provider(direct_host_choice(launch)));
  return nlohmann::json(started);
}

CommandResult quit_app(CommandEnv& env) {
  env.state.quit_approved.store(true, std::memory_order_release);
  exit_app(env.app);
  return nlohmann::json(nullptr);
}

CommandResult quit_and_stop_agents(CommandEnv& env) {
  if (keeper_mode(env.state)) return Error(std::string(kNotAttachedText));
  return quit_app(env);
}

CommandResult relaunch_info(CommandEnv& env) {
  std::string_view reason = keeper_mode(env.state) ? kNoLinkRelaunchReason : kDirectRelaunchReason;
  return relaunch_info_json(
      {.ready = false, .reason = std::string(reason), .version = {}, .bundle_path = {}});
}

CommandResult take_app_links(CommandEnv& env) {
  std::vector<std::string> links;
  if (auto lock = env.state.app_links.lock()) links.swap(**lock);
  return nlohmann::json(std::move(links));
}

// The bodies that come with the keeper link and the desktop effects.
template <const std::string_view& kName>
CommandResult not_available(CommandEnv&) {
  return Error(not_available_text(kName));
}

constexpr std::string_view kAlert = "alert";
constexpr std::string_view kSetBadge = "set_badge";
constexpr std::string_view kTrashPath = "trash_path";
constexpr std::string_view kRevealPath = "reveal_path";
constexpr std::string_view kOpenInIde = "open_in_ide";
constexpr std::string_view kFocusWindow = "focus_window";
constexpr std::string_view kShortcutKeys = "shortcut_keys";
constexpr std::string_view kRestartKeeper = "restart_keeper";
constexpr std::string_view kBackgroundMode = "background_mode";
constexpr std::string_view kFileManagerName = "file_manager_name";
constexpr std::string_view kSwitchHostBuild = "switch_host_build";
constexpr std::string_view kSetBackgroundMode = "set_background_mode";
constexpr std::string_view kWindowControlsInset = "window_controls_inset";
constexpr std::string_view kApplyUpdateRelaunch = "apply_update_relaunch";

const std::vector<AppCommand>& table() {
  static const std::vector<AppCommand> commands = {
      {kAlert, {{"kind", ArgType::kString}, {"sound", ArgType::kBool}}, &not_available<kAlert>},
      {"quit_app", {}, &quit_app},
      {"host_info", {}, &host_info},
      {"host_error", {}, &host_error},
      {"host_build", {}, &host_build},
      {kSetBadge, {{"count", ArgType::kU32}}, &not_available<kSetBadge>},
      {kTrashPath, {{"path", ArgType::kString}}, &not_available<kTrashPath>},
      {kRevealPath, {{"path", ArgType::kString}}, &not_available<kRevealPath>},
      {kOpenInIde,
       {{"path", ArgType::kString}, {"line", ArgType::kOptionalU32}},
       &not_available<kOpenInIde>},
      {kFocusWindow, {}, &not_available<kFocusWindow>},
      {"restart_host", {}, &restart_host},
      {"relaunch_info", {}, &relaunch_info},
      {kShortcutKeys, {}, &not_available<kShortcutKeys>},
      {"take_app_links", {}, &take_app_links},
      {kRestartKeeper, {}, &not_available<kRestartKeeper>},
      {kBackgroundMode, {}, &not_available<kBackgroundMode>},
      {kFileManagerName, {}, &not_available<kFileManagerName>},
      {kSwitchHostBuild, {}, &not_available<kSwitchHostBuild>},
      {kSetBackgroundMode, {{"on", ArgType::kBool}}, &not_available<kSetBackgroundMode>},
      {"quit_and_stop_agents", {}, &quit_and_stop_agents},
      {kWindowControlsInset, {}, &not_available<kWindowControlsInset>},
      {kApplyUpdateRelaunch, {}, &not_available<kApplyUpdateRelaunch>},
  };
  return commands;
}

}  // namespace

std::span<const AppCommand> app_command_table() {
  return table();
}

std::optional<webview::CommandResult> dispatch_app_command(webview::App& app, AppState& state,
                                                           std::string_view name,
                                                           const webview::CommandArgs& args) {
  for (const AppCommand& command : table()) {
    if (command.name != name) continue;
    CommandEnv env{app, state, args};
    return command.body(env);
  }
  return std::nullopt;
}

void register_app_commands(webview::App& app, const std::shared_ptr<AppState>& state) {
  for (const AppCommand& command : table()) {
    std::string name(command.name);
    app.add_command(name, command.args,
                    [state, name](const webview::CommandCall& call) -> webview::CommandResult {
                      auto result = dispatch_app_command(call.app, *state, name, call.args);
                      // Every registered name is in the table.
                      if (!result) return Error(not_available_text(name));
                      return std::move(*result);
                    });
  }
}

std::string not_available_text(std::string_view command) {
  return std::string(command) + " is not available in this build";
}

bool request_app_exit(webview::App& app, int32_t code) {
  return app.request_exit(code);
}

void exit_app(webview::App& app) {
  if (!request_app_exit(app, 0)) app.exit_now(0);
}

}  // namespace nv
