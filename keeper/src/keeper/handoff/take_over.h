// The new keeper's side of a hand-over: greets the old keeper on the channel it was given, takes
// its frozen state with every descriptor piece by piece, answers ready and waits for the commit;
// then rebuilds the running keeper from what it took (rebuild.h). Anything else ends the process
// with exit code 7, closing only its own copies, so the old keeper serves on. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "keeper/children/service.h"
#include "keeper/front_door.h"
#include "keeper/handoff/snapshot.h"

namespace nv {

struct KeeperArgs;
struct KeeperTiming;

struct TakenHost {
  uint32_t pid = 0;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  std::string buffered;
  HostInfo info;
};

// What the take-over hands to the rebuild.
struct TakenState {
  KeeperSnap snap;
  UniqueFd lock;
  UniqueFd sock;
  std::optional<ReopenedDoor> door;
  std::optional<AdoptedChildren> children;  // its thread not started
  std::optional<TakenHost> host;
  std::vector<UniqueFd> windows;
  std::vector<UniqueFd> control;  // keeper.sock connections that have sent nothing yet
};

// Takes every piece the snapshot names out of the table, in order; on failure everything taken
// so far is closed and the error text is the one the old keeper is sent.
Result<TakenState> take_state(const std::string& data_dir, KeeperSnap snap, HandoffTable& table);

// One [pid, code, signal] list of the commit, leniently: entries that are not arrays, are empty or
// whose pid is not an integer are skipped; integers are read as their low 32 bits.
std::vector<ReapedChild> parse_reaped_list(const nlohmann::json& message);

// Runs the take-over on the channel; returns 7 when it gives up, else never returns.
int run_take_over(const KeeperArgs& args, int channel, const KeeperTiming& timing);

}  // namespace nv
