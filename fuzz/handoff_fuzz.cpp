// Feeds arbitrary bytes to the hand-over frame reader as if they came from the other keeper (no
// descriptors can arrive this way, so a frame announcing some must fail), then hands the message
// to the snapshot reader. Neither may crash; a frame that is refused leaves no descriptor open.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "keeper/handoff/channel.h"
#include "keeper/handoff/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nv;
  // Small enough to sit in the socket buffer whole, so one thread can write and then read.
  if (size > 60000) return 0;
  auto pair = make_socket_pair();
  if (!pair.ok()) return 0;
  int big = 1 << 20;
  (void)::setsockopt(pair->first.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  size_t at = 0;
  while (at < size) {
    ssize_t n = ::send(pair->first.get(), data + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return 0;
    at += static_cast<size_t>(n);
  }
  ::shutdown(pair->first.get(), SHUT_WR);
  auto frame = recv_frame(pair->second.get(), std::chrono::milliseconds(50));
  if (!frame.ok()) return 0;
  if (!frame->fds.empty()) __builtin_trap();
  (void)frame_op(*frame);
  if (frame->h.is_object()) {
    auto snap = frame->h.find("snap");
    if (snap != frame->h.end()) (void)keeper_snap_from_value(*snap);
  }
  return 0;
}
