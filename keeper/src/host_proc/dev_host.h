// The development host: the agent host run from the source tree this program was built from,
// used by every owner of a host when no host folder is installed. Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "host_proc/launch.h"

namespace nv {

// tsx with the host's entry script and the extra arguments, and QV_DEV=1.
LaunchSpec dev_host_command(const std::vector<std::string>& extra_args);

}  // namespace nv
