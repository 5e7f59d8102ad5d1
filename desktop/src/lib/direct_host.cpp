/*
 * Picks the program to run as the host before each start and passes every status on to the front
 * end. A launch decision is reduced once to a DirectHostChoice, which the provider keeps fixed,
 * while the environment, the Node.js lookup and the development host are asked again on each call
 * through DirectHostDeps. The result passes through one outer function that attaches the variables
 * to unset, whichever branch produced it.
 */
#include "lib/direct_host.h"

#include <variant>

#include "base/utf8.h"
#include "host_proc/dev_host.h"
#include "host_proc/node_lookup.h"
#include "lib/host_status_event.h"
#include "webview/rasteriser.h"

namespace nv {
namespace {

// The words of QV_HOST_CMD; none when it is absent, not valid UTF-8 or blank.
std::vector<std::string> host_cmd_words(const EnvLookup& env) {
  auto value = env("QV_HOST_CMD");
  if (!value || !utf8_valid(*value)) return {};
  return split_unicode_space(*value);
}

}  // namespace

DirectHostChoice direct_host_choice(const HostLaunch& launch) {
  DirectHostChoice choice{launch.installed_host_dir, launch.plan.no_installed_host,
                          launch.plan.host_choice};
  if (webview::rasteriser_chosen_here())
    choice.unset.emplace_back(webview::kProcessorRasteriserVariable);
  return choice;
}

LaunchResult DirectHostDeps::default_find_node(std::string_view main_script,
                                               const std::vector<std::string>& extra) {
  return find_node_and_command(main_script, extra);
}

LaunchSpec DirectHostDeps::default_dev_host(const std::vector<std::string>& extra) {
  return dev_host_command(extra);
}

namespace {

LaunchResult host_command(const DirectHostChoice& choice, const DirectHostDeps& deps) {
  std::vector<std::string> words = host_cmd_words(deps.env);
  LaunchResult result;
  // Both conditions need more than the choice itself: kHostCmd with no words, or kInstalled with
  // no folder, falls through to the development host. This also keeps front() off an empty list.
  // The words "node host.mjs --x" give the program "node" and the arguments "host.mjs" and "--x".
  if (choice.host_choice == HostChoice::kHostCmd && !words.empty()) {
    LaunchSpec launch_spec;
    launch_spec.program = words.front();
    launch_spec.args.assign(words.begin() + 1, words.end());
    result = std::move(launch_spec);
  } else if (choice.host_choice == HostChoice::kInstalled && choice.installed_host_dir) {
    result = deps.find_node(*choice.installed_host_dir + "/main.mjs", {});
    // No Node.js now may be one later (the user is installing it): the supervisor retries the
    // lookup like a failed start and reports this text when it gives up.
    if (auto* error = std::get_if<LaunchError>(&result)) error->retry = true;
  } else {
    // Returns at once, so the QV_DEV step below does not touch the development host's command.
    return deps.dev_host({});
  }
  if (auto* launch_spec = std::get_if<LaunchSpec>(&result);
      launch_spec && choice.no_installed_host) {
    launch_spec->env.emplace_back("QV_DEV", "1");
  }
  return result;
}

}  // namespace

LaunchResult host_command_for_direct_mode(const DirectHostChoice& choice,
                                          const DirectHostDeps& deps) {
  LaunchResult result = host_command(choice, deps);
  // Done out here because host_command has two returns; a LaunchError has nothing to unset and
  // passes through as it is.
  if (auto* launch_spec = std::get_if<LaunchSpec>(&result)) launch_spec->unset = choice.unset;
  return result;
}

LaunchProvider direct_host_provider(DirectHostChoice choice, DirectHostDeps deps) {
  // Held by shared pointer to const, so copies of the provider use one pair and no call can alter
  // it.
  auto shared = std::make_shared<const std::pair<DirectHostChoice, DirectHostDeps>>(
      std::move(choice), std::move(deps));
  return [shared] { return host_command_for_direct_mode(shared->first, shared->second); };
}

void DirectHostEvents::on_status(const HostStatus& status) {
  emit_host_status(emitter_, status);
}

bool DirectHostEvents::on_report(const nlohmann::json&) {
  return false;
}

}  // namespace nv
