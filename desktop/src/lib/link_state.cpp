#include "lib/link_state.h"

#include <sys/socket.h>
#include <unistd.h>

namespace nv {

LinkState::~LinkState() {
  auto lock = guarded.lock_ignoring_poison();
  if (lock->attached_fd >= 0) ::close(lock->attached_fd);
  // The link thread holds the state while it runs: the last reference goes when its loop has
  // returned, on that thread itself or on another after it; `thread` is joined (never from
  // itself) as it goes.
}

bool link_stop_requested(LinkState& link) {
  auto lock = link.guarded.lock();
  return !lock || (*lock)->stop_requested;
}

void request_link_stop(LinkState& link) {
  if (auto lock = link.guarded.lock()) (*lock)->stop_requested = true;
  // Taken between the flag and the notification: a pause that has just checked the flag is
  // already waiting when the notification comes.
  { std::lock_guard<std::mutex> g(link.wake_mu); }
  link.wake.notify_all();
}

bool pause_unless_stopped(LinkState& link, std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> g(link.wake_mu);
  return link.wake.wait_for(g, pause, [&] { return link_stop_requested(link); });
}

void close_link_for_exit(LinkState& link) {
  request_link_stop(link);
  int fd = -1;
  if (auto lock = link.guarded.lock()) {
    (*lock)->host_endpoint.reset();
    fd = std::exchange((*lock)->attached_fd, -1);
  }
  if (fd >= 0) {
    // Ends the event reader, whose end lets the link thread find stop_requested.
    (void)::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  // The link's waits end at the stop; the bound is only for a link that never would.
  (void)link.thread.stop_and_join(std::chrono::hours(1));
}

}  // namespace nv
