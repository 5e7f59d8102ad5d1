// The old keeper's freeze before it passes itself on: keeper.sock requests, the front door and its
// relays, the host's output reader, the children service and the writing of host copies are
// stopped, each within its limit (the door and the children service side by side, the rest in
// that order), and the snapshot, descriptor table and blob list
// of the "state" message are built. How far the freeze got is kept in HandoffStages so that a
// rollback undoes exactly that. Runs on the hand-over thread; takes one lock at a time.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "keeper/build_source.h"
#include "keeper/handoff/timeline.h"
#include "keeper/handoff/timing.h"
#include "keeper/host_copies.h"

namespace nv {

struct KeeperState;
struct HostReader;
struct HostHandle;

// Set in order, never cleared by the freeze.
struct HandoffStages {
  bool handing_over = false;
  bool waiting_parked = false;
  bool door_paused = false;
  bool host_reader_paused = false;
  bool children_frozen = false;
  bool copies_frozen = false;
};

struct FrozenState {
  nlohmann::json snap;
  std::vector<UniqueFd> fds;  // the descriptor table, in the order the snapshot's indexes use
  std::vector<std::string> blobs;
};

// What the host's side of the freeze gives.
struct HostHandover {
  std::string output;  // read from the host but not yet delivered
  std::optional<std::pair<uint16_t, std::string>> listen;  // port, token
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  uint32_t pid = 0;
};

// `timeline`, when given, gets the instant each step ended.
Result<FrozenState> freeze_for_handoff(KeeperState& state, HandoffStages& stages,
                                       const std::optional<BuildSource>& then_switch,
                                       const HandoverTiming& timing,
                                       HandoverTimeline* timeline = nullptr);

// The freeze's step for host copies alone: waits up to `limit` for the registry lock with no
// copy registered as being written, then sets the frozen flag.
Result<void> freeze_copies(CopyRegistry& copies, std::chrono::milliseconds limit);

// Duplicates of the host's stdin and stdout, its pid and listening info; the host keeps its own.
Result<HostHandover> take_host_stdin(HostHandle& host, std::string output);

// Undoes the marked stages, last first.
void undo_handoff_stages(KeeperState& state, const HandoffStages& stages);

// "[keeper] handoff: <text>".
void handoff_log(std::string_view text);

}  // namespace nv
