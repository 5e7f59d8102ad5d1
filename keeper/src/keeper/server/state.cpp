#include "keeper/server/state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "base/log.h"
#include "host_proc/supervisor.h"
#include "keeper/front_door.h"

namespace nv {

UniqueFd make_wake_fd() {
  return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

void wake_accept_loop(KeeperState& state) {
  if (!state.accept_wake.valid()) return;
  uint64_t one = 1;
  ssize_t ignored = ::write(state.accept_wake.get(), &one, sizeof one);
  (void)ignored;
}

void announce_requests(KeeperState& state) {
  // Taken and left so that a waiter between its check and its wait cannot miss the news.
  { std::lock_guard held(state.requests_lock); }
  state.requests_changed.notify_all();
}

void request_finished(KeeperState& state) {
  state.in_flight.fetch_sub(1);
  announce_requests(state);
}

void keeper_log(std::string_view text) {
  log_line(kTagKeeper, text);
}

uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::string front_door_address(const KeeperState& state) {
  return "ws://127.0.0.1:" + std::to_string(state.door ? state.door->port : 0);
}

KeeperView collect_keeper_view(const KeeperState& state, const KeeperShared& shared) {
  KeeperView view;
  view.keeper = state.info;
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
