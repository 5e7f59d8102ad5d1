// The front door: the keeper's TCP listener on 127.0.0.1 whose port never changes, relaying every
// accepted connection byte for byte to the port the agent host currently listens on.
//
// Threads: one accept thread (run_front_door_accept_loop), one relay thread per connection
// (relay_front_door_connection), the threads that move the target (set_door_target), and the
// hand-over thread that pauses and resumes the door (freeze_front_door, resume_front_door). The
// accept and relay threads belong to the door (`DoorState::threads`); stop_front_door ends and
// joins them. All
// shared fields sit under the one front door lock (`DoorState::lock`); the door takes no other lock
// while holding it and calls nothing outside the door under it.
//
// Idle threads block without a time-out: besides `changed`, the poll loops watch `wake`, an eventfd
// that is readable exactly while a pause is requested, so a pause reaches them at once and an idle
// door costs no CPU.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/owned_threads.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace nv {

// Every wait of the door; tests shorten them.
struct DoorTimings {
  // How long after its start a relay keeps waiting for a target and retrying its connect.
  std::chrono::milliseconds target_wait{45'000};
  std::chrono::milliseconds connect_timeout{3'000};
  // Pause between two failed connects.
  std::chrono::milliseconds connect_retry{100};
  // A send to either side that cannot go on for this long ends the relay.
  std::chrono::milliseconds send_timeout{30'000};
  // The accept loop's pause after running out of descriptors, memory or threads.
  std::chrono::milliseconds accept_backoff{100};
  // After moving bytes, a relay polls without sleeping for this long before it blocks, so that
  // the answer to a small message that comes back quickly is relayed without a thread wake-up.
  // Zero turns it off. Only a few relays spin at once (see front_door_relay.cpp).
  std::chrono::microseconds spin{25};
};

// How a relay moves bytes: through a pair of pipes with splice (no copy through user memory), or
// through one buffer with recv and send. Splice is the default; the buffer is the fallback when
// the pipes cannot be made, and tests run both.
enum class CopyMode { kSplice, kBuffer };

// Accepts one connection on the listener: the new descriptor (close-on-exec) or -1 with errno.
using AcceptFn = std::function<int(int listener)>;

struct DoorOptions {
  DoorTimings timings;
  // Connections beyond this many live relays are accepted and closed at once, so that a flood of
  // local connections cannot use up the keeper's threads and descriptors.
  uint64_t max_relays = 256;
  CopyMode copy = CopyMode::kSplice;
  // Test hook; empty means accept4 with SOCK_CLOEXEC.
  AcceptFn accept_fn;
  // Where the door's log lines go.
  int log_fd = 2;
};

// Bytes a relay has read from one side and not yet delivered to the other. A relay parks in the
// middle of a delivery when the receiver does not read, so a pause never waits for a slow client;
// the bytes then travel with the connections.
struct HeldBytes {
  std::string to_client;
  std::string to_host;
};

// The registry's duplicates of one relay's descriptors (close-on-exec, numbered 3 or above).
struct RelayEntry {
  UniqueFd client;  // always, unless duplicating failed
  UniqueFd host;    // once the relay has connected to the host
  HeldBytes held;   // what the relay holds while it is parked; empty otherwise
};

// The fields under the front door lock.
struct DoorFields {
  std::map<uint64_t, RelayEntry> registry;  // live relays by id, in id order
  uint64_t generation = 0;                  // raised at every change of `target`
  uint64_t next_relay_id = 0;
  uint64_t live_relays = 0;        // registered and not yet finished
  uint64_t paused_relays = 0;      // parked in the pause right now
  std::optional<uint16_t> target;  // the host port new relays connect to
  bool pause_requested = false;
  bool accept_paused = false;
  // When the accept loop or a relay last acknowledged a pause (a hand-over's log shows it).
  std::chrono::steady_clock::time_point acknowledged{};
};

// Shared by every thread of the door; dropping the last reference closes every duplicate still
// registered.
struct DoorState {
  Guarded<DoorFields> lock;  // the front door lock
  // Every waiter of the door waits here; always notified to all.
  std::condition_variable changed;
  // Mirrors `pause_requested`; read without the lock as the hint to enter the handshake.
  std::atomic<bool> pausing{false};
  // An eventfd, readable while a pause is requested: the poll loops watch it next to their
  // sockets. Set and drained under the lock.
  UniqueFd wake;
  // Set once, under the lock, by stop_front_door: every thread of the door ends without touching
  // its connections any more (after a hand-over they belong to the next keeper).
  std::atomic<bool> stopping{false};
  // Fixed at creation.
  DoorOptions options;
  // The accept thread and the relay threads. Declared last: a thread that drops the last
  // reference to the state finds every other field still alive.
  OwnedThreads threads;
};

// The handle the keeper keeps; the accept thread and the relays it starts hold copies.
struct FrontDoor {
  std::string token;  // handed to the host and to the next keeper; the door never reads it
  std::shared_ptr<DoorState> state;
  std::shared_ptr<UniqueFd> listener;  // closed when the last copy of the handle goes
  uint16_t port = 0;                   // host byte order
};

// One relay as a hand-over passes it: the connection accepted at the door and, when the relay had
// reached the host, its connection to the host (invalid when none), with the bytes it held.
struct RelayPair {
  UniqueFd client;
  UniqueFd host;
  HeldBytes held;
};

// Creates the listener on 127.0.0.1 with a system-chosen port and starts the accept thread.
Result<FrontDoor> open_front_door(std::string token, DoorOptions options = {});

// Descriptors one relay holds at most: its client and host sockets, their duplicates in the
// registry, and the two pipes of a splice copy.
inline constexpr uint64_t kDescriptorsPerRelay = 8;

// The relay limit for a process allowed `open_files` descriptors: the relays take at most half
// of them, and leave at least 1024 once there are that many, so that keeper.sock, children.sock,
// the host's pipes and the children always keep room; at most 256, at least 1.
uint64_t relay_limit_for(uint64_t open_files);

// Builds the handle and state around a bound, listening socket (takes it; closed on error). Starts
// no thread.
Result<FrontDoor> new_door_state(UniqueFd listener, std::string token,
                                 std::optional<uint16_t> target, DoorOptions options = {});

struct ReopenedDoor {
  FrontDoor door;
  std::vector<RelayPair> relays;
};

// After a take-over: the handle around the inherited listener, and the relay pairs handed back
// untouched. Starts no thread; the caller adopts each pair (adopt_relay) and then starts the
// accept thread. On error every descriptor of the pairs is closed.
Result<ReopenedDoor> reopen_front_door(UniqueFd listener, std::optional<uint16_t> target,
                                       std::vector<RelayPair> relays, std::string token,
                                       DoorOptions options = {});

// Starts the accept thread on a copy of the handle; it runs until stop_front_door.
Result<void> spawn_front_door_thread(const FrontDoor& door);

// The accept thread's body; returns once the door is stopped.
void run_front_door_accept_loop(FrontDoor door);

// Ends the door's threads and joins each that ends within `limit`: the accept loop stops
// accepting, and every relay ends where it stands and closes its own descriptors without shutting
// the connections down, so a keeper that has handed the door over leaves the connections to its
// successor. False when a thread did not end in time. The door cannot be resumed afterwards.
bool stop_front_door(const FrontDoor& door, std::chrono::milliseconds limit);

// After a take-over, before the commit: pauses the reopened door, starts its accept thread and a
// relay thread for each pair, all parked before they touch a descriptor, so that the commit only
// has to resume the door (resume_front_door). Relays that cannot start are logged and dropped.
Result<void> start_paused_door(ReopenedDoor& reopened);

// Sets or clears the port that relays connect to; wakes every waiter either way.
void set_door_target(DoorState& state, std::optional<uint16_t> port);

// Counts a new relay as live and registers duplicates of its descriptors (host_fd -1 when it has
// no host connection yet); returns its id, or 0 without an entry when the lock is broken.
uint64_t register_relay(DoorState& state, int client_fd, int host_fd);

// A relay thread's body: connects to the target unless `host` is given, delivers the `held` bytes,
// then copies both ways until either side closes. Owns and closes both descriptors; finishes the
// registration.
void relay_front_door_connection(std::shared_ptr<DoorState> state, uint64_t id, UniqueFd client,
                                 UniqueFd host, HeldBytes held = {});

// Registers a relay and starts its thread; when the thread cannot start, the relay is finished
// and its descriptors closed. Used by the accept loop and to adopt relays after a take-over.
Result<uint64_t> adopt_relay(const FrontDoor& door, RelayPair pair);

// A relay's side of the pause handshake: parks while a pause is requested. False when the door
// was stopped instead: the relay ends without touching its connections.
bool wait_while_paused(DoorState& state);

// What a freeze hands over: positions in the caller's descriptor list.
struct DoorFreeze {
  size_t listener = 0;
  std::optional<uint16_t> target;
  std::vector<std::pair<size_t, std::optional<size_t>>> relays;  // client, host
  std::vector<HeldBytes> held;  // what each relay holds, in the order of `relays`
  // When the last of the door's threads acknowledged the pause.
  std::chrono::steady_clock::time_point acknowledged{};
};

// Asks the accept loop and every relay to park, without waiting; freeze_front_door waits for
// them. Lets the hand-over stop the door side by side with its other parts.
void ask_door_pause(DoorState& state);

// The hand-over's front door step: pauses the door (within `limit`), then appends duplicates of
// the listener and, for each relay in id order, of its client and host descriptors to `fds`, and
// reads the target and the bytes each relay holds. The door stays paused on success. On failure the
// door is resumed, `fds` is left as it was, and the error is "front door lock poisoned", "a front
// door connection did not pause in time" or the system error of a failed duplicate.
Result<DoorFreeze> freeze_front_door(const FrontDoor& door, std::vector<UniqueFd>& fds,
                                     std::chrono::milliseconds limit = std::chrono::seconds(3));

// Lets the accept loop and every parked relay go on. Cannot fail.
void resume_front_door(DoorState& state);

// Closes every descriptor of the pairs (a hand-over that gives the relays up).
void close_relay_descriptors(std::vector<RelayPair>& pairs);

}  // namespace nv
