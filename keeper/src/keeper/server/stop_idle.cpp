/*
 * Ends the keeper process, either on request or once a periodic check finds that nobody needs it.
 * The watcher thread wakes each tick, asks the pure rule function for a reason under the state
 * mutex, and lets go of that mutex before it starts the stop, because the stop locks it again. The
 * stop takes its steps in a fixed order: host children, host, children service, front door,
 * remaining threads, process exit. The `stopping` flag in the shared state lets one caller through
 * and turns the others back.
 */
#include "keeper/server/stop_idle.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "host_proc/supervisor.h"
#include "keeper/children/service.h"
#include "keeper/server/state.h"

namespace nv {

namespace {

// Waits for the answer until it arrives, the channel closes or the wait has run out; the answer
// itself is not used: the stop goes on in every case.
void wait_children_reply(ReplyReceiver<Done>& reply, std::chrono::milliseconds wait) {
  (void)reply.wait_for(wait);
}

}  // namespace

void stop_host_children(KeeperState& state) {
  if (!state.children) return;
  auto [sender, receiver] = make_reply_channel<Done>();
  // The sender travels inside the command; when the command cannot be sent, no answer can come, so
  // there is nothing to wait for.
  if (!send_children_command(state.children, ChildrenCommand::StopChildren{std::move(sender)})) {
    return;
  }
  wait_children_reply(receiver, state.timing.children_reply_wait);
}

void shut_down_children_service(KeeperState& state) {
  if (!state.children) return;
  auto [sender, receiver] = make_reply_channel<Done>();
  if (!send_children_command(
          state.children,
          ChildrenCommand::Shutdown{state.timing.children_shutdown_grace, std::move(sender)})) {
    return;
  }
  wait_children_reply(receiver, state.timing.children_reply_wait);
}

void stop_keeper(KeeperState& state, std::string_view reason) {
  // A keeper that has handed over turns back before it unlinks anything, so the socket path and
  // keeper.json stay as they are.
  if (state.handed_over.load()) return;
  {
    // Held just long enough to test and set the flag: the slow steps below wait for other threads
    // and must not do so under this mutex.
    auto shared = state.shared.lock();
    if (shared) {
      if ((*shared)->stopping) return;
      (*shared)->stopping = true;
    } else {
      // A broken state mutex must not turn an answered "stop" into a keeper that goes on: the
      // stop needs nothing from the state, so it runs, once.
      static std::atomic<bool> stopping_without_state{false};
      // exchange gives the former value: the first caller sees false and goes on, later ones see
      // true and return.
      if (stopping_without_state.exchange(true)) return;
    }
  }
  keeper_log("stopping: " + std::string(reason));
  ::unlink(state.sock_path.c_str());
  stop_host_children(state);
  if (state.host) stop_host(*state.host);
  shut_down_children_service(state);
  ::unlink((std::filesystem::path(state.data_dir) / "keeper.json").c_str());
  if (state.door && !stop_front_door(*state.door, state.timing.threads_join)) {
    keeper_log("a front door thread did not end in time; the process ends all the same");
  }
  join_keeper_threads(state);
  keeper_log("stopped (pid " + std::to_string(state.info.pid) + ")");
  // A set exit_process takes the place of _exit, and if it returns, so does this function. _exit
  // runs no static destructors, which could otherwise pull objects from under threads that missed
  // the join.
  if (state.exit_process) {
    state.exit_process(0);
  } else {
    ::_exit(0);
  }
}

std::optional<std::string> idle_stop_reason(const KeeperShared& s,
                                            std::chrono::steady_clock::time_point now,
                                            std::chrono::steady_clock::time_point started,
                                            std::chrono::milliseconds idle_limit,
                                            std::chrono::milliseconds never_attached_limit) {
  bool grace_running = s.relaunch_deadline && now < *s.relaunch_deadline;
  bool grace_run_out = s.relaunch_deadline && now >= *s.relaunch_deadline;
  if (s.attached > 0 || s.stopping || grace_running) return std::nullopt;
  // Before the first window only the keeper's age counts; background mode, `busy` and the idle
  // limit are not looked at.
  if (!s.ever_attached) {
    if (now - started >= never_attached_limit) return "no window attached since the keeper started";
    return std::nullopt;
  }
  if (!s.background) {
    if (grace_run_out)
      return "no window came back within the relaunch grace and background mode is off";
    return "the last window closed and background mode is off";
  }
  // Being busy keeps the keeper alive in background mode only, since the branch above has already
  // returned when that mode is off.
  if (s.busy) return std::nullopt;
  auto elapsed = [&](std::chrono::steady_clock::time_point t) {
    return t > now ? std::chrono::steady_clock::duration::zero() : now - t;
  };
  // The smaller span belongs to the later event. Detached 50 minutes ago but busy until 10 minutes
  // ago gives 10, so a limit of 30 minutes is not reached.
  auto quiet = std::min(elapsed(s.since_detach), elapsed(s.since_busy));
  if (quiet >= idle_limit) return "no window and no activity for the idle limit";
  return std::nullopt;
}

void watch_idle(std::shared_ptr<KeeperState> state, std::stop_token stop) {
  std::mutex tick_lock;
  std::condition_variable_any tick;
  for (;;) {
    {
      // A tick's wait that a stop cuts short.
      std::unique_lock held(tick_lock);
      // The predicate is constantly false, so the wait ends by time-out or by a stop, and its
      // result is false in both cases; stop_requested tells them apart.
      if (tick.wait_for(held, stop, state->timing.idle_tick, [] { return false; }) ||
          stop.stop_requested()) {
        return;
      }
    }
    // Skips the tick instead of ending the thread, so the checks resume if a hand-over is given
    // up.
    if (state->handing_over.load() || state->handed_over.load()) continue;
    std::optional<std::string> reason;
    {
      auto shared = state->shared.lock();
      if (!shared) return;
      reason = idle_stop_reason(**shared, std::chrono::steady_clock::now(), state->started,
                                state->idle_limit, state->timing.never_attached);
    }
    if (reason) stop_keeper(*state, *reason);
  }
}

void start_idle_watcher(std::shared_ptr<KeeperState> state) {
  // Taken before the lambda is built, because the move leaves `state` empty.
  KeeperState& owner = *state;
  auto started = owner.threads.start(
      [state = std::move(state)](std::stop_token stop) { watch_idle(state, stop); });
  if (!started) keeper_log("cannot start the idle watcher: " + started.message());
}

void join_keeper_threads(KeeperState& state) {
  // The request to end goes out before the first join, so the threads wind down side by side
  // within the one limit.
  end_keeper_threads(state);
  // One bound for them all.
  const auto deadline = std::chrono::steady_clock::now() + state.timing.threads_join;
  // What remains until the deadline, rounded up: 0.4 ms gives 1 ms. Past the deadline it is 0, so
  // the later joins are still tried, without a wait.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  bool all = state.connections.stop_and_join(left());
  // The call stands to the left of && so that it runs even after an earlier join has failed.
  all = state.threads.stop_and_join(left()) && all;
  if (state.host) all = join_host_supervisor(*state.host, left()) && all;
  if (state.children) all = end_children_service(*state.children, left()) && all;
  if (!all) keeper_log("a keeper thread did not end in time; the process ends all the same");
}

}  // namespace nv
