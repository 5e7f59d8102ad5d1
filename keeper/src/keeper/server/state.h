// The keeper process's one shared record, `KeeperState`: fields fixed at creation, fields under
// the state mutex (`Guarded`, "keeper state poisoned" when broken) and four atomics that tie the
// keeper's threads to a hand-over. Created once at start-up and kept for the process's life;
// every keeper thread holds a shared reference.
//
// Lock order: the state mutex, then the host handle's lock (collecting a view); the front door
// lock before, never inside, the state mutex; the keeper.json file lock and the settings lock
// before the state mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/owned_threads.h"
#include "base/unique_fd.h"
#include "host_proc/supervisor.h"
#include "host_proc/timing.h"
#include "keeper/args.h"
#include "keeper/build_source.h"
#include "keeper/children/service.h"
#include "keeper/front_door.h"
#include "keeper/handoff/timing.h"
#include "keeper/host_copies.h"
#include "keeper/host_status.h"
#include "keeper/keeper_view.h"
#include "keeper/server/connection_threads.h"
#include "keeper/server/swap_timing.h"
#include "keeper/server/window_outbox.h"

namespace nv {

using SteadyTime = std::chrono::steady_clock::time_point;

// The keeper service's waits, with their production values; tests shorten them (the test keeper
// program reads them from its environment, the real program never does).
struct KeeperTiming {
  std::chrono::milliseconds lock_deadline{15000};
  std::chrono::milliseconds lock_retry{200};
  unsigned lock_probe_secs = 2;
  std::chrono::milliseconds accept_poll{100};
  // The accept loop's pause after running out of descriptors or memory.
  std::chrono::milliseconds accept_backoff{100};
  std::chrono::milliseconds paused_poll{20};
  unsigned request_timeout_secs = 5;
  std::chrono::milliseconds idle_tick{1000};
  std::chrono::milliseconds never_attached{60000};
  std::chrono::milliseconds children_reply_wait{6000};
  std::chrono::milliseconds children_shutdown_grace{2000};
  // How long a stop or a finished hand-over waits for the keeper's own threads to end.
  std::chrono::milliseconds threads_join{2000};
  HostTiming host;
  HandoverTiming handover;
  SwapTiming swap;
};

struct KeeperState;

// The keeper.sock requests that move the keeper to another build, "switch" and "upgrade". The
// keeper service above this library answers them (service/switch_requests.h) and gives its
// handlers to the state it makes; a state without them refuses such requests.
using BuildRequestHandler =
    std::function<void(const std::shared_ptr<KeeperState>&, int fd, const nlohmann::json& request)>;
struct BuildSwitchRequests {
  BuildRequestHandler on_switch;
  BuildRequestHandler on_upgrade;
};

struct AttachedWindow {
  uint64_t id = 0;
  // Writes the window's events, on the keeper's own duplicate of its socket.
  std::shared_ptr<WindowOutbox> outbox;
};

// A close-on-exec, non-blocking eventfd; an invalid descriptor when none can be had (the waits
// that use one then fall back on their time limits).
UniqueFd make_wake_fd();

// keeper.sock connections accepted and not yet sending anything. A hand-over parks their threads,
// which then read nothing more, and carries the connections to the new keeper as it does windows.
struct WaitingConnections {
  std::mutex lock;
  std::condition_variable changed;
  // Readable while a park is asked for, so a thread waiting for its connection's first byte sees
  // it at once.
  UniqueFd wake = make_wake_fd();
  // Under `lock`: a park asked for; the parked connections belong to the new keeper now (their
  // threads end); each connection's descriptor and whether its thread is parked.
  bool park = false;
  bool handed_over = false;
  uint64_t next_id = 1;
  struct Entry {
    int fd = -1;
    bool parked = false;
  };
  std::map<uint64_t, Entry> entries;
};

// The fields under the state mutex.
struct KeeperShared {
  BuildSource desired;
  std::optional<BuildSource> source;
  std::vector<AttachedWindow> windows;
  uint64_t next_window_id = 1;
  uint64_t attached = 0;
  bool ever_attached = false;
  bool busy = false;
  std::optional<bool> keeps_agents;
  bool background = false;
  bool stopping = false;
  bool switching = false;
  HostStatus status = HostStatus::starting();
  std::optional<SwapView> swap;
  SteadyTime since_detach{};
  SteadyTime since_busy{};
  std::optional<SteadyTime> relaunch_deadline;
  std::optional<nlohmann::json> drain_report;
};

struct KeeperState {
  // Fixed at creation.
  std::string data_dir;
  std::string sock_path;
  KeeperInfo info;
  std::shared_ptr<FrontDoor> door;  // absent only in tests that run without a door
  std::shared_ptr<CopyRegistry> copies;
  std::optional<CarriedBuild> carried;
  std::chrono::seconds idle_limit{1800};
  SteadyTime started{};
  std::shared_ptr<HostHandle> host;
  std::shared_ptr<ChildrenService> children;  // absent when the service failed to start
  int lock_fd = -1;
  int listener_fd = -1;
  KeeperTiming timing;
  BuildSwitchRequests build_requests;
  // Ends the process (stop_keeper); tests replace it to watch the stop instead of dying.
  std::function<void(int)> exit_process;

