#include "keeper/handoff/freeze.h"

#include <unistd.h>

#include <thread>

#include "base/log.h"
#include "host_proc/reader.h"
#include "host_proc/supervisor.h"
#include "keeper/children/service.h"
#include "keeper/front_door.h"
#include "keeper/handoff/snapshot.h"
#include "keeper/host_copies.h"
#include "keeper/server/control.h"
#include "keeper/server/state.h"
#include "keeper/server/windows.h"

namespace nv {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t ms_since(SteadyTime then, SteadyTime now) {
  if (then >= now) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

// The control socket's freeze: keeper.sock stops accepting and every request in hand is answered.
Result<void> wait_for_requests(KeeperState& state, std::chrono::milliseconds limit) {
  wake_accept_loop(state);
  std::unique_lock held(state.requests_lock);
  bool done = state.requests_changed.wait_for(
      held, limit, [&] { return state.acknowledge.load() && state.in_flight.load() == 0; });
  if (!done) return Error("a control request did not finish in time");
  return {};
}

struct HostPart {
  std::optional<HostHandover> handover;
  std::shared_ptr<HostReader> reader;
};

// The host's freeze: pauses its output reader and duplicates its pipes; no host is no part.
Result<HostPart> freeze_host(HostHandle& host, std::chrono::milliseconds limit) {
  std::shared_ptr<HostReader> reader;
  {
    auto fields = host.fields.lock();
    if (!fields) return Error("supervisor lock poisoned");
    HostFields& f = **fields;
    if (f.stopping || f.restart_now || f.retiring) {
      return Error("the host is being stopped or swapped");
    }
    if (!f.running) return HostPart{};
    if (!f.process || !f.reader || !f.listen) return Error("the host is starting or restarting");
    reader = f.reader;
  }
  auto output = pause_host_reader(*reader, limit);
  if (!output) return output.error();
  auto handover = take_host_stdin(host, std::move(*output));
  if (!handover) {
    resume_host_reader(*reader);
    return handover.error();
  }
  return HostPart{std::move(*handover), reader};
}

// The children service's freeze, asked for at once and answered while the other steps run: its
// loop stops and hands its children over. Until the answer is taken, a failure of the freeze
// queues a Thaw after the Freeze, so the service never stays frozen for a hand-over that gave up.
class ChildrenFreeze {
 public:
  ChildrenFreeze(std::shared_ptr<ChildrenService> children, std::chrono::milliseconds limit)
      : children_(std::move(children)), deadline_(Clock::now() + limit) {
    if (!children_) return;
    auto [tx, rx] = make_reply_channel<Result<FrozenChildren>>();
    if (send_children_command(children_, ChildrenCommand::Freeze{std::move(tx)})) {
      reply_.emplace(std::move(rx));
    }
  }
  ChildrenFreeze(const ChildrenFreeze&) = delete;
  ChildrenFreeze& operator=(const ChildrenFreeze&) = delete;
  ~ChildrenFreeze() {
    if (reply_ && !taken_) (void)send_children_command(children_, ChildrenCommand::Thaw{});
  }

  // The service's part, or nothing without a service. Once this has answered, the stage is the
  // caller's to mark and undo.
  Result<std::optional<FrozenChildren>> wait() {
    if (!reply_) return std::optional<FrozenChildren>();
    // A reply that comes after the deadline reaches nobody: the service then serves on by itself.
    auto answer = reply_->wait_until(deadline_);
    if (!answer) return Error("the child service did not freeze in time");
    taken_ = true;
    if (!answer->ok()) return answer->error();
    return std::optional<FrozenChildren>(std::move(*answer).value());
  }

