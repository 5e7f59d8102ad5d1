/*
 * Commands are taken from the service's queue in one batch and run on the service thread, between
 * the loop's reads. Freeze, Thaw and ReapNow finish within their own call, while StopChildren and
 * Shutdown only start something and park their replies in the Reactor. Later in the pass, and in
 * the passes after it, answer_stop_replies and advance_shutdown look at the connections, children
 * and sweeps to decide when those replies can be sent. A shutdown moves through phases kept in
 * r.shutdown, and freeze copies the reactor into a snapshot without consuming anything, so that a
 * thaw can simply carry on.
 */
#include "keeper/children/commands.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "keeper/children/child_process.h"
#include "keeper/children/loop.h"
#include "keeper/children/reap.h"
#include "keeper/children/snapshot.h"

namespace nv::children {

namespace {

using Cmd = ChildrenCommand;

// The reply is parked even when no control connection was told. answer_stop_replies runs later in
// the same pass and answers it then, so there is one place that replies.
void run_stop_children(Reactor& r, Cmd::StopChildren& cmd) {
  Json event{{"event", "stop"}};
  bool told = false;
  for (auto& [id, c] : r.conns) {
    if (c.role != Role::kControl) continue;
    queue_json(c, event);
    told = true;
  }
  r.log(told ? "asked the host to stop its children" : "no host connected to stop its children");
  r.stop_replies.push_back(std::move(cmd.reply));
}

// Returns -1 when the child has no pidfd, which leaves signal_child with the pid alone.
int pidfd_of(const Reactor& r, pid_t pid) {
  auto it = r.pidfds.find(pid);
  return it == r.pidfds.end() ? -1 : it->second.get();
}

// A second Shutdown joins the first: its reply is answered with the others, but its grace is
// ignored and the running deadline stands.
void run_shutdown(Reactor& r, Cmd::Shutdown& cmd) {
  if (r.shutdown) {
    r.shutdown->replies.push_back(std::move(cmd.reply));
    return;
  }
  size_t running = 0;
  for (auto& [n, ch] : r.children) running += ch.exit ? 0 : 1;
  if (running > 0) r.log("stopping " + std::to_string(running) + " children still running");
  for (auto& [n, ch] : r.children) {
    if (ch.exit) continue;
    // Each kind gets its gentlest ending first: a pty's process group is sent a hang-up, a pipes
    // child sees end of input. Input still queued for a pipes child is thrown away, not drained.
    if (ch.kind == ChildKind::kPty) {
      (void)signal_child(pidfd_of(r, ch.pid), ch.pid, SIGHUP, true);
    } else {
      ch.inbuf.clear();
      ch.stdin_fd.reset();
    }
  }
  PendingShutdown pending;
  pending.replies.push_back(std::move(cmd.reply));
  // Phase 0 is the grace period; TERM is sent once it runs out.
  pending.deadline = Clock::now() + cmd.grace;
  pending.phase = 0;
  r.shutdown = std::move(pending);
}

// The blobs and descriptors of a freeze, in index order; dropping it closes every duplicate.
struct FreezeLists {
  std::vector<UniqueFd> descriptors;
  std::vector<std::string> blobs;