  Guarded<KeeperShared> shared;

  std::atomic<uint64_t> in_flight{0};
  std::atomic<bool> handing_over{false};
  std::atomic<bool> handed_over{false};
  std::atomic<bool> acknowledge{false};
  // Wakes the accept loop when a hand-over sets or clears its marks (wake_accept_loop).
  UniqueFd accept_wake = make_wake_fd();
  // Announces a change of `acknowledge` or `in_flight` to the hand-over that waits for the
  // requests in hand to end (announce_requests).
  std::mutex requests_lock;
  std::condition_variable requests_changed;
  WaitingConnections waiting;
  // Readable for good once the keeper's threads must end (a stop, or a hand-over that has
  // committed; end_keeper_threads): every keeper thread that waits on a descriptor watches it
  // too, so it ends without anything being done to descriptors that may travel to a new keeper.
  UniqueFd threads_end = make_wake_fd();
  std::atomic<bool> threads_ending{false};
  // The threads of keeper.sock connections (attached windows keep theirs).
  ConnectionThreads connections;
  // The keeper's own threads (the idle watcher, hand-overs, switches, swaps, adoptions, the copy
  // cleaner, window writers, windows carried from an older keeper). The connections' and these
  // are asked to end and joined at a stop and once a hand-over has committed.
  OwnedThreads threads;

  // keeper.json rewrites take turns through this lock so the file always ends up holding one
  // complete and the latest version (they share one temporary name).
  std::mutex keeper_json_lock;
  // "set_background" requests take turns through this lock, from saving the file to setting
  // `background`; taken before the state mutex.
  std::mutex settings_lock;
};

// Wakes the accept loop from its wait, to read the hand-over's marks again.
void wake_accept_loop(KeeperState& state);

// Marks the keeper's threads as ending and makes `threads_end` readable.
void end_keeper_threads(KeeperState& state);

// Tells a waiting hand-over that `acknowledge` or `in_flight` changed.
void announce_requests(KeeperState& state);

// Lowers `in_flight` by one and says so.
void request_finished(KeeperState& state);

inline constexpr std::string_view kStatePoisoned = "keeper state poisoned";

// What a keeper state is made from, whether the keeper starts afresh or takes over.
struct KeeperStateParts {
  std::string data_dir;
  BuildSource own_build;
  SteadyTime started{};
  std::shared_ptr<FrontDoor> door;
  std::shared_ptr<ChildrenService> children;
  int lock_fd = -1;
  int listener_fd = -1;
  KeeperTiming timing;
  BuildSwitchRequests build_requests;
};

// The state with every field fixed at creation: the parts, this process's identity (pid,
// protocol, version, start time, data folder, build), keeper.sock in the data folder, the build
// this program runs from when it is a copy in the data folder, the host copy registry, the idle
// limit (QV_KEEPER_IDLE_SECS) and a host handle. The fields under the mutex keep their defaults.
std::shared_ptr<KeeperState> make_keeper_state(KeeperStateParts parts);

// The idle limit as a duration that cannot overflow: anything beyond a century is "never".
std::chrono::seconds idle_limit_duration(uint64_t secs);

// One line on where the keeper runs from, when it runs from a copy in the data folder.
void log_build_source(const std::optional<CarriedBuild>& carried);

// "[keeper] <text>" on standard error.
void keeper_log(std::string_view text);

// The keeper's view of its state, collected under the held state mutex (takes the host handle's
// lock inside it).
KeeperView collect_keeper_view(const KeeperState& state, const KeeperShared& shared);

// Whole seconds since the Unix epoch by the wall clock, 0 before it.
uint64_t unix_seconds_now();

// "ws://127.0.0.1:<port>" of the front door (port 0 without a door).
std::string front_door_address(const KeeperState& state);

}  // namespace nv