 private:
  std::shared_ptr<ChildrenService> children_;
  Clock::time_point deadline_;
  std::optional<ReplyReceiver<Result<FrozenChildren>>> reply_;
  bool taken_ = false;
};

}  // namespace

// The copies' freeze: no host copy is being written, and none will be. An adopted copy written
// outside the lock counts as the lock still held.
Result<void> freeze_copies(CopyRegistry& copies, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto held = copies.state.try_lock_ignoring_poison()) {
      // A copy being written outside the lock says when it is done.
      if (!held->wait_until(copies.written, deadline,
                            [](CopyRegistryState& s) { return s.being_written.empty(); })) {
        return Error("a host copy was still being written");
      }
      (*held)->frozen = true;
      return {};
    }
    if (Clock::now() >= deadline) return Error("a host copy was still being written");
    // The lock is held across writing a host copy or a cleaning run, and a blocking lock would
    // know no deadline: it is tried again in short steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

namespace {

Result<size_t> push_dup(std::vector<UniqueFd>& fds, int fd) {
  auto index = push_dup_descriptor(fds, fd);
  if (!index) return index.error();
  return *index;
}

}  // namespace

void handoff_log(std::string_view text) {
  log_line(kTagHandoff, text);
}

Result<HostHandover> take_host_stdin(HostHandle& host, std::string output) {
  auto fields = host.fields.lock();
  if (!fields) return Error("supervisor lock poisoned");
  HostFields& f = **fields;
  if (!f.process) return Error("the host is gone");
  if (!f.process->stdin_fd.valid()) return Error("the host's stdin is closed");
  if (!f.reader) return Error("the host is gone");
  auto in = f.process->stdin_fd.duplicate(3);
  if (!in) return in.error();
  auto out = f.reader->fd.duplicate(3);
  if (!out) return out.error();
  HostHandover handover;
  handover.output = std::move(output);
  if (f.listen) handover.listen = std::make_pair(f.listen->port, f.listen->token);
  handover.stdin_fd = std::move(*in);
  handover.stdout_fd = std::move(*out);
  handover.pid = static_cast<uint32_t>(f.process->pid);
  return handover;
}

Result<FrozenState> freeze_for_handoff(KeeperState& state, HandoffStages& stages,
                                       const std::optional<BuildSource>& then_switch,
                                       const HandoverTiming& timing, HandoverTimeline* timeline) {
  auto mark = [timeline](std::string_view name) {
    if (timeline) timeline->mark(name);
  };
  mark("freeze start");
  state.handing_over.store(true);
  stages.handing_over = true;

  if (auto done = wait_for_requests(state, timing.requests); !done) return done.error();
  // Nothing is accepted any more: the connections that have not sent a byte go over as they are.
  std::vector<int> waiting = park_waiting_connections(state, timing.requests);
  stages.waiting_parked = true;
  mark("requests done");

  // The door and the children service are asked at once and stop side by side, so the pause
  // that clients see holds one wake-up of each, not the sum of every step's.
  if (!state.door) return Error("front door lock poisoned");
  ask_door_pause(*state.door->state);
  ChildrenFreeze children_freeze(state.children, timing.children);
  mark("door and children asked");
  std::vector<UniqueFd> door_fds;
  auto door = freeze_front_door(*state.door, door_fds, timing.door);
  if (!door) return door.error();
  stages.door_paused = true;
  if (timeline) timeline->mark_at("door: last acknowledgement", door->acknowledged);
  mark("door paused");

  auto host = freeze_host(*state.host, timing.host_reader);
  if (!host) return host.error();
  stages.host_reader_paused = true;
  mark("host reader paused");

  auto children = children_freeze.wait();
  if (!children) return children.error();
  stages.children_frozen = true;
  mark("children frozen");

  if (auto frozen = freeze_copies(*state.copies, timing.copies); !frozen) return frozen.error();
  stages.copies_frozen = true;
  mark("copies frozen");

  FrozenState out;
  KeeperSnap snap;
  snap.protocol = kHandoffFormat;
  snap.from_pid = static_cast<uint32_t>(::getpid());
  snap.from_version = state.info.version;
  snap.lock = NV_TRY(push_dup(out.fds, state.lock_fd));
  snap.sock = NV_TRY(push_dup(out.fds, state.listener_fd));
  // The door's duplicates move into the table as they are, shifted past lock and sock.
  size_t door_base = out.fds.size();
  for (auto& fd : door_fds) out.fds.push_back(std::move(fd));
  snap.door.listener = door_base + door->listener;
  snap.door.token = state.door->token;
  snap.door.target = door->target;
  for (size_t i = 0; i < door->relays.size(); ++i) {
    const auto& [client, host_side] = door->relays[i];
    RelaySnap relay;
    relay.client = door_base + client;
    if (host_side) relay.host = door_base + *host_side;
    HeldBytes& held = door->held[i];
    if (!held.to_client.empty()) {
      relay.to_client = out.blobs.size();
      out.blobs.push_back(std::move(held.to_client));
    }
    if (!held.to_host.empty()) {
      relay.to_host = out.blobs.size();
      out.blobs.push_back(std::move(held.to_host));
    }
    snap.door.relays.push_back(relay);
  }
  if (host->handover) {
    HostHandover& h = *host->handover;
    if (!h.listen) return Error("the host has not said where it listens");
    HostSnap hs;
    hs.pid = h.pid;
    hs.stdin_fd = out.fds.size();
    out.fds.push_back(std::move(h.stdin_fd));
    hs.stdout_fd = out.fds.size();
    out.fds.push_back(std::move(h.stdout_fd));
    hs.buffered = out.blobs.size();
    out.blobs.push_back(std::move(h.output));
    hs.info.port = h.listen->first;
    hs.info.token = h.listen->second;
    snap.host = hs;
  }
  if (*children) {
    FrozenChildren& c = **children;
    ChildrenSnap cs;
    cs.state = std::move(c.state);
    cs.fd_base = out.fds.size();
    cs.blob_base = out.blobs.size();
    for (auto& fd : c.descriptors) out.fds.push_back(std::move(fd));
    for (auto& blob : c.blobs) out.blobs.push_back(std::move(blob));
    snap.children = std::move(cs);
  }
  snap.then_switch = then_switch;
  {
    auto shared = state.shared.lock();
    if (!shared) return Error(std::string(kStatePoisoned));
    KeeperShared& s = **shared;
    for (const auto& window : s.windows) {
      snap.windows.push_back(NV_TRY(push_dup(out.fds, window.outbox->fd())));
    }
    for (int fd : waiting) snap.control.push_back(NV_TRY(push_dup(out.fds, fd)));
    auto now = Clock::now();
    snap.status = s.status;
    snap.source = s.source;
    snap.desired = s.desired;
    snap.background = s.background;
    snap.ever_attached = s.ever_attached;
    snap.busy = s.busy;
    snap.keeps_agents = s.keeps_agents;
    snap.since_start_ms = ms_since(state.started, now);
    snap.since_detach_ms = ms_since(s.since_detach, now);
    snap.since_busy_ms = ms_since(s.since_busy, now);
    snap.swap = s.swap;
  }
  try {
    out.snap = snapshot_to_value(snap);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  mark("snapshot built");
  handoff_log("frozen: " + std::to_string(out.fds.size()) + " descriptors, " +
              std::to_string(out.blobs.size()) + " buffers");
  return out;
}

void undo_handoff_stages(KeeperState& state, const HandoffStages& stages) {
  if (stages.copies_frozen && state.copies) {
    auto held = state.copies->state.lock_ignoring_poison();
    held->frozen = false;
  }
  if (stages.children_frozen && state.children) {
    (void)send_children_command(state.children, ChildrenCommand::Thaw{});
  }
  if (stages.host_reader_paused && state.host) {
    std::shared_ptr<HostReader> reader;
    if (auto fields = state.host->fields.lock()) reader = (*fields)->reader;
    if (reader) resume_host_reader(*reader);
  }
  if (stages.door_paused && state.door) resume_front_door(*state.door->state);
  if (stages.waiting_parked) unpark_waiting_connections(state, false);
  if (stages.handing_over) {
    state.handing_over.store(false);
    wake_accept_loop(state);
    if (auto shared = state.shared.lock()) broadcast_status(state, **shared);
  }
}

}  // namespace nv
