/*
 * Moves one WireFrame over a connected stream socket in three parts: a JSON header line, the raw
 * blob bytes, then one-byte messages that carry the descriptors. The header gives the blob sizes
 * and the descriptor count, so the receiver knows where each part ends without further marks.
 * Sender and receiver must therefore keep the same order and the same group size for descriptors.
 */
#include "handoff_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"
#include "base/os_error.h"

namespace nv::children_test {

namespace {

constexpr size_t kFdsPerMessage = 128;

// A one-byte message with room for count descriptors.
struct FdMessage {
  // msg points at iov and control, and iov at byte, all in this same object; a copied object would
  // still point into its source.
  FdMessage(const FdMessage&) = delete;
  explicit FdMessage(size_t count) : control(CMSG_SPACE(sizeof(int) * count)) {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
  }
  std::vector<char> control;
  char byte = 'f';
  iovec iov{&byte, 1};
  msghdr msg{};
};

// Loops because a stream may return fewer bytes than asked. With n of 0 it succeeds without
// reading, which is how an empty blob passes.
Result<void> read_exactly(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return last_os_error();
    if (got == 0) return Error("the channel ended");
    out += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

}  // namespace

Result<void> send_wire_line(int fd, const std::string& line) {
  return write_all_fd(fd, line + "\n");
}

Result<std::string> recv_wire_line(int fd) {
  std::string line;
  for (;;) {
    // Reading ahead would swallow blob bytes, or the byte that carries descriptors, so the line is
    // taken one byte at a time.
    char c = 0;
    NV_TRY(read_exactly(fd, &c, 1));
    if (c == '\n') return line;
    line.push_back(c);
  }
}

Result<void> send_wire_frame(int fd, const WireFrame& frame) {
  nlohmann::json sizes = nlohmann::json::array();
  for (const auto& b : frame.blobs) sizes.push_back(b.size());
  nlohmann::json header{
      {"state", frame.state}, {"blob_sizes", sizes}, {"fds", frame.descriptors.size()}};
  NV_TRY(send_wire_line(fd, header.dump()));
  for (const auto& b : frame.blobs) NV_TRY(write_all_fd(fd, b));
  // 300 descriptors go out as messages of 128, 128 and 44; with none, no message is sent.
  for (size_t at = 0; at < frame.descriptors.size(); at += kFdsPerMessage) {
    size_t count = std::min(kFdsPerMessage, frame.descriptors.size() - at);
    FdMessage m(count);
    msghdr& msg = m.msg;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    for (size_t i = 0; i < count; ++i) {
      int d = frame.descriptors[at + i].get();
      std::memcpy(CMSG_DATA(c) + i * sizeof(int), &d, sizeof d);
    }
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) != 1) return last_os_error();
  }
  return {};
}

Result<WireFrame> recv_wire_frame(int fd) {
  std::string line = NV_TRY(recv_wire_line(fd));
  nlohmann::json header = nlohmann::json::parse(line, nullptr, false);
  if (header.is_discarded()) return Error("the frame's header is not JSON");
  WireFrame frame;
  frame.state = header["state"];
  for (const auto& size : header["blob_sizes"]) {
    std::string blob(size.get<size_t>(), '\0');
    NV_TRY(read_exactly(fd, blob.data(), blob.size()));
    frame.blobs.push_back(std::move(blob));
  }
  size_t wanted = header["fds"].get<size_t>();
  while (frame.descriptors.size() < wanted) {
    // Repeats the sender's split, so the control buffer has room for the whole group.
    size_t count = std::min(kFdsPerMessage, wanted - frame.descriptors.size());
    FdMessage m(count);
    msghdr& msg = m.msg;
    ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return n < 0 ? Result<WireFrame>(last_os_error())
                   : Result<WireFrame>(Error("the channel ended"));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len counts the control header too; CMSG_LEN(0) takes it off before dividing.
      size_t got = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < got; ++i) {
        int d = -1;
        std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
        frame.descriptors.emplace_back(d);
      }
    }
    if (msg.msg_flags & MSG_CTRUNC) return Error("descriptors were cut off");
  }
  return frame;
}

}  // namespace nv::children_test
