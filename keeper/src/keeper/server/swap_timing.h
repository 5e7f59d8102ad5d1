// The waits of a host swap (swap.h), with their production values: a part of the keeper service's
// timing record, through which tests shorten them. The drain time itself comes from
// QV_KEEPER_DRAIN_MS (swap.h). Plain values.
#pragma once

#include <chrono>

namespace nv {

struct SwapTiming {
  // How long the standby has to pass its start check, and later to print its ready line.
  std::chrono::milliseconds start_check{60000};
  std::chrono::milliseconds ready_wait{60000};
  // Added to the drain time before the old host is stopped; then how long its supervisor has to
  // end after that.
  std::chrono::milliseconds drain_extra{15000};
  std::chrono::milliseconds after_stop{5000};
  // How long a host that is asked to go (SIGTERM) has before the next step, and the polling step.
  std::chrono::milliseconds stop_grace{3000};
  std::chrono::milliseconds step{50};
};

}  // namespace nv
