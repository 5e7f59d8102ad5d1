#include "lib/link_state.h"

#include <sys/socket.h>
#include <unistd.h>

namespace nv {

LinkState::~LinkState() {
  auto lock = guarded.lock_ignoring_poison();
  if (lock->attached_fd >= 0) ::close(lock->attached_fd);
}

bool link_stop_requested(LinkState& link) {
  auto lock = link.guarded.lock();
  return !lock || (*lock)->stop_requested;
}

void close_link_for_exit(LinkState& link) {
  int fd = -1;
  {
    auto lock = link.guarded.lock();
    if (!lock) return;
    (*lock)->stop_requested = true;
    (*lock)->host_endpoint.reset();
    fd = std::exchange((*lock)->attached_fd, -1);
  }
  if (fd < 0) return;
  // Wakes the event reader, whose end lets the link thread find stop_requested.
  (void)::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace nv
