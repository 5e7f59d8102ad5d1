/*
 * Moves one message with its blobs and open descriptors across a connected stream socket, with no
 * resynchronising inside a frame. Sending writes the header and blobs as plain bytes, then passes
 * the descriptors in batches as ancillary data. Receiving repeats those steps in the same order,
 * and the counts in the header tell it how many blobs and descriptors to wait for. Both directions
 * must therefore agree on the batch size and consume exactly the bytes of each part. Failures come
 * back as a category plus text, with the system's code where a call failed.
 */
#include "keeper/handoff/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/os_error.h"

namespace nv {
namespace {

// For failures this code detects itself: os_code stays 0, which sets them apart from errors built
// from errno.
IoError io_error(IoKind kind, std::string text) {
  return IoError{kind, std::move(text), 0};
}

// Writes every byte with send(MSG_NOSIGNAL), retrying after EINTR.
IoResult<void> send_all(int sock, std::string_view bytes) {
  // A stream socket may accept only part of the buffer: if 4 of 10 bytes go out, the view shrinks
  // to the other 6. An empty view succeeds without a system call, so an empty blob costs only its
  // length.
  while (!bytes.empty()) {
    ssize_t n = ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error_from_errno(errno);
    }
    if (n == 0) return io_error(IoKind::kWriteZero, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads exactly size bytes into out; never reads past them, so the descriptor batch that follows
// the last blob stays in the socket for recvmsg.
IoResult<void> read_exact(int sock, char* out, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(sock, out, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // When the receive timeout set by recv_frame runs out, read fails with EAGAIN, which reaches
      // the caller as kWouldBlock.
      return io_error_from_errno(errno);
    }
    if (n == 0) return io_error(IoKind::kUnexpectedEof, "failed to fill whole buffer");
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Appends the low `bytes` bytes, highest first: 300 in four bytes becomes 00 00 01 2c. Higher bits
// are dropped, so the value must fit the width.
void put_be(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Inverse of put_be. The bytes are unsigned so that values from 0x80 up are not sign-extended into
// the result.
uint64_t get_be(const unsigned char* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

// A count member of the header: a non-negative integer, else 0.
uint64_t header_count(const nlohmann::json& header, const char* key) {
  if (!header.is_object()) return 0;
  auto it = header.find(key);
  if (it == header.end()) return 0;
  // The JSON parser stores non-negative integers as unsigned, so -1, 3.0 and "3" all fail this
  // test and count as 0.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  return 0;
}

// Sends one marker byte with the descriptors attached, since a stream socket needs at least one
// byte of real data to carry them. The deadline starts afresh for each batch.
IoResult<void> send_batch(int sock, const int* fds, size_t count, const SendOptions& options) {
  char marker = 'F';
  struct iovec iov {
    &marker, 1
  };
  // CMSG_SPACE includes the trailing padding the buffer needs, while CMSG_LEN below gives the
  // length without it; the receiver derives its count from that length.
  std::vector<char> control(CMSG_SPACE(sizeof(int) * count), 0);
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int) * count);
  std::memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * count);

  auto deadline = std::chrono::steady_clock::now() + options.room_deadline;
  int backoff_ms = 1;
  for (;;) {
    ssize_t n = ::sendmsg(sock, &msg, 0);
    if (n == 1) return {};
    if (n >= 0) return io_error(IoKind::kWriteZero, "sendmsg sent nothing");
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EMSGSIZE && err != ENOBUFS) {
      return io_error_from_errno(err);
    }
    // Tested only after a failed attempt, so even a zero deadline gets one try.
    if (std::chrono::steady_clock::now() >= deadline) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.room_deadline).count();
      return IoError{io_kind_of_errno(err),
                     "no room for descriptors on the channel in " + std::to_string(secs) +
                         " s: " + os_error_text(err),
                     err};
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Room on the channel is an event of its own: waited for up to the deadline.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Rounding up and the floor of 1 ms keep the timeout from being zero, which would spin, or
      // negative, which would wait forever. The result of poll is ignored because the next sendmsg
      // and the deadline test decide.
      struct pollfd pfd {
        sock, POLLOUT, 0
      };
      (void)::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(1, left.count())));
      continue;
    }
    // The kernel short of buffers for the descriptors says nothing when it has them again.
    std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms, so a short shortage ends quickly and a long
    // one does not keep the processor busy.
    backoff_ms = std::min(backoff_ms * 2, 20);
  }
}

// Receives one batch of at most `want` descriptors and appends them to fds.
IoResult<void> recv_batch(int sock, size_t want, std::vector<UniqueFd>& fds) {
  char byte = 0;
  struct iovec iov {
    &byte, 1
  };
  std::vector<char> control(CMSG_SPACE(sizeof(int) * want), 0);
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n;
  for (;;) {
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) return io_error_from_errno(errno);
  if (n == 0) return io_error(IoKind::kUnexpectedEof, "the channel closed before the descriptors");
  // Owned at once, so that every path below closes what arrived.
  std::vector<UniqueFd> batch;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The payload length divided by the descriptor size: with 4-byte ints, 12 bytes after the
    // header mean 3 descriptors.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(c);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
      // Owned before the size test, so a descriptor beyond `want` is closed at the end of this
      // pass.
      UniqueFd owned(fd);
      if (batch.size() < want) {
        (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
        batch.push_back(std::move(owned));
      }
    }
  }
  // Tested after the loop, because descriptors that did fit are already open in this process and
  // must be owned to be closed.
  if (msg.msg_flags & MSG_CTRUNC) {
    return io_error(IoKind::kInvalidData, "descriptors were truncated in transit");
  }
  if (batch.empty()) return io_error(IoKind::kInvalidData, "a descriptor batch arrived empty");
  for (auto& fd : batch) fds.push_back(std::move(fd));
  return {};
}

}  // namespace

