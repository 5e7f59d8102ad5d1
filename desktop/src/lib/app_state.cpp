/*
 * Wraps single reads and writes of the supervisor's guarded cells, so callers get a plain fallback
 * instead of handling a poisoned lock themselves.
 */
#include "lib/app_state.h"

namespace nv {

HostMode supervisor_host_mode(Supervisor& sup) {
  auto lock = sup.mode.lock();
  return lock ? **lock : HostMode::kUndecided;
}

void set_supervisor_host_mode(Supervisor& sup, HostMode mode) {
  if (auto lock = sup.mode.lock()) **lock = mode;
}

std::shared_ptr<LinkState> supervisor_keeper_link(Supervisor& sup) {
  auto lock = sup.link.lock();
  if (!lock) return nullptr;
  return **lock;
}

}  // namespace nv
