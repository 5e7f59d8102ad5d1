/*
 * Passes a running keeper's work to a newly started keeper process and, if that fails, takes it
 * back. hand_over drives one attempt on its own thread: spawn, hello, freeze, state, ready,
 * commit, and a wait until the commit is taken. Up to that last step a failure returns a reason,
 * and once the process exists it goes through roll_back_handoff, which ends the new process before
 * anything here is unfrozen. NewKeeperProcess carries the pid, its descriptor and the exit status
 * through these steps, and HandoffStages records how much a rollback must undo. After the commit
 * is taken, end_handed_over_keeper ends this process.
 */
#include "keeper/handoff/old_side.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/json_write.h"
#include "base/process.h"
#include "base/spawn.h"
#include "host_proc/supervisor.h"
#include "keeper/front_door.h"
#include "keeper/handoff/freeze.h"
#include "keeper/handoff/snapshot.h"
#include "keeper/handoff/successor.h"
#include "keeper/handoff/timeline.h"
#include "keeper/server/control.h"
#include "keeper/server/instance.h"
#include "keeper/server/state.h"
#include "keeper/server/state_files.h"
#include "keeper/server/stop_idle.h"
#include "keeper/server/windows.h"
#include "keeper/source.h"
#include "keeper/swap.h"

namespace nv {
namespace {

using Clock = std::chrono::steady_clock;

// The text starts with a space so that exit_text can append it directly: signal 9 reads "killed by
// signal 9 (SIGKILL)". A signal not listed adds nothing and shows by number alone.
std::string signal_name(int sig) {
  switch (sig) {
    case SIGABRT:
      return " (SIGABRT)";
    case SIGBUS:
      return " (SIGBUS)";
    case SIGKILL:
      return " (SIGKILL)";
    case SIGSEGV:
      return " (SIGSEGV)";
    case SIGTERM:
      return " (SIGTERM)";
    default:
      return "";
  }
}

// A signal is looked at before the exit code, and a status with neither still gives readable text,
// because the result is placed in parentheses inside larger messages.
std::string exit_text(const WaitStatus& status) {
  if (status.signal)
    return "killed by signal " + std::to_string(*status.signal) + signal_name(*status.signal);
  if (!status.code) return "no exit status";
  if (*status.code == 7) return "exit code 7: it gave the handoff up";
  if (*status.code == 101) return "exit code 101: it panicked";
  return "exit code " + std::to_string(*status.code);
}

// These kinds mean that the other end is gone, unlike a timeout or a bad frame. Callers use the
// difference to decide whether an exit status is worth waiting for.
bool channel_closed(IoKind kind) {
  return kind == IoKind::kConnectionReset || kind == IoKind::kConnectionAborted ||
         kind == IoKind::kBrokenPipe || kind == IoKind::kUnexpectedEof;
}

// Asks without blocking and stores the status in the process record. Once reaped is set the pid
// may belong to another process, so it must not be waited on or signalled again; the early return
// keeps that rule. Zero and negative pids are left out because the system's wait and kill calls
// read them as groups of processes.
void reap_now_if_ended(NewKeeperProcess& process) {
  if (process.reaped || process.pid <= 0) return;
  if (auto status = try_reap(process.pid)) process.reaped = status;
}

// Waits on the new keeper's process descriptor, up to `wait`, for it to end.
void wait_for_exit(NewKeeperProcess& process, std::chrono::milliseconds wait) {
  if (process.reaped || process.pid <= 0) return;
  process.reaped = reap_within(process.pidfd.get(), process.pid, wait);
}

// True also when the descriptor reports a hang-up or an error, since poll counts those too. For a
// process descriptor, readable means that the process has ended. A poll interrupted by a signal is
// started again.
bool readable_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// After the commit: the new keeper owns the data folder only once it has read the commit and
// lives. A keeper that says "commit_ack" in its hello answers "committed"; an older one just
// closes the channel. Either is watched together with the process, up to `timing.taken`. Nothing
// when the commit was taken, else why this keeper must serve on.
std::optional<std::string> wait_commit_taken(NewKeeperProcess& process, int channel, bool acks,
                                             const HandoverTiming& timing) {
  auto gone = [&] {
    return "the new keeper exited before it took the commit (" + exit_text(*process.reaped) + ")";
  };
  // Fixed once, so that wake-ups and repeated polls cannot stretch the total wait.
  auto deadline = Clock::now() + timing.taken;
  for (;;) {
    reap_now_if_ended(process);
    if (process.reaped) return gone();
    auto now = Clock::now();
    if (now >= deadline) return std::string("the new keeper did not take the commit in time");
    // Rounded up because poll takes whole milliseconds: with 0.4 ms left, rounding down would give
    // 0 and the loop would spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd fds[2] = {{channel, POLLIN, 0}, {process.pidfd.get(), POLLIN, 0}};
    nfds_t count = process.pidfd.valid() ? 2 : 1;
    // Without a process descriptor its end is asked for in short steps.
    if (!process.pidfd.valid()) left = std::min(left, std::chrono::milliseconds(20));
    int n = ::poll(fds, count, static_cast<int>(left.count()));
    // An end of the process outranks an answer on the channel: when both arrive together, the loop
    // goes back to the reap at its top instead of reading. A timeout or an interrupted poll also
    // goes round, and the deadline check there ends the wait.
    if (n <= 0 || (count == 2 && fds[1].revents != 0) || fds[0].revents == 0) continue;
    // The deadline may have passed since poll returned. One clock tick as the lower bound rounds
    // up to 1 ms, so the receive does not get a zero or negative limit.
    auto answer = recv_frame(channel, std::chrono::ceil<std::chrono::milliseconds>(
                                          std::max(deadline - Clock::now(), Clock::duration(1))));
    if (answer) {
      std::string op = frame_op(*answer);
      if (op != "committed") {
        return "the new keeper said " + debug_quote(op) + " instead of committed";
      }
      // Said and then killed at once: this keeper is still the one that can serve.
      reap_now_if_ended(process);
      if (process.reaped) return gone();
      return std::nullopt;
    }
    // A failure other than a closed channel says nothing about an exit, so the receive error
    // itself is the reason.
    if (!channel_closed(answer.error().kind)) {
      return "the new keeper did not take the commit: " + answer.error().text;
    }
    if (!acks) {
      // A closed channel is how an older keeper says it took the commit; one that died instead
      // ends in the same instant.
      if (process.pidfd.valid()) (void)readable_within(process.pidfd.get(), timing.close_grace);
      // With a process descriptor the grace period has already been spent in the poll above, so
      // this only collects the status. Without one, the grace period is spent here.
      wait_for_exit(process,
                    process.pidfd.valid() ? std::chrono::milliseconds(0) : timing.close_grace);
      if (process.reaped) return gone();
      return std::nullopt;
    }
    // A keeper that promised an answer and closed the channel without it has failed, whether or
    // not it still lives. The wait only serves to put its exit status into the reason.
    wait_for_exit(process, timing.explain);
    if (process.reaped) return gone();
    return std::string("the new keeper closed the channel without taking the commit");
  }
}

// The new keeper is started with its end of the channel as descriptor 3, in a session of its own,
// with nothing else of this keeper's open.
Result<NewKeeperProcess> start_new_keeper(const KeeperState& state, const HandoffRequest& request,
                                          int child_end) {
  SpawnOptions options;
  options.program = request.exe;
  options.argv = {request.exe, "--keeper", "--take-over-fd", "3", "--data-dir", state.data_dir};
  // The optional build fields become arguments only when set, so the new keeper can tell an absent
  // value from an empty one.
  if (request.build.host_dir) {
    options.argv.push_back("--host-source");
    options.argv.push_back(*request.build.host_dir);
  }
  if (request.build.bundle_path) {
    options.argv.push_back("--bundle-path");
    options.argv.push_back(*request.build.bundle_path);
  }
  if (request.build.version) {
    options.argv.push_back("--app-version");
    options.argv.push_back(*request.build.version);
  }
  options.group = ProcessGroup::kNewSession;
  // Standard output and error are shared with the new keeper. Its channel end lands on 3, whatever
  // its number here, and must match the "3" given after --take-over-fd.
  options.fds = {{1, 1}, {2, 2}, {3, child_end}};
  auto spawned = spawn_process(options);
  if (!spawned) return spawned.error();
  NewKeeperProcess process;
  process.pid = spawned->pid;
  process.pidfd = std::move(spawned->pidfd);
  return process;
}

// Used for the first status and again for the failure. Both calls pass the same started_at, so the
// two views describe one attempt.
SwapView start_view(const BuildSource& target, const std::optional<BuildSource>& from,
                    uint64_t started_at) {
  SwapView view;
  view.phase = SwapPhase::kHandingOver;
  view.target = target;
  view.from = from;
  view.started_at = started_at;
  return view;
}

// The order matters: the new keeper is told to abort, killed and reaped first, and only then are
// the frozen parts set going again. Undoing the stages earlier could leave two processes working
// on the same door, host and children. The reason is returned unchanged so that callers can return
// this call directly.
std::string roll_back_handoff(KeeperState& state, NewKeeperProcess& process, int channel,
                              const HandoffStages& stages, std::string reason) {
  (void)send_frame(channel, {{"op", "abort"}}, {}, {});
  reap_now_if_ended(process);
  if (!process.reaped && process.pid > 0) {
    (void)signal_process(process.pidfd.get(), process.pid, SIGKILL);
    // Blocks without a limit, which is bounded in practice by SIGKILL: a process cannot catch or
    // ignore it.
    process.reaped = reap(process.pid);
  }
  // The flag is set just before the commit is sent, so finding it set means the new keeper may
  // have got that far. A failure at hello or ready finds it false and leaves the lock file and
  // keeper.json alone.
  if (state.handed_over.exchange(false)) {
    // A new keeper killed right after it took the commit may have named itself already.
    write_pid_to_lock(state.lock_fd);
    write_keeper_json(state);
  }
  undo_handoff_stages(state, stages);
  handoff_log("rolled back: " + reason);
  return reason;
}

// The commit's list: the children that ended since the freeze and the host when it ended too.
std::vector<ReapedChild> collect_reaped(KeeperState& state, std::chrono::milliseconds wait) {
  // The wait limit applies to the children service alone; the host is asked once, without waiting.
  std::vector<ReapedChild> reaped;
  if (state.children) reaped = collect_reaped_children(state.children, wait);
  if (!state.host) return reaped;
  if (auto fields = state.host->fields.lock()) {
    auto& process = (*fields)->process;
    // Only a parent can collect an exit status, so a host that this keeper did not start itself is
    // skipped, as is one already reaped.
    if (process && process->kind == HostProcess::Kind::kOwnChild && !process->reaped &&
        process->pid > 1) {
      if (auto status = try_reap(process->pid)) {
        // Also noted in the host's own record, so that after a rollback nobody waits again on a
        // pid that is gone.
        process->reaped = status;
        ReapedChild child;
        child.pid = process->pid;
        child.status.code = status->code;
        child.status.signal = status->signal;
        reaped.push_back(child);
      }
    }
  }
  return reaped;
}

}  // namespace

void end_handed_over_keeper(KeeperState& state) {
  // The door's threads end where they are parked; the connections stay with the new keeper.
  if (state.door && !stop_front_door(*state.door, state.timing.threads_join)) {
    keeper_log("a front door thread did not end in time; the process ends all the same");
  }
  // The host, its pipes, the windows and the waiting connections are the new keeper's: the
  // threads here end without reading, writing or shutting anything more of them.
  if (state.host) release_host(*state.host);
  join_keeper_threads(state);
  // Only with a hook set does this function return. Otherwise _exit ends the process without
  // running exit handlers or static destructors, which threads that missed their time limit might
  // still depend on.
  if (state.exit_process) {
    state.exit_process(0);
    return;
  }
  ::_exit(0);
}

// Each child becomes an array of pid, exit code and signal, with null for what does not apply: pid
// 41 ending with code 7 gives [41,7,null].
nlohmann::json reaped_list_json(const std::vector<ReapedChild>& reaped) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& child : reaped) {
    nlohmann::json code = child.status.code ? nlohmann::json(*child.status.code) : nullptr;
    nlohmann::json sig = child.status.signal ? nlohmann::json(*child.status.signal) : nullptr;
    list.push_back({child.pid, code, sig});
  }
  return list;
}