  // The returned index is what the snapshot stores in place of the descriptor number, so entries
  // must not be reordered or removed afterwards.
  Result<size_t> add_descriptor(int fd) {
    UniqueFd dup = NV_TRY(UniqueFd::duplicate_of(fd, 3));
    descriptors.push_back(std::move(dup));
    return descriptors.size() - 1;
  }
  Result<std::optional<size_t>> add_optional(const UniqueFd& fd) {
    if (!fd) return std::optional<size_t>();
    size_t index = NV_TRY(add_descriptor(fd.get()));
    return std::optional<size_t>(index);
  }
  // Copies the bytes and leaves the queue untouched, which lets the service go on from the same
  // place after a thaw.
  size_t add_blob(const ByteQueue& bytes) {
    blobs.push_back(bytes.to_string());
    return blobs.size() - 1;
  }
};

BufState buffer_state(const OutputBuffer& b) {
  return BufState{b.policy, b.cap, b.base, b.cursor, b.line_start, b.eof, b.dropped};
}

// A time already past gives 0, so a sweep overdue by 5 ms is stored as 0 and not as a huge
// unsigned number. Fractions are cut: 1.9 ms becomes 1.
uint64_t whole_ms(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Result<FrozenChildren> freeze(Reactor& r) {
  if (r.frozen) return Error("already frozen");
  if (r.shutdown || !r.stop_replies.empty()) return Error("the child service is stopping");
  reap_children(r);

  FreezeLists lists;
  ReactorState state;
  state.listener = NV_TRY(lists.add_descriptor(r.listener.get()));
  Clock::time_point now = Clock::now();
  state.next_child = r.next_child;
  state.next_conn = r.next_conn;
  for (auto& [n, ch] : r.children) {
    ChildState cs;
    cs.n = n;
    cs.kind = ch.kind;
    cs.pid = ch.pid;
    cs.cmd = ch.cmd;
    cs.args = ch.args;
    cs.cwd = ch.cwd;
    cs.started_ms = ch.started_ms;
    cs.tag = ch.tag;
    cs.cols = ch.cols;
    cs.rows = ch.rows;
    cs.stdin_fd = NV_TRY(lists.add_optional(ch.stdin_fd));
    cs.out_fd = NV_TRY(lists.add_optional(ch.stdout_fd));
    cs.err_fd = NV_TRY(lists.add_optional(ch.stderr_fd));
    cs.out = buffer_state(ch.out);
    cs.err = buffer_state(ch.err);
    cs.out_data = lists.add_blob(ch.out.bytes);
    cs.err_data = lists.add_blob(ch.err.bytes);
    cs.inbuf = lists.add_blob(ch.inbuf);
    cs.out_reader = ch.out_reader;
    cs.err_reader = ch.err_reader;
    cs.close_stdin = ch.close_stdin;
    cs.exit = ch.exit;
    // Times go into the snapshot relative to now, as an age here and as a remaining wait for the
    // sweeps below.
    if (ch.exited_at) cs.exited_ms_ago = whole_ms(now - *ch.exited_at);
    state.children.push_back(std::move(cs));
  }
  for (auto& [id, c] : r.conns) {
    ConnState cs;
    cs.id = id;
    cs.fd = NV_TRY(lists.add_descriptor(c.fd.get()));
    switch (c.role) {
      case Role::kHello:
        cs.role = RoleState::hello();
        break;
      case Role::kControl:
        cs.role = RoleState::control();
        break;
      case Role::kAttach:
        cs.role = RoleState::attach(c.child, c.which, c.detaching);
        break;
    }
    cs.rbuf = lists.add_blob(c.rbuf);
    cs.wbuf = lists.add_blob(c.wbuf);
    state.conns.push_back(std::move(cs));
  }
  for (const Sweep& s : r.sweeps) state.sweeps.push_back(SweepState{s.pgid, whole_ms(s.due - now)});

  FrozenChildren frozen;
  frozen.state = reactor_state_to_value(state);
  frozen.descriptors = std::move(lists.descriptors);
  frozen.blobs = std::move(lists.blobs);
  // Set only after the last step that can fail; from here run_pass serves nothing but the wake
  // pipe.
  r.frozen = true;
  r.log("frozen for a handoff (" + std::to_string(state.children.size()) + " children, " +
        std::to_string(state.conns.size()) + " connections)");
  return frozen;
}

void thaw(Reactor& r) {
  if (!r.frozen) return;
  r.frozen = false;
  r.log("thawed: the handoff was rolled back");
}

void run_freeze(Reactor& r, Cmd::Freeze& cmd) {
  Result<FrozenChildren> answer = freeze(r);
  // Read before answer is moved away. It also keeps a refused Freeze from thawing an earlier one:
  // the "already frozen" error leaves frozen_now false.
  bool frozen_now = answer.ok();
  if (!cmd.reply.send(std::move(answer)) && frozen_now) {
    // Nobody took the snapshot (the hand-over gave up waiting), so nobody will thaw: serve on.
    thaw(r);
  }
}

// The exits found here are kept in `reaped`, not applied: the poll loop applies them (log line,
// exit event, TERM and sweep of the leftover group) when the hand-over rolls back and the service
// thaws, and after a commit the new keeper does so from the list this answers.
void run_reap_now(Reactor& r, Cmd::ReapNow& cmd) {
  std::vector<ReapedChild> reaped;
  for (auto& [n, ch] : r.children) {
    if (ch.exit) continue;
    // waitpid gives a status once. A pid reaped by an earlier ReapNow is answered from the map,
    // because waiting again would report it as not ours and lose its exit.
    if (auto known = r.reaped.find(ch.pid); known != r.reaped.end()) {
      reaped.push_back(ReapedChild{ch.pid, known->second});
      continue;
    }
    TryWait w = try_wait_pid(ch.pid);
    if (w.outcome != WaitOutcome::kExited) continue;
    ExitStatus status = to_exit(w.status);
    r.reaped[ch.pid] = status;
    reaped.push_back(ReapedChild{ch.pid, status});
  }
  cmd.reply.send(std::move(reaped));
}

void finish_shutdown(Reactor& r) {
  // Leftover groups are killed now instead of at their due time, since no later pass of this
  // shutdown will wait for them.
  for (const Sweep& s : r.sweeps) (void)signal_leftover_group(s.pgid, SIGKILL);
  r.sweeps.clear();
  (void)::unlink(r.service->path().c_str());
  for (auto& reply : r.shutdown->replies) reply.send(Done{});
  r.shutdown.reset();
}

}  // namespace

void handle_children_commands(Reactor& r) {
  char drain[64];
  // The pipe is non-blocking, so read ends the loop with an error once it is empty. It is drained
  // before the queue is taken: a wake written after this point stays in the pipe and ends the next
  // poll.
  while (::read(r.wake_read.get(), drain, sizeof drain) > 0) {
  }
  std::vector<ChildrenCommand> commands;
  {
    auto lock = r.service->queue().lock();
    if (!lock) return;
    // Swapping empties the queue under the lock, and the commands then run without holding it.
    commands.swap(**lock);
  }
  for (ChildrenCommand& command : commands) {
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, Cmd::StopChildren>) {
            run_stop_children(r, c);
          } else if constexpr (std::is_same_v<T, Cmd::Shutdown>) {
            run_shutdown(r, c);
          } else if constexpr (std::is_same_v<T, Cmd::Freeze>) {
            run_freeze(r, c);
          } else if constexpr (std::is_same_v<T, Cmd::Thaw>) {
            thaw(r);
          } else {
            // ReapNow is what remains here; a new command type without a branch of its own fails
            // to compile at this call.
            run_reap_now(r, c);
          }
        },
        command.v);
  }
}

