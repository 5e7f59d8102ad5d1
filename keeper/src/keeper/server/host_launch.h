// The keeper's LaunchSpec provider: before every start of the agent host it takes the build the
// keeper wants, gives the host a folder the keeper owns (its copy under <data>/hosts, or a content
// copy's host folder in place), finds Node.js, adds the keeper's five variables, records the
// launched build and rewrites keeper.json. Runs on a supervisor thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "host_proc/launch.h"
#include "keeper/build_source.h"

namespace nv {

struct KeeperState;

LaunchResult prepare_host_launch(const std::shared_ptr<KeeperState>& state);

// QV_DATA_DIR, QV_KEEPER, QV_HOST_SOURCE, QV_HOST_TOKEN, QV_FRONT_DOOR, in that order.
std::vector<std::pair<std::string, std::string>> host_environment(const KeeperState& state,
                                                                  const BuildSource& launched);

// Starts the job on a thread (one of the keeper's own by default; tests give one that fails).
using ThreadStarter = std::function<Result<void>(std::function<void(std::stop_token)>)>;

// Runs the clean-up of unused host copies on a thread of its own (after every ready host). A
// thread that cannot be started ends the process: the caller is the supervisor, which must never
// be left half-done with a ready host.
void start_copy_cleaner(const std::shared_ptr<KeeperState>& state,
                        const ThreadStarter& start_thread = {});

}  // namespace nv
