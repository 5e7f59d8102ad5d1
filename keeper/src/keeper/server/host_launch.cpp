/*
 * Prepares the command for each host start and removes host copies that are no longer in use. A
 * launch reads the wanted build under the state mutex, lets go of it while it copies files and
 * looks for Node.js, then takes it again to record the result. The claim on a copied folder covers
 * that gap. The clean-up works from the recorded `source` and `desired`, so the record has to be
 * made before the claim is released.
 */
#include "keeper/server/host_launch.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "base/utf8.h"
#include "host_proc/dev_host.h"
#include "host_proc/node_lookup.h"
#include "keeper/front_door.h"
#include "keeper/host_copies.h"
#include "keeper/server/state.h"
#include "keeper/server/state_files.h"

namespace nv {

// Describes `launched`, not the wanted build, so the host also learns the folder it really runs
// from. Without a door the token is empty and the address has port 0.
std::vector<std::pair<std::string, std::string>> host_environment(const KeeperState& state,
                                                                  const BuildSource& launched) {
  std::string source;
  build_source_json(launched, source);
  return {
      {"QV_DATA_DIR", utf8_lossy(state.data_dir)},
      {"QV_KEEPER", "1"},
      {"QV_HOST_SOURCE", source},
      {"QV_HOST_TOKEN", state.door ? state.door->token : std::string()},
      {"QV_FRONT_DOOR", front_door_address(state)},
  };
}

LaunchResult prepare_host_launch(const std::shared_ptr<KeeperState>& state_ptr) {
  KeeperState& state = *state_ptr;
  BuildSource desired;
  {
    auto shared = state.shared.lock();
    if (!shared) return LaunchError{false, std::string(kStatePoisoned)};
    // Copied out so that the mutex is not held during the slow work below.
    desired = (*shared)->desired;
  }
  std::vector<std::string> base_args = {
      "--db", utf8_lossy((std::filesystem::path(state.data_dir) / "store.db").string())};
  BuildSource launched = desired;
  LaunchSpec launch_spec;
  std::optional<CopyClaim> claim;
  // Without a host folder there is nothing to copy: no claim is made, `copy_dir` stays as it was
  // in `desired`, and the log falls back to "source" when that is unset.
  if (!desired.host_dir) {
    launch_spec = dev_host_command(base_args);
  } else {
    auto copied = copy_host_folder(*state.copies, desired);
    if (!copied) return LaunchError{true, copied.message()};
    claim.emplace(std::move(*copied));
    launched.copy_dir = utf8_lossy(claim->folder.string());
    std::string script = (claim->folder / "main.mjs").string();
    auto found = find_node_and_command(script, base_args);
    if (auto* error = std::get_if<LaunchError>(&found)) {
      // This return skips the release at the end, so the claim is given back here.
      release_host_copy(*claim);
      return *error;
    }
    launch_spec = std::get<LaunchSpec>(std::move(found));
  }
  auto env = host_environment(state, launched);
  launch_spec.env.insert(launch_spec.env.end(), env.begin(), env.end());
  log_line(kTagKeeper, "starting host " + host_copy_name(desired.commit, desired.built_at) +
                           " from " + launched.copy_dir.value_or("source"));
  // Must come before the claim's release, since from then on only this record names the copy as in
  // use, and before the keeper.json rewrite, which reads `source`.
  if (auto shared = state.shared.lock()) (*shared)->source = launched;
  if (claim) release_host_copy(*claim);
  write_keeper_json(state);
  return launch_spec;
}

void start_copy_cleaner(const std::shared_ptr<KeeperState>& state,
                        const ThreadStarter& start_thread) {
  if (!state->copies) return;
  std::function<void(std::stop_token)> job = [state](std::stop_token) {
    // Handed over as a function, so the folders in use are read from the state when it is called,
    // not when the thread was started.
    auto build_dirs = [&state]() -> std::vector<std::string> {
      auto shared = state->shared.lock();
      if (!shared) return {};
      return build_dirs_in_use((*shared)->source, (*shared)->desired, std::nullopt);
    };
    remove_unused_copies(*state->copies, build_dirs, CleanOptions::from_environment());
  };
  // One of the keeper's own threads, joined at a stop (tests start it their own way).
  auto started = start_thread ? start_thread(std::move(job)) : state->threads.start(std::move(job));
  if (started) return;
  keeper_log("cannot start the copy cleaner: " + started.message());
  std::abort();
}

}  // namespace nv
