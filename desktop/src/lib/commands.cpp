/*
 * Answers the commands that the page can call. Registration gives each table entry a handler that
 * looks the name up again in dispatch_app_command and runs its body with the app, the shared state
 * and the checked arguments. Many bodies first branch on the host mode: in keeper mode they use
 * the link's guarded record or send the keeper a request, in direct mode they use the host record
 * or refuse. Locks on the link record are released before a keeper request is sent. Ending the
 * program needs the quit approval to be stored before the exit is requested.
 */
#include "lib/commands.h"

#include "context/app_context.h"
#include "keeper/client.h"
#include "lib/build_switch.h"
#include "lib/direct_host.h"
#include "lib/host_snapshot.h"
#include "lib/keeper_link.h"
#include "lib/launch_plan.h"
#include "lib/relaunch_readiness.h"
#include "plugin_ops/desktop_effects.h"
#include "plugin_ops/front_end_path.h"

namespace nv {
namespace {

using webview::ArgSpec;
using webview::ArgType;
using webview::CommandResult;

bool keeper_mode(AppState& state) {
  // A mode that is undecided or cannot be read counts as direct.
  return supervisor_host_mode(state.sup) == HostMode::kKeeper;
}

constexpr unsigned kKeeperRequestSecs = 5;

Result<nlohmann::json> ask_keeper(LinkState& link, const nlohmann::json& request) {
  return keeper_request(link.sock_path, request, kKeeperRequestSecs);
}

// A boolean of the answer, or the fallback.
bool answer_bool(const nlohmann::json& answer, const char* key, bool fallback) {
  auto it = answer.find(key);
  // A missing key and a value of another type are treated alike, so an unexpected answer cannot
  // throw here.
  return it != answer.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

nlohmann::ordered_json host_info_json(const HostInfo& info) {
  // The ordered type keeps the port before the token; the plain one would sort by key.
  nlohmann::ordered_json answer;
  answer["port"] = info.port;
  answer["token"] = info.token;
  return answer;
}

// Answers null as long as no endpoint is known, whether the link, its record or the host's listen
// information is what is missing.
CommandResult host_info(CommandEnv& env) {
  if (keeper_mode(env.state)) {
    auto link = supervisor_keeper_link(env.state.sup);
    if (!link) return nlohmann::json(nullptr);
    auto lock = link->guarded.lock();
    if (!lock || !(*lock)->host_endpoint) return nlohmann::json(nullptr);
    // Built while the lock is held, because the endpoint lives inside the guarded record.
    return host_info_json(*(*lock)->host_endpoint);
  }
  auto info = host_listen_info(*env.state.sup.host);
  if (!info) return nlohmann::json(nullptr);
  return host_info_json(HostInfo{info->port, info->token});
}

// Mirrors host_info: the failure comes from the link in keeper mode and from the host record in
// direct mode, and null means that there is none to report.
CommandResult host_error(CommandEnv& env) {
  if (keeper_mode(env.state)) {
    auto link = supervisor_keeper_link(env.state.sup);
    if (!link) return nlohmann::json(nullptr);
    auto lock = link->guarded.lock();
    if (!lock || !(*lock)->last_error) return nlohmann::json(nullptr);
    return nlohmann::json(*(*lock)->last_error);
  }
  auto failure = host_last_failure(*env.state.sup.host);
  if (!failure) return nlohmann::json(nullptr);
  return nlohmann::json(*failure);
}

CommandResult host_build(CommandEnv& env) {
  if (!keeper_mode(env.state)) return webview::JsonText{R"({"mode":"direct"})"};
  auto link = supervisor_keeper_link(env.state.sup);
  // Keeper mode without a link is told apart from direct mode by an empty mode text.
  if (!link) return webview::JsonText{R"({"mode":""})"};
  std::string text;
  write_host_snapshot(build_host_snapshot(*link), text);
  return webview::JsonText{std::move(text)};
}

// Takes one of three ways: start the link when it is not running, ask the keeper when it is, or
// start a host directly. The answer says whether something was started.
CommandResult restart_host(CommandEnv& env) {
  if (keeper_mode(env.state)) {
    auto link = supervisor_keeper_link(env.state.sup);
    if (!link) return nlohmann::json(false);
    bool running = false;
    // The lock lasts for this statement only, so it is free again before the link is started. If
    // it cannot be taken, `running` stays false and a start is tried.
    if (auto lock = link->guarded.lock()) running = (*lock)->link_running;
    if (!running) {
      start_keeper_link(link, env.app.emitter());
      return nlohmann::json(true);
    }
    // An old failure must not end the front end's next wait at once.
    if (auto lock = link->guarded.lock()) (*lock)->last_error.reset();
    auto answer = ask_keeper(*link, {{"op", "restart"}});
    // A failed request and an answer without "started" both become false; the error text is not
    // passed on.
    return nlohmann::json(answer.ok() && answer_bool(*answer, "started", false));
  }
  HostLaunch launch = plan_host_launch(env.state.resource_dir);
  auto events = std::make_shared<DirectHostEvents>(env.app.emitter());
  // A running host is never touched: start_host refuses while a supervisor runs.
  bool started = start_host(env.state.sup.host, std::move(events),
                            direct_host_provider(direct_host_choice(launch)));
  return nlohmann::json(started);
}

// The link of keeper mode for the commands that need one: the link, or the error text of the
// mode (`direct_text` in direct mode).
Result<std::shared_ptr<LinkState>> link_for(CommandEnv& env, std::string_view direct_text) {
  // Direct mode is refused with the caller's own text, so each command can say why it needs a
  // keeper. A missing link in keeper mode gets a shared text.
  if (!keeper_mode(env.state)) return Error(std::string(direct_text));
  auto link = supervisor_keeper_link(env.state.sup);
  if (!link) return Error(std::string(kNotAttachedText));
  return link;
}

CommandResult restart_keeper(CommandEnv& env) {
  auto link = link_for(env, kNotHeldByKeeperText);
  if (!link) return link.error();
  // stop_requested stays clear: the link sees its connection end and starts a new keeper.
  auto answer = ask_keeper(**link, {{"op", "stop"}});
  if (!answer) return answer.error();
  return nlohmann::json(nullptr);
}

Result<bool> query_background(CommandEnv& env) {
  auto link = link_for(env, kBackgroundNeedsKeeperText);
  if (!link) return link.error();
  auto answer = ask_keeper(**link, {{"op", "settings"}});
  if (!answer) return answer.error();
  // An answer without the setting counts as background mode off, which makes apply_update_relaunch
  // refuse when the announcement failed too.
  return answer_bool(*answer, "background", false);
}

CommandResult background_mode(CommandEnv& env) {
  auto on = query_background(env);
  if (!on) return on.error();
  return nlohmann::json(*on);
}

CommandResult set_background_mode(CommandEnv& env) {
  auto link = link_for(env, kBackgroundNeedsKeeperText);
  if (!link) return link.error();
  bool on = env.args.boolean("on");
  auto answer = ask_keeper(**link, {{"on", on}, {"op", "set_background"}});
  if (!answer) return answer.error();
  // Falls back to the requested value, so a keeper that accepts without repeating the setting is
  // taken to have applied it.
  return nlohmann::json(answer_bool(*answer, "background", on));
}

CommandResult quit_app(CommandEnv& env) {
  // Stored before the exit is requested, so code that runs during that request already sees the
  // approval.
  env.state.quit_approved.store(true, std::memory_order_release);
  exit_app(env.app);
  return nlohmann::json(nullptr);
}

CommandResult quit_and_stop_agents(CommandEnv& env) {
  // In direct mode there is no keeper to stop, so this is a plain quit.
  if (!keeper_mode(env.state)) return quit_app(env);
  auto link = supervisor_keeper_link(env.state.sup);
  if (!link) return Error(std::string(kNotAttachedText));
  // Once the connection ends the link must not attach again or start a keeper.
  request_link_stop(*link);
  auto answer = ask_keeper(*link, {{"op", "stop"}});
  // The window stays open when the keeper cannot be asked to stop; quitting anyway would hide that
  // the agents may still run.
  if (!answer) return answer.error();
  return quit_app(env);
}

CommandResult relaunch_info(CommandEnv& env) {
  return relaunch_info_json(relaunch_readiness(env.state.sup));
}

// Tells the keeper the window is about to come back; an error text when it cannot hold the
// agents through the relaunch.
Result<void> announce_relaunch(CommandEnv& env) {
  auto link = link_for(env, kNotHeldByKeeperText);
  if (!link) return link.error();
  auto answer = ask_keeper(**link, {{"op", "relaunching"}});
  if (answer) return ok_result();
  // A keeper that does not know "relaunching" answers with "unknown op" in its error. That case
  // gets its own text, while other errors pass through unchanged.
  if (answer.message().find("unknown op") != std::string::npos) {
    return Error(std::string(kOlderKeeperText));
  }
  return answer.error();
}

CommandResult apply_update_relaunch(CommandEnv& env) {
  // Checked before the keeper is told anything, so a relaunch that is not ready has no effect on
  // it.
  RelaunchReadiness readiness = relaunch_readiness(env.state.sup);
  if (!readiness.ready) {
    return Error(readiness.reason.value_or(std::string(kNotNewVersionText)));
  }
  // In direct mode both the announcement and the background query fail in link_for, so the command
  // is refused. In keeper mode one of the two is enough.
  if (auto announced = announce_relaunch(env); !announced) {
    // A keeper in background mode holds the agents without an announcement.
    auto background = query_background(env);
    if (!background || !*background) return Error(not_relaunched_text(announced.message()));
  }
  env.state.quit_approved.store(true, std::memory_order_release);
  // The restart flag goes in before the exit request, since the program may end as soon as that is
  // made. A refused request is followed by exit_now with the same code.
  env.app.set_restart_on_exit(true);
  if (!request_app_exit(env.app, kRelaunchExitCode)) env.app.exit_now(kRelaunchExitCode);
  return nlohmann::json(nullptr);
}

CommandResult take_app_links(CommandEnv& env) {
  std::vector<std::string> links;
  // Swapping empties the shared list under the lock, so a link is handed out once and a second
  // call gets an empty array. A poisoned lock gives an empty array as well.
  if (auto lock = env.state.app_links.lock()) links.swap(**lock);
  return nlohmann::json(std::move(links));
}

GtkWindow* main_window(CommandEnv& env) {
  return env.app.window(kMainWindow);
}

// Turns an operation without a value into the page's answer: null for success, the error
// otherwise.
CommandResult null_or(Result<void> done) {
  if (!done) return done.error();
  return nlohmann::json(nullptr);
}

CommandResult switch_host_build(CommandEnv& env) {
  auto link = link_for(env, kNotHeldByKeeperText);
  if (!link) return link.error();
  return null_or(request_build_switch(**link));
}

CommandResult alert_command(CommandEnv& env) {
  // The argument names and types read in a body have to match the ones declared for the command in
  // table().
  alert(main_window(env), env.args.string("kind"), env.args.boolean("sound"));
  return nlohmann::json(nullptr);
}

CommandResult set_badge_command(CommandEnv& env) {
  set_badge(main_window(env), env.args.u32("count"));
  return nlohmann::json(nullptr);
}

CommandResult trash_path_command(CommandEnv& env) {
  // The path comes from the page, so only the validated form is handed on; a refused path ends the
  // command before anything is moved.
  auto path = validate_front_end_path(env.args.string("path"));
  if (!path) return path.error();
  return null_or(trash_path(*path));
}

CommandResult reveal_path_command(CommandEnv& env) {
  auto path = validate_front_end_path(env.args.string("path"));
  if (!path) return path.error();
  return null_or(reveal_path(*path));
}

CommandResult open_in_ide_command(CommandEnv& env) {
  const std::string& raw = env.args.string("path");
  // Stays empty when the page sends no line, and is passed on like that.
  std::optional<uint32_t> line = env.args.optional_u32("line");
  auto path = validate_front_end_path(raw);
  if (!path) return path.error();
  return null_or(open_in_ide(*path, line));
}

CommandResult focus_window_command(CommandEnv& env) {
  focus_window(main_window(env));
  return nlohmann::json(nullptr);
}

CommandResult shortcut_keys(CommandEnv&) {
  return webview::JsonText{R"({"mod":"Ctrl","alt":"Alt","join":"+"})"};
}

CommandResult file_manager_name(CommandEnv&) {
  return nlohmann::json("file manager");
}

// The page's header starts its title past the window buttons that lie over it.
CommandResult window_controls_inset(CommandEnv& env) {
  return nlohmann::json(env.app.controls_inset(kMainWindow));
}

const std::vector<AppCommand>& table() {
  // Built on the first call and kept until the program ends, so the references and spans handed
  // out stay valid. Lookup goes by name, so the order of the rows has no meaning.
  static const std::vector<AppCommand> commands = {
      {"alert", {{"kind", ArgType::kString}, {"sound", ArgType::kBool}}, &alert_command},
      {"quit_app", {}, &quit_app},
      {"host_info", {}, &host_info},
      {"host_error", {}, &host_error},
      {"host_build", {}, &host_build},
      {"set_badge", {{"count", ArgType::kU32}}, &set_badge_command},
      {"trash_path", {{"path", ArgType::kString}}, &trash_path_command},
      {"reveal_path", {{"path", ArgType::kString}}, &reveal_path_command},
      {"open_in_ide",
       {{"path", ArgType::kString}, {"line", ArgType::kOptionalU32}},
       &open_in_ide_command},
      {"focus_window", {}, &focus_window_command},
      {"restart_host", {}, &restart_host},
      {"relaunch_info", {}, &relaunch_info},
      {"shortcut_keys", {}, &shortcut_keys},
      {"take_app_links", {}, &take_app_links},
      {"restart_keeper", {}, &restart_keeper},
      {"background_mode", {}, &background_mode},
      {"file_manager_name", {}, &file_manager_name},
      {"switch_host_build", {}, &switch_host_build},
      {"set_background_mode", {{"on", ArgType::kBool}}, &set_background_mode},
      {"quit_and_stop_agents", {}, &quit_and_stop_agents},
      {"window_controls_inset", {}, &window_controls_inset},
      {"apply_update_relaunch", {}, &apply_update_relaunch},
  };
  return commands;
}

}  // namespace

std::span<const AppCommand> app_command_table() {
  return table();
}

// An empty optional means that the name is unknown. A command that ran and failed returns a filled
// one holding its error, so callers must test the two separately.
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
    // The handler owns a reference to the state and a copy of the name, so it depends on neither
    // this loop nor the caller's pointer.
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
  // For "set_badge" this gives "set_badge is not available in this build".
  return std::string(command) + " is not available in this build";
}

bool request_app_exit(webview::App& app, int32_t code) {
  return app.request_exit(code);
}

void exit_app(webview::App& app) {
  // A refused request is not the end of it: the program then leaves at once, with the same code 0.
  if (!request_app_exit(app, 0)) app.exit_now(0);
}

}  // namespace nv

namespace nv {

std::string not_relaunched_text(const std::string& cause) {
  // The cause is put in the middle of a sentence and a full stop follows it, so it should not
  // bring its own.
  return "Not relaunched: " + cause +
         ". With background mode off the running agents would stop; quit and open Norvanta again "
         "when they are done.";
}

}  // namespace nv
