// The waits of the host supervisor, with their production values as defaults; tests shorten them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace nv {

// Ending a host (end_host_process): how long it has after SIGTERM before SIGKILL, and the step of
// the wait. The supervisor's stop and the keeper's swap each have their own.
struct HostStopTiming {
  std::chrono::milliseconds stop_grace{3000};
  std::chrono::milliseconds stop_step{50};
};

struct HostTiming : HostStopTiming {
  // A back-off with shift n is min(backoff_base * 2^n, backoff_cap).
  std::chrono::milliseconds backoff_base{200};
  std::chrono::milliseconds backoff_cap{5000};
  // A pass that lasted this long counts the restarts afresh.
  std::chrono::milliseconds long_run{30000};
  // An adopted host whose output ended counts as exited after this long, checked every step.
  std::chrono::milliseconds adopted_exit_wait{10000};
  std::chrono::milliseconds adopted_step{50};

  std::chrono::milliseconds backoff(unsigned n) const {
    // Doubling 32 times overflows long before that; the cap is reached after a few steps anyway.
    auto wait = backoff_base;
    for (unsigned i = 0; i < n && wait < backoff_cap; ++i) wait *= 2;
    return std::min(wait, backoff_cap);
  }
};

}  // namespace nv
