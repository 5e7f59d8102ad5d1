// The keeper's commands as the service thread runs them: StopChildren, Shutdown with its
// timeline, Freeze with its snapshot, Thaw and ReapNow. Service thread only.
#pragma once

#include "keeper/children/reactor.h"

namespace nv::children {

// Drains the wake pipe and runs every queued command in order.
void handle_children_commands(Reactor& r);

// Answers the pending StopChildren commands once no control connection is left.
void answer_stop_replies(Reactor& r);

// One step of a pending shutdown.
void advance_shutdown(Reactor& r);

enum class ShutdownAction { kWait, kTerm, kKill, kFinish, kGiveUp };
// The shutdown timeline as a table: what to do in phase with or without running children and
// pending sweeps, before or after the deadline. kGiveUp finishes after logging the children that
// survived KILL.
ShutdownAction shutdown_action(uint8_t phase, bool running, bool sweeps_pending,
                               bool deadline_reached);

}  // namespace nv::children
