// `run_keeper`: the whole life of a keeper process up to the point where the keeper.sock accept
// loop takes over the main thread. Command line and environment, data folder, keeper.lock,
// keeper.sock, the children service, the build identity, the front door, the shared state, the
// start line and the host. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keeper/args.h"
#include "keeper/build_source.h"
#include "keeper/server/state.h"

namespace nv {

// Returns the exit code on failure (1, 3, 4, 5, 6 or 7); a running keeper ends in stop_keeper.
int run_keeper(const std::vector<std::string>& argv);
int run_keeper(const std::vector<std::string>& argv, const KeeperTiming& timing);

}  // namespace nv
