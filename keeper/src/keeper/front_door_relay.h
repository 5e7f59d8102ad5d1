// Internals shared by the front door's accept side (front_door.cpp) and its relays
// (front_door_relay.cpp). Not for use outside the door.
#pragma once

#include <cstdint>
#include <string_view>

#include "keeper/front_door.h"

namespace nv::door_detail {

// The door's own log texts, each written after the "[keeper] " tag.
inline constexpr std::string_view kAcceptFailed = "front door accept failed: ";
inline constexpr std::string_view kDoorFull = "front door is full: closing new connections while ";
inline constexpr std::string_view kDoorFullTail = " relays are open";
inline constexpr std::string_view kRelayStartFailed = "front door could not start a relay: ";

// Makes `wake` readable (a pause is requested) or drains it. Callers hold the door lock unless it
// is broken.
void raise_wake(DoorState& state);
void drain_wake(DoorState& state);

// The finishing step of every relay: drops its registry entry (closing the duplicates), lowers
// `live_relays` and wakes every waiter. Leaves the registry alone when the lock is broken.
void finish_relay(DoorState& state, uint64_t id);

// Blocks SIGPIPE in the calling thread: splice into a socket whose peer has gone raises it even
// where send would take MSG_NOSIGNAL. The programs ignore SIGPIPE anyway; this keeps the door
// safe in a process that does not.
void block_sigpipe_in_this_thread();

}  // namespace nv::door_detail
