// What the new keeper's side of a hand-over took from the old keeper (take_over.h) and hands to
// the rebuild (rebuild.h): the snapshot with every descriptor it names. Moved, never copied;
// main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "keeper/children/service.h"
#include "keeper/front_door.h"
#include "keeper/handoff/snapshot.h"

namespace nv {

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

}  // namespace nv
