/*
 * Builds the keeper's shared record and holds the small operations its threads signal each other
 * with. Threads waiting on descriptors are woken through eventfds, and a hand-over waiting for
 * requests through a condition variable. In both cases the flag or count must change before the
 * signal is sent, or a woken thread could read the old value and wait again.
 */
#include "keeper/server/state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "base/utf8.h"
#include "host_proc/supervisor.h"
#include "keeper/front_door.h"

namespace nv {

std::chrono::seconds idle_limit_duration(uint64_t secs) {
  // 3,153,600,000 seconds, which still fits in 64 bits when counted in nanoseconds. Without the
  // cap, the largest uint64_t would turn into -1 second, a limit that has already passed.
  constexpr uint64_t kCentury = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<int64_t>(std::min(secs, kCentury)));
}

std::shared_ptr<KeeperState> make_keeper_state(KeeperStateParts parts) {
  auto state = std::make_shared<KeeperState>();
  state->data_dir = parts.data_dir;
  state->sock_path = (std::filesystem::path(parts.data_dir) / "keeper.sock").string();
  // Taken from the running process, so a keeper that takes over publishes its own pid and start
  // time.
  state->info.pid = static_cast<uint32_t>(::getpid());
  state->info.protocol = 1;
  state->info.version = std::string(kKeeperVersion);
  state->info.started_at = unix_seconds_now();
  state->info.data_dir = utf8_lossy(parts.data_dir);
  state->info.build = std::move(parts.own_build);
  state->door = std::move(parts.door);
  // Looked up before the registry is made, which is given the folder this program runs from.
  state->carried = find_carried_build(parts.data_dir);
  state->copies = new_copy_registry(
      parts.data_dir,
      state->carried ? std::optional<std::string>(state->carried->dir) : std::nullopt);
  state->idle_limit = idle_limit_duration(idle_limit_secs());
  state->started = parts.started;
  state->host = new_host_handle(parts.timing.host);
  state->children = std::move(parts.children);
  // Plain numbers that the state does not own or close; whoever made the descriptors must keep
  // them open while the state uses them.
  state->lock_fd = parts.lock_fd;
  state->listener_fd = parts.listener_fd;
  state->timing = parts.timing;
  state->build_requests = std::move(parts.build_requests);
  return state;
}

void log_build_source(const std::optional<CarriedBuild>& carried) {
  if (!carried) return;
  if (carried->signed_) {
    keeper_log("running from verified content " + carried->dir +
               "; a switch verifies the next build's content first");
  } else {
    keeper_log("running from the copy " + carried->dir +
               " a window made; a switch hands over to the copy the next window names");
  }
}

UniqueFd make_wake_fd() {
  return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

void wake_accept_loop(KeeperState& state) {
  if (!state.accept_wake.valid()) return;
  uint64_t one = 1;
  // Wakes add up in the eventfd's counter and a single read clears them all. A full counter fails
  // the write instead of blocking, and is readable anyway, so the result does not matter.
  ssize_t ignored = ::write(state.accept_wake.get(), &one, sizeof one);
  (void)ignored;
}

void end_keeper_threads(KeeperState& state) {
  // Set before the descriptor becomes readable, so a thread woken by it finds the flag already
  // true. Without a valid descriptor the flag alone carries the news.
  state.threads_ending.store(true);
  if (!state.threads_end.valid()) return;
  uint64_t one = 1;
  ssize_t ignored = ::write(state.threads_end.get(), &one, sizeof one);
  (void)ignored;
}

void announce_requests(KeeperState& state) {
  // Taken and left so that a waiter between its check and its wait cannot miss the news.
  { std::lock_guard held(state.requests_lock); }
  state.requests_changed.notify_all();
}

void request_finished(KeeperState& state) {
  // Lowered before the announcement, so that the woken hand-over sees the new count.
  state.in_flight.fetch_sub(1);
  announce_requests(state);
}

void keeper_log(std::string_view text) {
  log_line(kTagKeeper, text);
}

uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number if cast.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::string front_door_address(const KeeperState& state) {
  return "ws://127.0.0.1:" + std::to_string(state.door ? state.door->port : 0);
}

KeeperView collect_keeper_view(const KeeperState& state, const KeeperShared& shared) {
  KeeperView view;
  view.keeper = state.info;
  // This is the published status, with the door's port when there is a door, while the pid below
  // is the host process's own.
  view.status = shared.status;
  if (state.host) view.host_pid = host_pid(*state.host);
  view.source = shared.source;
  view.background = shared.background;
  view.attached = shared.attached;
  view.busy = shared.busy;
  view.swap = shared.swap;
  view.keeps_agents = shared.keeps_agents;
  return view;
}

}  // namespace nv
