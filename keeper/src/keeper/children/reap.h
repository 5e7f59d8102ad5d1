// Reaping: finding which children ended (own children by waitpid, adopted ones by their process
// descriptor, the previous keeper's reaped list or the process table), recording each exit once
// with its log line and event, sweeping what a pipes child left in its process group, and keeping
// at most 64 exited children. Service thread only.
#pragma once

#include <cstdint>

#include "keeper/children/reactor.h"

namespace nv::children {

void reap_children(Reactor& r);
void run_sweeps(Reactor& r);
void trim_exited_children(Reactor& r);
// Takes the child out with everything it holds; its readers are dropped without a reply.
void remove_child(Reactor& r, uint64_t n);

}  // namespace nv::children
