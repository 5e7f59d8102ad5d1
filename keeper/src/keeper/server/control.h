// keeper.sock: the accept loop on the keeper's main thread and one thread per connection, which
// checks the peer's user, reads one request line and answers it. An accepted "attach" keeps its
// thread and connection as the window's (windows.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace nv {

struct KeeperState;
class ConnectionReader;

// Never returns. Starts the idle watcher first.
[[noreturn]] void serve_control_socket(std::shared_ptr<KeeperState> state);

// The body of one connection's thread; owns conn and closes it when done. It counts in in_flight
// from the moment a whole request line has been read until it is answered.
void handle_keeper_connection(std::shared_ptr<KeeperState> state, UniqueFd conn);

// The hand-over's step for connections that have sent nothing yet: their threads stop reading
// and park, within `limit`; the descriptors of those parked, to be carried to the new keeper.
std::vector<int> park_waiting_connections(KeeperState& state, std::chrono::milliseconds limit);

// Ends a park: after a rollback (handed_over false) the threads wait for their first byte again;
// once the new keeper has the connections (true) the threads end, closing only this keeper's
// descriptors.
void unpark_waiting_connections(KeeperState& state, bool handed_over);

// Runs handle_keeper_connection on a thread of its own (a ready connection thread, else a new
// one); when no thread can be had the connection is closed.
void spawn_connection_thread(std::shared_ptr<KeeperState> state, UniqueFd conn);

// Compact JSON and "\n"; a reply that cannot be sent is dropped.
void write_reply_line(int fd, const nlohmann::json& value);

// {"error": text, "ok": false}.
nlohmann::json refusal(std::string_view text);

// The grace of a "relaunching" request: the requested one, else QV_KEEPER_RELAUNCH_SECS, else
// 60; then held between 1 and 300 seconds.
uint64_t relaunch_grace_secs(std::optional<uint64_t> requested);

}  // namespace nv
