// The old keeper's side of a hand-over: starts the new keeper program with the channel on
// descriptor 3, waits for its hello, freezes, passes the state with every descriptor, waits for
// ready, sends the commit and exits with status 0 once the new keeper has taken it and lives. Any
// failure before that kills the new keeper, undoes the freeze and leaves this keeper serving on
// its build. Runs on a thread of its own; the
// caller holds the build-switch slot, which the hand-over releases or passes to the fallback.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "keeper/build_source.h"
#include "keeper/children/service.h"
#include "keeper/handoff/channel.h"
#include "keeper/handoff/timing.h"

namespace nv {

struct KeeperState;

struct HandoffRequest {
  std::string exe;    // the new keeper program
  BuildSource build;  // the build it belongs to
};

// A switch whose hand-over failed goes on as a swap of the host alone: called with the build to
// switch the host to and the hand-over's failure as the keeper message; it takes over the
// build-switch slot. Unset: the failure is published and the slot released.
using SwitchFallback =
    std::function<void(const std::shared_ptr<KeeperState>&, const BuildSource&, std::string)>;

// Does not return after a commit: the process ends with status 0 (through state.exit_process when
// set, for tests).
void hand_over(const std::shared_ptr<KeeperState>& state, const HandoffRequest& request,
               bool then_switch, const SwitchFallback& fallback = {});

// This keeper's end once a hand-over has committed: the host is given up (release_host), the
// keeper's threads end and are joined, bounded, and the process exits (`exit_process` in tests).
void end_handed_over_keeper(KeeperState& state);

void spawn_handoff_thread(std::shared_ptr<KeeperState> state, HandoffRequest request);
void spawn_switch_handoff_thread(std::shared_ptr<KeeperState> state, HandoffRequest request,
                                 SwitchFallback fallback);

// The new keeper as the old one holds it: signalled through its pidfd, never after it was reaped.
struct NewKeeperProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
  std::optional<WaitStatus> reaped;
};

// Why the new keeper's answer did not come: its exit status when the channel closed because it
// ended (waiting up to `wait` for that), else the receive error.
std::string explain_handoff_failure(NewKeeperProcess& process, const IoError& error,
                                    std::string_view step, std::string_view step_done,
                                    std::chrono::milliseconds wait);

nlohmann::json reaped_list_json(const std::vector<ReapedChild>& reaped);

}  // namespace nv
