// The rebuild after a take-over: the taken pieces become the running keeper of the data folder.
// The threads of the adopted parts start again (children service, relays, front door, windows,
// host supervisor watching the adopted host), the keeper state is made from the snapshot, and
// keeper.sock is served for good. Nothing the old keeper ran is restarted. Main thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "keeper/build_source.h"
#include "keeper/handoff/taken_state.h"
#include "keeper/handoff/timeline.h"

namespace nv {

struct KeeperTiming;
struct BuildSwitchRequests;

// Records `version` (this keeper's, from its signed content) in the data folder's
// content/highest-started unless the file already names an equal or higher version; the error
// text when the recorded version or this one cannot be read, or the file cannot be written.
Result<void> record_highest_started(const std::string& data_dir, const std::string& version);

// `timeline`: the take-over's instants so far; the rebuild adds its own and logs the line.
// taken.door's threads run already, parked (start_paused_door); the rebuild resumes them first.
[[noreturn]] void adopt_taken_over_state(const std::string& data_dir, const BuildSource& own_build,
                                         TakenState taken, std::vector<ReapedChild> reaped,
                                         const KeeperTiming& timing, HandoverTimeline timeline,
                                         BuildSwitchRequests build_requests);

}  // namespace nv
