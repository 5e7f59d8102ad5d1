// How the keeper ends: `stop_keeper` (the one stop procedure, ending the process with status 0)
// and the idle watcher thread that decides, once per tick, whether nobody needs the keeper any
// more. `stop_keeper` runs on whichever thread decides to stop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace nv {

struct KeeperState;
struct KeeperShared;

// Stops the host's children, the host and the children service, removes keeper.sock and
// keeper.json, and ends the process with status 0. Returns only when the keeper has handed over
// or another thread is already stopping it.
void stop_keeper(KeeperState& state, std::string_view reason);

// The idle rules: the reason to stop now, or nothing. Pure; the caller holds the state mutex.
std::optional<std::string> idle_stop_reason(const KeeperShared& shared,
                                            std::chrono::steady_clock::time_point now,
                                            std::chrono::steady_clock::time_point started,
                                            std::chrono::milliseconds idle_limit,
                                            std::chrono::milliseconds never_attached_limit);

// The idle watcher's thread body; ends when asked to stop or when the state mutex is poisoned.
void watch_idle(std::shared_ptr<KeeperState> state, std::stop_token stop = {});
// On a thread of the state's own set.
void start_idle_watcher(std::shared_ptr<KeeperState> state);

// Asks the keeper's threads to end (its own, the connections', window writers and readers, the
// children service's, which ends where it is; the host supervisor must have been told by
// stop_host or release_host) and joins them, all within
// the threads' join limit (the calling thread aside); says so in the log when one does not end.
void join_keeper_threads(KeeperState& state);

// The children service's part of a stop; nothing happens without a children service. Each waits
// for the answer up to the children reply wait.
void stop_host_children(KeeperState& state);
void shut_down_children_service(KeeperState& state);

}  // namespace nv