void answer_stop_replies(Reactor& r) {
  if (r.stop_replies.empty()) return;
  // Hello and attach connections do not hold the answer back.
  for (auto& [id, c] : r.conns) {
    if (c.role == Role::kControl) return;
  }
  for (auto& reply : r.stop_replies) reply.send(Done{});
  r.stop_replies.clear();
}

// Phases 0, 1 and 2 are before TERM, after TERM and after KILL. A child that ignores everything
// gives kTerm, kKill and kGiveUp at the three deadlines. Sweeps alone also hold the finish: with
// no child running, the first two deadlines signal nobody and just move the phase on, and the
// third finishes.
ShutdownAction shutdown_action(uint8_t phase, bool running, bool sweeps_pending,
                               bool deadline_reached) {
  if (phase < 2) {
    if (!running && !sweeps_pending) return ShutdownAction::kFinish;
    if (!deadline_reached) return ShutdownAction::kWait;
    return phase == 0 ? ShutdownAction::kTerm : ShutdownAction::kKill;
  }
  if (!running) {
    return deadline_reached || !sweeps_pending ? ShutdownAction::kFinish : ShutdownAction::kWait;
  }
  return deadline_reached ? ShutdownAction::kGiveUp : ShutdownAction::kWait;
}

void advance_shutdown(Reactor& r) {
  if (!r.shutdown) return;
  PendingShutdown& s = *r.shutdown;
  Clock::time_point now = Clock::now();
  std::vector<pid_t> running;
  for (auto& [n, ch] : r.children) {
    if (!ch.exit) running.push_back(ch.pid);
  }
  switch (shutdown_action(s.phase, !running.empty(), !r.sweeps.empty(), now >= s.deadline)) {
    case ShutdownAction::kWait:
      return;
    case ShutdownAction::kTerm:
    case ShutdownAction::kKill: {
      int sig = s.phase == 0 ? SIGTERM : SIGKILL;
      for (pid_t pid : running) (void)signal_child(pidfd_of(r, pid), pid, sig, true);
      // Both signals come only from phases below 2, so the phase stops at 2.
      s.phase += 1;
      s.deadline = now + r.timings().shutdown_step;
      return;
    }
    case ShutdownAction::kGiveUp:
      r.log(std::to_string(running.size()) + " children did not exit after KILL");
      // This resets r.shutdown, so s dangles afterwards and must not be touched.
      finish_shutdown(r);
      return;
    case ShutdownAction::kFinish:
      finish_shutdown(r);
      return;
  }
}

}  // namespace nv::children
