// Starting a child for a spawn request: the program looked up in the request's own PATH, the
// process started on pipes or on a pty, and the child record with its buffers, process
// descriptor and log line. Service thread only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "keeper/children/reactor.h"

namespace nv::children {

// The program a command names: a text with a "/" as it is; otherwise the first entry of the
// environment's PATH (empty pieces skipped; relative pieces checked from cwd, where the child
// runs) that the user may execute; otherwise the text as it is.
std::string resolve_in_path(const std::string& cmd,
                            const std::vector<std::pair<std::string, std::string>>& env,
                            const std::string& cwd);

// Starts the child and records it under the next child number, which it returns.
Result<uint64_t> spawn_child(Reactor& r, SpawnRequest request);

// Watches pid through a process descriptor, or through the fallback list when none opens.
void open_child_pidfd(Reactor& r, pid_t pid);

}  // namespace nv::children
