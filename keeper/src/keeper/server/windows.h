// Attached windows: the thread that holds a window's connection until it ends, and the status
// event pushed to every window after each change of the view. Events are queued while the caller
// holds the state mutex, so each window sees the changes in order and never one older than its
// "attach" reply, and written by the window's own writer (window_outbox.h) after the mutex is
// released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "keeper/server/window_outbox.h"

namespace nv {

struct KeeperState;
struct KeeperShared;
class ConnectionReader;

// Reads and drops whatever the window sends until its connection ends, then detaches it and,
// when that was the last window and nothing holds the keeper, stops the keeper. Runs on the
// connection's thread.
void hold_window_connection(const std::shared_ptr<KeeperState>& state, uint64_t window_id,
                            std::unique_ptr<ConnectionReader> reader);

// Queues {"event":"status","view":...} and "\n" for every window; the caller holds the state
// mutex. A window whose queue is full, or whose write fails later, loses its event descriptor,
// and the keeper's sending side of its socket is shut so that the window sees the end and
// reconnects instead of waiting for events that will never come; it stays counted until its own
// side closes.
void broadcast_status(KeeperState& state, KeeperShared& shared);

// Starts the writer of a window's event descriptor; a failed write removes the window from the
// state's list. Fails when no thread can be started.
Result<std::shared_ptr<WindowOutbox>> start_window_writer(const std::shared_ptr<KeeperState>& state,
                                                          UniqueFd fd);

// The status event line for the current view (under the held state mutex).
std::string status_event_line(const KeeperState& state, const KeeperShared& shared);

// Attaches the windows carried over from an older keeper: each gets its writer and a reader
// that holds its connection, both threads of the keeper's own. A window that cannot have both is
// dropped.
void hold_carried_windows(const std::shared_ptr<KeeperState>& state, std::vector<UniqueFd> windows);

}  // namespace nv
