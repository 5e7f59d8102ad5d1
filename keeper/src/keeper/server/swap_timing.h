// The waits of a host swap (swap.h), with their production values: a part of the keeper service's
// timing record, through which tests shorten them. The drain time itself comes from
// QV_KEEPER_DRAIN_MS (swap.h). Plain values.
#pragma once

#include <chrono>

#include "host_proc/timing.h"

namespace nv {

// The stop waits are those of a host being ended: for the standby that failed and the old host
// that drained.
struct SwapTiming : HostStopTiming {
  // How long the standby has to pass its start check, and later to print its ready line.
  std::chrono::milliseconds start_check{60000};
  std::chrono::milliseconds ready_wait{60000};
  // Added to the drain time before the old host is stopped; then how long its supervisor has to
  // end after that.
  std::chrono::milliseconds drain_extra{15000};
  std::chrono::milliseconds after_stop{5000};
};

}  // namespace nv
