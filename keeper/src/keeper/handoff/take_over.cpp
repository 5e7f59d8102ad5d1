/*
 * Runs the new keeper's side of a hand-over, from the first hello to the rebuild. run_take_over
 * checks the peer, sends hello, receives the state frame and has take_state turn the snapshot's
 * indexes into owned descriptors and buffers. It then answers ready, waits for the commit, which
 * carries the list of reaped children, and acknowledges it with committed. Until the commit the
 * old keeper can still roll back, so the exits before the rebuild return 7 and leave the live
 * connections to it. After the commit, or when the old keeper is found gone,
 * adopt_taken_over_state takes everything and does not return.
 */
#include "keeper/handoff/take_over.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "base/json_write.h"
#include "base/log.h"
#include "keeper/args.h"
#include "keeper/handoff/channel.h"
#include "keeper/handoff/rebuild.h"
#include "keeper/handoff/timeline.h"
#include "keeper/server/instance.h"
#include "keeper/server/state.h"
#include "keeper/wire.h"

namespace nv {
namespace {

// Keeps the low 32 bits and reads them as signed, so 4294967295 becomes -1 and 4294967303 becomes
// 7; anything but an integer gives nothing.
std::optional<int32_t> low_i32(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    return static_cast<int32_t>(static_cast<uint32_t>(value.get<int64_t>() & 0xffffffff));
  }
  return std::nullopt;
}

// QV_KEEPER_HANDOFF_HOLD_MS: a decimal u64 with an optional "+", trimmed; else no hold.
std::optional<uint64_t> hold_ms() {
  auto text = nonblank_env("QV_KEEPER_HANDOFF_HOLD_MS");
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // The digit test after the sign turns away "+" and "+-5". The parse must then use up the whole
  // text: " +250 " gives 250, while "12x" or a number beyond 64 bits gives no hold.
  if (t.empty() || !std::isdigit(static_cast<unsigned char>(t.front()))) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

}  // namespace

// Takes each piece out of `table` by its index in the snapshot. The first piece that cannot be
// taken ends the attempt with its error, which run_take_over reports to the old keeper before it
// exits.
Result<TakenState> take_state(const std::string& data_dir, KeeperSnap snap, HandoffTable& table) {
  TakenState taken;
  taken.lock = NV_TRY(take_descriptor(table, snap.lock));
  // The lock is passed on, not released, so locking again through this descriptor has to succeed.
  // kHeld means that another open of the file has the lock, and this descriptor would not carry
  // it.
  auto locked = try_lock_exclusive(taken.lock.get());
  if (!locked) return Error("cannot check keeper.lock: " + locked.message());
  if (*locked == LockOutcome::kHeld) return Error("the passed keeper.lock is not the one held");
  taken.sock = NV_TRY(take_descriptor(table, snap.sock));

  UniqueFd listener = NV_TRY(take_descriptor(table, snap.door.listener));
  std::vector<RelayPair> relays;
  // The relays are gathered first because reopen_front_door takes them all at once. On a failure
  // `relays` holds only the finished pairs; the one being built is still in `pair`.
  for (const auto& relay : snap.door.relays) {
    RelayPair pair;
    auto client = take_descriptor(table, relay.client);
    if (!client) {
      close_relay_descriptors(relays);
      return client.error();
    }
    pair.client = std::move(*client);
    if (relay.host) {
      auto host = take_descriptor(table, *relay.host);
      if (!host) {
        close_relay_descriptors(relays);
        return host.error();
      }
      pair.host = std::move(*host);
    }
    // Each index is tied to the buffer it fills, so one loop serves both directions; without an
    // index the buffer stays as it was made.
    for (auto [index, bytes] : {std::pair{relay.to_client, &pair.held.to_client},
                                std::pair{relay.to_host, &pair.held.to_host}}) {
      if (!index) continue;
      auto blob = take_blob(table, *index);
      if (!blob) {
        close_relay_descriptors(relays);
        return blob.error();
      }
      *bytes = std::move(*blob);
    }
    relays.push_back(std::move(pair));
  }
  auto door =
      reopen_front_door(std::move(listener), snap.door.target, std::move(relays), snap.door.token);
  if (!door) return Error("front door: " + door.message());
  taken.door = std::move(*door);

  if (snap.children)
    taken.children = NV_TRY(adopt_children_service(data_dir, table, *snap.children));

  if (snap.host) {
    TakenHost host;
    host.pid = snap.host->pid;
    host.stdin_fd = NV_TRY(take_descriptor(table, snap.host->stdin_fd));
    host.stdout_fd = NV_TRY(take_descriptor(table, snap.host->stdout_fd));
    host.buffered = NV_TRY(take_blob(table, snap.host->buffered));
    host.info = snap.host->info;
    taken.host = std::move(host);
  }
  for (size_t index : snap.windows) taken.windows.push_back(NV_TRY(take_descriptor(table, index)));
  for (size_t index : snap.control) taken.control.push_back(NV_TRY(take_descriptor(table, index)));
  // Moved last, because the steps above still read their indexes from it.
  taken.snap = std::move(snap);
  return taken;
}

// Reads exits written as [pid, code, signal] and skips entries without a usable pid instead of
// failing. Example: [[812, 0], ["x"], [813, null, 9]] gives pid 812 with code 0 and pid 813 with
// signal 9.
std::vector<ReapedChild> parse_reaped_list(const nlohmann::json& message) {
  std::vector<ReapedChild> list;
  if (!message.is_object()) return list;
  auto it = message.find("reaped");
  if (it == message.end() || !it->is_array()) return list;
  for (const auto& entry : *it) {
    if (!entry.is_array() || entry.empty()) continue;
    auto pid = low_i32(entry[0]);
    if (!pid) continue;
    ReapedChild child;
    child.pid = *pid;
    if (entry.size() > 1) child.status.code = low_i32(entry[1]);
    if (entry.size() > 2) child.status.signal = low_i32(entry[2]);
    list.push_back(child);
  }
  return list;
}

// Returns 7 whenever this keeper does not take over; success has no return value, since the
// rebuild is [[noreturn]]. Owns `channel_fd` from its first statement on.
int run_take_over(const KeeperArgs& args, int channel_fd, const KeeperTiming& timing,
                  BuildSwitchRequests build_requests) {
  UniqueFd channel(channel_fd);
  (void)::fcntl(channel.get(), F_SETFD, FD_CLOEXEC);
  if (auto peer = check_peer_same_user(channel.get()); !peer) {
    log_line(kTagHandoff, "refusing a handoff channel from another user (" + peer.message() + ")");
    return 7;
  }
  std::string data_dir = args.data_dir ? *args.data_dir : default_data_folder();
  BuildSource own_build = build_source_from_args(args);
  // "commit_ack" announces that this keeper answers the commit with "committed", as it does below.
  nlohmann::json hello = {{"build", build_source_to_value(own_build)},
                          {"commit_ack", true},
                          {"op", "hello"},
                          {"pid", static_cast<uint32_t>(::getpid())},
                          {"protocol", kHandoffFormat},
                          {"version", std::string(kKeeperVersion)}};
  if (!send_frame(channel.get(), hello, {}, {})) return 7;

  HandoverTimeline timeline;
  auto state = recv_frame(channel.get(), timing.handover.state);
  timeline.mark("state received");
  if (!state) {
    log_line(kTagHandoff,
             "no state from the previous keeper (" + state.message() + "); not taking over");
    return 7;
  }
  if (frame_op(*state) != "state") {
    log_line(kTagHandoff,
             "the previous keeper sent " + debug_quote(frame_op(*state)) + "; not taking over");
    return 7;
  }
  // A lambda, so that NV_TRY and the early returns end in one Result and all failures to take the
  // state share the single fail message below.
  auto taken = [&]() -> Result<TakenState> {
    if (!state->h.contains("snap")) return Error("no snapshot in the state message");
    auto snap = keeper_snap_from_value(state->h["snap"]);
    if (!snap) return Error("snapshot: " + snap.message());
    // Lower formats are let through: with kHandoffFormat at 1, a 0 or 1 passes and a 2 is refused.
    // The test comes before take_state touches any descriptor.
    if (snap->protocol > kHandoffFormat) {
      return Error("handoff format " + std::to_string(snap->protocol) +
                   " is newer than this keeper reads (" + std::to_string(kHandoffFormat) + ")");
    }
    HandoffTable table;
    table.descriptors = std::move(state->fds);
    for (auto& blob : state->blobs) table.blobs.emplace_back(std::move(blob));
    auto took = NV_TRY(take_state(data_dir, std::move(*snap), table));
    timeline.mark("state taken");
    return took;
  }();
  if (!taken) {
    log_line(kTagHandoff, "cannot take over: " + taken.message());
    (void)send_frame(channel.get(), {{"error", taken.message()}, {"op", "fail"}}, {}, {});
    return 7;
  }
  // Every way out before the rebuild leaves the connections to the old keeper: the parked door
  // threads end without touching them.
  struct DoorStop {
    // Points into `taken`, which must therefore stay in place while this is set. Declared after
    // `taken` and `channel`, the guard is destroyed before them, so the door threads are stopped
    // while the door still exists and the channel is still open.
    const FrontDoor* door;
    std::chrono::milliseconds limit;
    ~DoorStop() {
      if (door) (void)stop_front_door(*door, limit);
    }
  } door_stop{&taken->door->door, timing.threads_join};
  // The wait comes before ready, so the old keeper has no answer yet and nothing is committed
  // while it lasts.
  if (auto hold = hold_ms()) {
    log_line(kTagHandoff,
             "holding " + std::to_string(*hold) + "ms before ready (QV_KEEPER_HANDOFF_HOLD_MS)");
    std::this_thread::sleep_for(std::chrono::milliseconds(*hold));
  }
  timeline.mark("ready sent");
  if (!send_frame(channel.get(), {{"op", "ready"}}, {}, {})) {
    log_line(kTagHandoff, "the previous keeper is gone before ready; not taking over");
    return 7;
  }
  // The door's threads start while the old keeper collects the exits for its commit, parked, so
  // that the commit has only to let them go.
  if (auto started = start_paused_door(*taken->door); !started) {
    log_line(kTagHandoff, "could not start the front door: " + started.message());
  }
  timeline.mark("door threads parked");
  std::vector<ReapedChild> reaped;
  // Three outcomes follow: a commit leads to the rebuild, an abort or another word ends this
  // keeper, and no answer at all leaves the decision to the parent check.
  auto answer = recv_frame(channel.get(), timing.handover.commit);
  timeline.mark("commit received");
  if (answer) {
    std::string op = frame_op(*answer);
    if (op == "abort") {
      log_line(kTagHandoff, "the previous keeper rolled back; exiting");
      return 7;
    }
    if (op != "commit") {
      log_line(kTagHandoff,
               "the previous keeper sent " + debug_quote(op) + " instead of commit; exiting");
      return 7;
    }
    // Filled only on a commit; when the old keeper vanished without one, the rebuild gets an empty
    // list.
    reaped = parse_reaped_list(answer->h);
    // The old keeper gives the data folder up only on this word, and serves on if this keeper
    // dies before saying it. An old keeper that no longer listens has committed all the same.
    (void)send_frame(channel.get(), {{"op", "committed"}}, {}, {});
    timeline.mark("committed sent");
  } else {
    // The old keeper started this one, so it is the parent for as long as it lives: a pid probe
    // could be fooled by a reused pid or a zombie, the parent link cannot.
    uint32_t from_pid = taken->snap.from_pid;
    // A process whose parent dies is given another parent. With from_pid 400, getppid() still
    // giving 400 means that the old keeper lives and keeps the folder; any other value means that
    // it is gone.
    if (static_cast<uint32_t>(::getppid()) == from_pid) {
      log_line(kTagHandoff, "no commit (" + answer.message() +
                                ") and the previous keeper is still running; exiting");
      return 7;
    }
    log_line(kTagHandoff, "no commit (" + answer.message() + "), and the previous keeper (pid " +
                              std::to_string(from_pid) + ") is gone: taking over");
  }
  // Closed by hand, because the call below never returns and the destructor would not run.
  channel.reset();
  // Disarmed before `taken` is moved from: the door now belongs to the rebuild, which resumes its
  // threads, and the guard must no longer stop them.
  door_stop.door = nullptr;
  adopt_taken_over_state(data_dir, own_build, std::move(*taken), std::move(reaped), timing,
                         std::move(timeline), std::move(build_requests));
}

}  // namespace nv