std::string explain_handoff_failure(NewKeeperProcess& process, const IoError& error,
                                    std::string_view step, std::string_view step_done,
                                    std::chrono::milliseconds wait) {
  // The channel can close a moment before the process can be reaped, so a closed channel is given
  // up to the wait limit to turn into an exit status. If none comes, the receive error is reported
  // instead.
  if (channel_closed(error.kind) && process.pid > 0) {
    wait_for_exit(process, wait);
    if (process.reaped) {
      return "the new keeper exited before " + std::string(step_done) + " (" +
             exit_text(*process.reaped) + "); its reason, if it gave one, is in the keeper log";
    }
  }
  return "the new keeper did not " + std::string(step) + ": " + error.text;
}

void hand_over(const std::shared_ptr<KeeperState>& state, const HandoffRequest& request,
               bool then_switch, const SwitchFallback& fallback) {
  const HandoverTiming& timing = state->timing.handover;
  std::optional<BuildSource> current;
  std::optional<BuildSource> then_switch_build;
  {
    auto shared = state->shared.lock();
    if (!shared) return;
    current = (*shared)->source;
    // Set only when the running build differs from the requested one. If they are equal there is
    // nothing left to switch, and a failed hand-over is then published below instead of going to
    // the fallback.
    if (then_switch && (!current || !same_build(*current, request.build))) {
      then_switch_build = request.build;
    }
  }
  uint64_t started_at = unix_seconds_now();
  if (auto shared = state->shared.lock()) {
    (*shared)->swap = start_view(request.build, current, started_at);
    broadcast_status(*state, **shared);
  }

  HandoverTimeline timeline;
  // Gives the reason this keeper must serve on. The empty result is reached only after a commit,
  // when the exit hook has returned. Returns before the process exists need no rollback.
  auto attempt = [&]() -> std::string {
    if (auto refused = refuse_keeper_executable(request.exe)) return *refused;
    {
      auto shared = state->shared.lock();
      if (!shared) return std::string(kStatePoisoned);
      if ((*shared)->stopping) return "the keeper is stopping";
    }
    auto pair = make_socket_pair();
    if (!pair) return "could not start the new keeper: " + pair.message();
    UniqueFd channel = std::move(pair->first);
    UniqueFd child_end = std::move(pair->second);
    timeline.mark("spawning new keeper");
    auto started = start_new_keeper(*state, request, child_end.get());
    // This process must not keep the child's end open: the channel would then not report closure
    // when the new keeper dies, and the waits below would run to their full limits.
    child_end.reset();
    if (!started) return "could not start the new keeper: " + started.message();
    NewKeeperProcess process = std::move(*started);
    timeline.mark("new keeper started");
    handoff_log("handing over to keeper pid " + std::to_string(process.pid) + " from " +
                request.exe);
    // Lives outside the freeze so that a freeze failing halfway still leaves its marks for the
    // rollback.
    HandoffStages stages;
    auto roll_back = [&](std::string reason) {
      return roll_back_handoff(*state, process, channel.get(), stages, std::move(reason));
    };

    auto hello = recv_frame(channel.get(), timing.hello);
    if (!hello) {
      return roll_back(
          explain_handoff_failure(process, hello.error(), "start", "it started", timing.explain));
    }
    if (frame_op(*hello) != "hello") {
      return roll_back("the new keeper said " + debug_quote(frame_op(*hello)) +
                       " instead of hello");
    }
    // A missing protocol, or one that is not an unsigned number, stays 0 and is refused below.
    uint64_t protocol = 0;
    if (hello->h.is_object() && hello->h.contains("protocol") &&
        hello->h["protocol"].is_number_unsigned()) {
      protocol = hello->h["protocol"].get<uint64_t>();
    }
    // Absent or not a boolean counts as false, which selects the older rule that a closed channel
    // means the commit was taken.
    const bool acks_commit = hello->h.is_object() && hello->h.contains("commit_ack") &&
                             hello->h["commit_ack"].is_boolean() &&
                             hello->h["commit_ack"].get<bool>();
    if (protocol < 1) {
      return roll_back("the new keeper reads handoff format " + std::to_string(protocol) +
                       ", this one writes " + std::to_string(kHandoffFormat));
    }
    timeline.mark("hello received");

    auto frozen = freeze_for_handoff(*state, stages, then_switch_build, timing, &timeline);
    if (!frozen) return roll_back(frozen.message());
    // Borrowed numbers only; frozen keeps ownership until the send is over. The order must stay as
    // it is because the snapshot refers to descriptors by index.
    std::vector<int> raw;
    raw.reserve(frozen->fds.size());
    for (const auto& fd : frozen->fds) raw.push_back(fd.get());
    auto sent = send_frame(channel.get(), {{"op", "state"}, {"snap", std::move(frozen->snap)}},
                           frozen->blobs, raw, timing.send);
    // This keeper's copies go now, sent or not; the originals stay open.
    frozen = Error("");
    if (!sent) return roll_back("could not pass the state on: " + sent.message());
    timeline.mark("state sent");

    auto ready = recv_frame(channel.get(), timing.ready);
    if (!ready) {
      return roll_back(explain_handoff_failure(process, ready.error(), "finish taking over",
                                               "it finished taking over", timing.explain));
    }
    std::string op = frame_op(*ready);
    if (op == "fail") {
      std::string why = "no reason given";
      if (ready->h.contains("error") && ready->h["error"].is_string()) {
        why = ready->h["error"].get<std::string>();
      }
      return roll_back("the new keeper could not take over: " + why);
    }
    if (op != "ready") {
      return roll_back("the new keeper said " + debug_quote(op) + " instead of ready");
    }

    timeline.mark("ready received");
    // Set before the commit leaves, so that a rollback from here on knows the new keeper may
    // already have written its pid.
    state->handed_over.store(true);
    // Collected before the commit because the new keeper is not the parent of these processes and
    // could not get their statuses itself.
    auto reaped = collect_reaped(*state, timing.reap);
    timeline.mark("reaped");
    auto committed =
        send_frame(channel.get(), {{"op", "commit"}, {"reaped", reaped_list_json(reaped)}}, {}, {});
    if (!committed) {
      // A new keeper that can no longer read the commit cannot take over: this one serves on
      // instead of leaving the windows, the host and the children to nobody.
      if (channel_closed(committed.error().kind)) wait_for_exit(process, timing.explain);
      if (process.reaped) {
        return roll_back("the new keeper exited before it took the commit (" +
                         exit_text(*process.reaped) + ")");
      }
      return roll_back("could not send the commit: " + committed.error().text);
    }
    timeline.mark("commit sent");
    // The last point where a rollback is possible; past it the new keeper owns everything.
    if (auto refused = wait_commit_taken(process, channel.get(), acks_commit, timing)) {
      return roll_back(*refused);
    }
    timeline.mark("commit taken");
    // The waiting keeper.sock connections are the new keeper's now; their threads here end.
    unpark_waiting_connections(*state, true);
    handoff_log(timeline.text("hand-over"));
    handoff_log("handed over to keeper pid " + std::to_string(process.pid) +
                " (committed); this keeper (pid " + std::to_string(::getpid()) + ") exits");
    end_handed_over_keeper(*state);
    return {};
  };

  std::string reason = attempt();
  if (state->handed_over.load()) return;  // only tests get here: their exit hook returned
  keeper_log("the keeper stays on its build: " + reason);
  // The fallback inherits the build-switch slot, so switching stays set and no failure is
  // published here.
  if (then_switch_build && fallback) {
    fallback(state, *then_switch_build, reason);
    return;
  }
  if (auto shared = state->shared.lock()) {
    KeeperShared& s = **shared;
    // The slot is released under the same lock that publishes the failure, so no one holding the
    // lock sees one without the other.
    s.switching = false;
    SwapView view = start_view(request.build, current, started_at);
    view.phase = SwapPhase::kFailed;
    view.message = "could not hand over to the new build's keeper: " + reason;
    view.keeper_message = reason;
    s.swap = view;
    broadcast_status(*state, s);
  }
}

void spawn_handoff_thread(std::shared_ptr<KeeperState> state, HandoffRequest request) {
  KeeperState& owner = *state;
  auto started = owner.threads.start([state = std::move(state), request = std::move(request)](
                                         std::stop_token) { hand_over(state, request, false); });
  // hand_over will not run, so the slot it would have released is released here.
  if (!started) {
    keeper_log("cannot start the hand-over: " + started.message());
    if (auto shared = owner.shared.lock()) (*shared)->switching = false;
  }
}

void spawn_switch_handoff_thread(std::shared_ptr<KeeperState> state, HandoffRequest request,
                                 SwitchFallback fallback) {
  // The pointer is moved into the thread's function, so the thread list and the failure path are
  // reached through this reference.
  KeeperState& owner = *state;
  auto started = owner.threads.start([state = std::move(state), request = std::move(request),
                                      fallback = std::move(fallback)](std::stop_token) {
    hand_over(state, request, true, fallback);
  });
  if (!started) {
    keeper_log("cannot start the hand-over: " + started.message());
    if (auto shared = owner.shared.lock()) (*shared)->switching = false;
  }
}

}  // namespace nv
