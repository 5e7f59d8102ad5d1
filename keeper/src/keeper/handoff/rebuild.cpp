/*
 * Turns the state received from an old keeper into a running one. adopt_taken_over_state lets the
 * front door go first, then starts the children service, builds the KeeperState from the snapshot,
 * attaches the windows and adopts the host, and ends by serving keeper.sock on the calling thread.
 * Descriptors move out of TakenState as each part takes them over. A children service or host that
 * cannot be adopted is logged and the take-over goes on. record_highest_started keeps the file
 * with the highest version started.
 */
#include "keeper/handoff/rebuild.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/io.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "base/version.h"
#include "host_proc/supervisor.h"
#include "keeper/args.h"
#include "keeper/front_door.h"
#include "keeper/host_copies.h"
#include "keeper/server/control.h"
#include "keeper/server/host_callbacks.h"
#include "keeper/server/instance.h"
#include "keeper/server/state.h"
#include "keeper/server/state_files.h"
#include "keeper/server/windows.h"
#include "keeper/source.h"
#include "keeper/swap.h"

namespace nv {
namespace {

using Clock = std::chrono::steady_clock;

// now - ms, or now when that would fall before the clock's origin.
SteadyTime before_now(SteadyTime now, uint64_t ms) {
  auto back = std::chrono::milliseconds(ms);
  // With a clock reading of 5 s and an age of 8000 ms the result would lie before the origin, so
  // now is returned and the age counts from zero.
  if (back > now.time_since_epoch()) return now;
  return now - back;
}

// Three cases: a host that came along is adopted, a missing one is started, and a missing one
// whose last status was failed stays down, so that a hand-over does not by itself retry a failed
// host.
void adopt_host(const std::shared_ptr<KeeperState>& state, std::optional<TakenHost> host,
                bool failed) {
  if (!host) {
    if (!failed) {
      start_host_once(state->host, new_keeper_events(state), new_keeper_launcher(state));
    }
    return;
  }
  // The claim comes before any field is changed, so a host already being supervised keeps its
  // process and reader.
  if (!claim_host_start(*state->host, ClearFailure::kYes)) {
    log_line(kTagHandoff, "could not adopt the host (pid " + std::to_string(host->pid) +
                              "): the supervisor is already running a host");
    return;
  }
  auto reader = new_host_reader(std::move(host->stdout_fd), std::move(host->buffered));
  {
    // The process, reader and listening info are put in place under one lock, which is released
    // before the supervisor thread starts.
    auto fields = state->host->fields.lock();
    if (!fields) return;
    HostFields& f = **fields;
    f.last_lines.clear();
    f.process = adopt_host_process(static_cast<pid_t>(host->pid), std::move(host->stdin_fd));
    f.reader = reader;
    f.listen = host->info;
  }
  // The host is already listening, so supervision begins at ready with the known port and token
  // instead of waiting for a start.
  AdoptedHost adopted{reader_line_source(reader),
                      HostStatus::ready(host->info.port, host->info.token)};
  spawn_supervisor_thread(state->host, new_keeper_events(state), new_keeper_launcher(state),
                          std::move(adopted));
}

// A new temporary file beside the path, synced and renamed over it; removed again on failure.
// Private like the keeper's other state files: the recorded version guards against downgrades.
Result<void> write_version_file(const std::string& path, const std::string& version) {
  // The pid keeps two processes from sharing a temporary file, and O_EXCL makes the open fail if
  // the name exists already.
  std::string temp = path + ".tmp-" + std::to_string(::getpid());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return last_os_error();
  // The steps run in a lambda so that a failure in any of them reaches the single unlink below.
  auto result = [&]() -> Result<void> {
    NV_TRY(write_all_fd(fd.get(), version + "\n"));
    // Synced before the rename, so that after a crash the final name does not point at contents
    // that never reached the disk.
    if (::fsync(fd.get()) != 0) return last_os_error();
    if (::rename(temp.c_str(), path.c_str()) != 0) return last_os_error();
    return {};
  }();
  if (!result) ::unlink(temp.c_str());
  return result;
}

}  // namespace

Result<void> record_highest_started(const std::string& data_dir, const std::string& version) {
  auto mine = parse_version(version);
  if (!mine) return mine.error().to_error();
  std::string path = highest_started_path(data_dir);
  auto recorded = read_version_file(path);
  if (!recorded) return recorded.error().to_error();
  if (*recorded) {
    auto theirs = parse_version(**recorded);
    if (!theirs) return theirs.error().to_error();
    if (compare_versions(*theirs, *mine) >= 0) return {};
  }
  if (auto written = write_version_file(path, version); !written) {
    return Error("write " + path + ": " + written.message(), written.error().os_code());
  }
  return {};
}

void adopt_taken_over_state(const std::string& data_dir, const BuildSource& own_build,
                            TakenState taken, std::vector<ReapedChild> reaped,
                            const KeeperTiming& timing, HandoverTimeline timeline,
                            BuildSwitchRequests build_requests) {
  // Refers into taken, whose other members are moved out below; snap itself must stay in place
  // until the end.
  const KeeperSnap& snap = taken.snap;
  // The door's threads wait parked since before "ready": letting them go is the first thing, so
  // the clients' pause ends here.
  ReopenedDoor& reopened = *taken.door;
  auto door = std::make_shared<FrontDoor>(reopened.door);
  resume_front_door(*door->state);
  timeline.mark("door resumed");

  // Stays null when no children came along or their service could not start; the keeper then runs
  // without one.
  std::shared_ptr<ChildrenService> children;
  if (taken.children) {
    auto started = start_adopted_children(std::move(*taken.children), reaped);
    if (started) {
      children = std::move(*started);
    } else {
      log_line(kTagHandoff, "could not start the child service (" + started.message() + ")");
    }
  }
  timeline.mark("children started");

  // One reading serves all the ages below. The snapshot carries elapsed milliseconds, which are
  // turned back into points on this process's clock.
  auto now = Clock::now();
  KeeperStateParts parts;
  parts.data_dir = data_dir;
  parts.own_build = own_build;
  parts.started = before_now(now, snap.since_start_ms);
  parts.door = door;
  parts.children = children;
  // Ownership of the lock and the listening socket passes to the state as plain numbers, so taken
  // no longer closes them.
  parts.lock_fd = taken.lock.release();
  parts.listener_fd = taken.sock.release();
  parts.timing = timing;
  parts.build_requests = std::move(build_requests);
  auto state = make_keeper_state(std::move(parts));
  {
    auto shared = state->shared.lock();
    KeeperShared& s = **shared;
    s.desired = snap.desired;
    s.source = snap.source;
    s.status = snap.status;
    s.swap = snap.swap;
    s.background = snap.background;
    s.busy = snap.busy;
    s.keeps_agents = snap.keeps_agents;
    s.ever_attached = snap.ever_attached;
    s.since_detach = before_now(now, snap.since_detach_ms);
    s.since_busy = before_now(now, snap.since_busy_ms);
    // Takes the build-switch slot before keeper.sock is served, so no client request can get in
    // ahead of the pending switch.
    s.switching = snap.then_switch.has_value();
  }
  write_pid_to_lock(state->lock_fd);

  hold_carried_windows(state, std::move(taken.windows));
  timeline.mark("windows resumed");
  adopt_host(state, std::move(taken.host), snap.status.state == HostState::kFailed);
  timeline.mark("host adopted");

  keeper_log("keeper " + std::string(kKeeperVersion) + " took over from keeper pid " +
             std::to_string(snap.from_pid) + " (" + snap.from_version + ") (pid " +
             std::to_string(state->info.pid) + ", front door " + front_door_address(*state) + ")");
  log_build_source(state->carried);
  // Only a signed build raises the record, and failing to write it does not stop the take-over.
  if (state->carried && state->carried->signed_) {
    if (auto recorded = record_highest_started(data_dir, state->carried->version); !recorded) {
      keeper_log("could not record " + state->carried->version +
                 " as started: " + recorded.message());
    }
  }

  if (snap.then_switch) {
    // The switch the old keeper was asked for goes on here, holding the slot taken above.
    auto started = state->threads.start([state, build = *snap.then_switch](std::stop_token) {
      start_switch(state, build, std::nullopt, -1);
    });
    if (!started) log_line(kTagHandoff, "cannot go on with the switch: " + started.message());
  } else if (auto shared = state->shared.lock()) {
    KeeperShared& s = **shared;
    // The snapshot was taken while the old keeper was still handing over. With no switch to
    // follow, this is where that phase ends, before the status goes out to the windows.
    if (s.swap && s.swap->phase == SwapPhase::kHandingOver) s.swap->phase = SwapPhase::kDone;
    broadcast_status(*state, s);
  }
  // keeper.json is synced to disk, which under load takes long; keeper.sock does not wait for it.
  // Each rewrite reads the state when its turn at the file comes, so the last written is the
  // latest.
  if (!state->threads.start([state](std::stop_token) { write_keeper_json(*state); })) {
    write_keeper_json(*state);
  }
  // Connections that had sent nothing are served as if just accepted.
  for (auto& conn : taken.control) spawn_connection_thread(state, std::move(conn));
  timeline.mark("keeper.sock serving");
  log_line(kTagHandoff, timeline.text("take-over"));
  serve_control_socket(state);
}

}  // namespace nv