IoKind io_kind_of_errno(int err) {
  switch (err) {
    // Where both names have the same value, a second label would be a duplicate case and fail to
    // compile, hence the guard.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return IoKind::kWouldBlock;
    case ECONNRESET:
      return IoKind::kConnectionReset;
    case ECONNABORTED:
      return IoKind::kConnectionAborted;
    case EPIPE:
      return IoKind::kBrokenPipe;
    case ENOTCONN:
      return IoKind::kNotConnected;
    case EINVAL:
      return IoKind::kInvalidInput;
    default:
      return IoKind::kOther;
  }
}

IoError io_error_from_errno(int err) {
  return IoError{io_kind_of_errno(err), os_error_text(err), err};
}

// The header is serialised and measured before anything is written, so a rejected message leaves
// the channel untouched. A failure after that can leave part of a frame in the stream, and the
// next frame would then be misread.
IoResult<void> send_frame(int sock, const nlohmann::json& message,
                          const std::vector<std::string>& blobs, const std::vector<int>& fds,
                          const SendOptions& options) {
  nlohmann::json header = nlohmann::json::object();
  header["blobs"] = blobs.size();
  header["fds"] = fds.size();
  header["h"] = message;
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8.
    text = header.dump();
  } catch (const nlohmann::json::exception& e) {
    return io_error(IoKind::kInvalidInput, e.what());
  }
  if (text.size() > kMaxHeaderBytes) {
    return io_error(IoKind::kInvalidInput, "handoff header too large");
  }
  std::string head;
  head.reserve(4 + text.size());
  put_be(head, text.size(), 4);
  head += text;
  if (auto sent = send_all(sock, head); !sent) return sent;
  for (const auto& blob : blobs) {
    std::string len;
    put_be(len, blob.size(), 8);
    if (auto sent = send_all(sock, len); !sent) return sent;
    if (auto sent = send_all(sock, blob); !sent) return sent;
  }
  for (size_t at = 0; at < fds.size();) {
    // For 150 descriptors the batches are 64, 64 and 22; recv_frame computes the same sizes from
    // the header's count.
    size_t count = std::min(fds.size() - at, kFdsPerBatch);
    if (auto sent = send_batch(sock, fds.data() + at, count, options); !sent) return sent;
    at += count;
  }
  return {};
}

IoResult<HandoffFrame> recv_frame(int sock, std::chrono::milliseconds timeout) {
  // A zero SO_RCVTIMEO means no timeout at all, so the smallest wait is 1 ms. For 1500 ms the
  // fields become 1 s and 500000 us.
  auto ms = std::max<int64_t>(timeout.count(), 1);
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 && errno != EINVAL) {
    return io_error_from_errno(errno);
  }
  unsigned char len4[4];
  if (auto got = read_exact(sock, reinterpret_cast<char*>(len4), 4); !got) return got.error();
  uint64_t header_len = get_be(len4, 4);
  // Checked before the string is allocated, since the length comes from the peer.
  if (header_len > kMaxHeaderBytes) {
    return io_error(IoKind::kInvalidData, "handoff header too large");
  }
  std::string text(header_len, '\0');
  if (auto got = read_exact(sock, text.data(), text.size()); !got) return got.error();
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return io_error(IoKind::kInvalidData, e.what());
  }
  uint64_t blob_count = header_count(header, "blobs");
  uint64_t fd_count = header_count(header, "fds");
  if (blob_count > kMaxBlobs || fd_count > kMaxFrameFds) {
    return io_error(IoKind::kInvalidData, "too many blobs or descriptors");
  }
  HandoffFrame frame;
  frame.blobs.reserve(blob_count);
  for (uint64_t i = 0; i < blob_count; ++i) {
    unsigned char len8[8];
    if (auto got = read_exact(sock, reinterpret_cast<char*>(len8), 8); !got) return got.error();
    uint64_t size = get_be(len8, 8);
    if (size > kMaxBlobBytes) return io_error(IoKind::kInvalidData, "handoff blob too large");
    // Grown as the bytes arrive: a length alone never makes this side allocate.
    std::string blob;
    constexpr uint64_t kChunk = 1 << 20;
    while (blob.size() < size) {
      // A blob of 2.5 MiB is read in steps of 1 MiB, 1 MiB and 0.5 MiB; a peer that stops early
      // costs at most one step beyond what it sent.
      size_t step = static_cast<size_t>(std::min<uint64_t>(kChunk, size - blob.size()));
      size_t at = blob.size();
      blob.resize(at + step);
      if (auto got = read_exact(sock, blob.data() + at, step); !got) return got.error();
    }
    frame.blobs.push_back(std::move(blob));
  }
  frame.fds.reserve(fd_count);
  // Each successful recv_batch adds at least one descriptor, so the loop ends. An early error
  // return drops `frame`, closing those already received.
  while (frame.fds.size() < fd_count) {
    size_t want = std::min<size_t>(fd_count - frame.fds.size(), kFdsPerBatch);
    if (auto got = recv_batch(sock, want, frame.fds); !got) return got.error();
  }
  // Valid JSON that is not an object has counts of 0 and leaves `h` null, for which frame_op
  // returns "".
  if (header.is_object()) {
    auto it = header.find("h");
    if (it != header.end()) frame.h = std::move(*it);
  }
  return frame;
}

std::string frame_op(const HandoffFrame& frame) {
  if (!frame.h.is_object()) return "";
  auto it = frame.h.find("op");
  if (it == frame.h.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace nv
