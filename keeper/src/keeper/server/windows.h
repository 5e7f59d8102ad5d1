// Attached windows: the thread that holds a window's connection until it ends, and the status
// event pushed to every window after each change of the view. Events are written while the
// caller holds the state mutex, so each window sees the changes in order and never one older than
// its "attach" reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/unique_fd.h"

namespace nv {

struct KeeperState;
struct KeeperShared;
class ConnectionReader;

// Reads and drops whatever the window sends until its connection ends, then detaches it and,
// when that was the last window and nothing holds the keeper, stops the keeper. Runs on the
// connection's thread.
void hold_window_connection(const std::shared_ptr<KeeperState>& state, uint64_t window_id,
                            std::unique_ptr<ConnectionReader> reader);

// {"event":"status","view":...} and "\n" to every window; the caller holds the state mutex. A
// window whose write fails loses its event descriptor, and the keeper's sending side of its
// socket is shut so that the window sees the end and reconnects instead of waiting for events
// that will never come; it stays counted until its own side closes.
void broadcast_status(KeeperState& state, KeeperShared& shared);

// The status event line for the current view (under the held state mutex).
std::string status_event_line(const KeeperState& state, const KeeperShared& shared);

// Thread body for a window carried over from an older keeper.
void resume_window_connection(std::shared_ptr<KeeperState> state, uint64_t window_id,
                              UniqueFd fd);

}  // namespace nv
