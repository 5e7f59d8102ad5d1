// The hand-over frame over a real socket pair: the bytes on the wire, descriptors passed in
// batches, the receiver's limits and texts, and that no received descriptor outlives a refusal.
#include "keeper/handoff/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The caller owns both ends. The tests below write into the first and receive from the second, and
// resetting one of them is how they show the other a closed peer.
std::pair<UniqueFd, UniqueFd> socket_pair() {
  auto pair = make_socket_pair();
  EXPECT_TRUE(pair.ok());
  return std::move(*pair);
}

// The directory iterator's own descriptor is counted as well. It is there on every call, so only
// the difference between two counts means anything, and only while no other thread opens or closes
// descriptors.
size_t open_fd_count() {
  size_t n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Big-endian, most significant byte first: be(5, 4) shifts by 24, 16, 8 and 0 and gives 00 00 00
// 05.
std::string be(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// Sends raw bytes from another thread, so large inputs never fill the socket buffer against us.
std::thread feed(int fd, std::string bytes, bool close_after = false) {
  // The thread owns the bytes but only borrows fd, so the caller has to join it before the socket
  // closes.
  return std::thread([fd, bytes = std::move(bytes), close_after] {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // Ending the write side lets the receiver see end of stream after the last byte, so a short
    // input fails as an early end and not as a time-out.
    if (close_after) ::shutdown(fd, SHUT_WR);
  });
}

// Sends one descriptor batch by hand, so that its size can disagree with what the header
// announced. On a stream socket descriptors need at least one byte of data to travel with, which
// is the marker. An empty list sends the marker with no control message at all.
void send_raw_fds(int sock, const std::vector<int>& fds, char marker = 'F') {
  struct iovec iov {
    &marker, 1
  };
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()), 0);
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // The kernel works out the number of descriptors from this length, so it must leave out the
    // padding that CMSG_SPACE adds. Three ints on a 64-bit system give 28 here against 32 in the
    // buffer; 32 would announce a fourth descriptor.
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ASSERT_EQ(::sendmsg(sock, &msg, 0), 1);
}

std::string header_bytes(const std::string& header) {
  return be(header.size(), 4) + header;
}

TEST(HandoffChannel, AFrameWithoutBlobsOrDescriptorsIsTheLengthAndTheHeaderOnly) {
  auto [a, b] = socket_pair();
  ASSERT_TRUE(send_frame(a.get(), {{"op", "ready"}}, {}, {}).ok());
  // Closing the sender is what ends the read loop below.
  a.reset();
  std::string wire;
  char buf[256];
  ssize_t n;
  while ((n = ::read(b.get(), buf, sizeof buf)) > 0) wire.append(buf, static_cast<size_t>(n));
  // Pins the key order and the compact spacing too. The header is 38 bytes, so the wire holds 00
  // 00 00 26 and then the text, 42 bytes in all.
  EXPECT_EQ(wire, header_bytes(R"({"blobs":0,"fds":0,"h":{"op":"ready"}})"));
}

TEST(HandoffChannel, BlobsAndDescriptorsArriveInOrderAndCloseOnExec) {
  // The counts lie around the batch size of 64: 65 needs batches of 64 and 1, and 130 needs 64, 64
  // and 2.
  for (size_t count : {1u, 64u, 65u, 130u}) {
    SCOPED_TRACE(count);
    auto [a, b] = socket_pair();
    std::vector<UniqueFd> sent;
    std::vector<int> raw;
    for (size_t i = 0; i < count; ++i) {
      auto p = make_pipe();
      ASSERT_TRUE(p.ok());
      // Cleared on the sender's copy: the receiver must set it again.
      ASSERT_EQ(::fcntl(p->read.get(), F_SETFD, 0), 0);
      raw.push_back(p->read.get());
      sent.push_back(std::move(p->read));
    }
    std::vector<std::string> blobs{"first", "", std::string(300000, 'x')};
    json msg = {{"op", "state"}, {"snap", {{"n", count}}}};
    // Sent from a thread because the 300000-byte blob may not fit the socket buffer, and the send
    // would then block until recv_frame reads.
    std::thread sender([&, fd = a.get()] { ASSERT_TRUE(send_frame(fd, msg, blobs, raw).ok()); });
    auto frame = recv_frame(b.get(), 5s);
    // Joined before any assertion can return, since destroying a joinable std::thread terminates
    // the process.
    sender.join();
    ASSERT_TRUE(frame.ok()) << frame.message();
    EXPECT_EQ(frame->h, msg);
    EXPECT_EQ(frame_op(*frame), "state");
    EXPECT_EQ(frame->blobs, blobs);
    ASSERT_EQ(frame->fds.size(), count);
    for (size_t i = 0; i < count; ++i) {
      struct stat want {
      }, got{};
      ASSERT_EQ(::fstat(raw[i], &want), 0);
      ASSERT_EQ(::fstat(frame->fds[i].get(), &got), 0);
      // A received descriptor has a number of its own, so the inode is what shows that both refer
      // to the same pipe.
      EXPECT_EQ(want.st_ino, got.st_ino) << "position " << i;
      EXPECT_EQ(::fcntl(frame->fds[i].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
  }
}

// A negative, non-numeric or absent count reads as zero, an absent message as null, and an op that
// is not a string as empty. The sending end stays open, so a count wrongly taken as positive would
// make the receive time out.
TEST(HandoffChannel, HeaderCountsAndMessageAreReadLeniently) {
  struct Case {
    std::string header;
    json h;
    std::string op;
  } cases[] = {
      {R"({"blobs":-1,"fds":"x","h":{"op":"hello"}})", {{"op", "hello"}}, "hello"},
      {R"({"h":{"op":5}})", {{"op", 5}}, ""},
      {R"({"blobs":0})", nullptr, ""},
      {R"([1,2])", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto [a, b] = socket_pair();
    std::string bytes = header_bytes(c.header);
    ASSERT_EQ(::send(a.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    auto frame = recv_frame(b.get(), 2s);
    ASSERT_TRUE(frame.ok()) << frame.message();
    EXPECT_EQ(frame->h, c.h);
    EXPECT_EQ(frame_op(*frame), c.op);
    EXPECT_TRUE(frame->fds.empty());
  }
}

// The sender closes right after the listed bytes. An oversized count or length must therefore be
// refused before its contents are read, or the error would be kUnexpectedEof. The short cases
// promise more than they deliver, such as a blob of 5 bytes with only "ab" behind it.
TEST(HandoffChannel, ReceiverRefusesWhatIsOverItsLimits) {
  struct Case {
    std::string name;
    std::string bytes;
    IoKind kind;
    std::string text;
  } cases[] = {
      {"header length", be(kMaxHeaderBytes + 1, 4), IoKind::kInvalidData,
       "handoff header too large"},
      {"blob count", header_bytes(R"({"blobs":65537,"fds":0})"), IoKind::kInvalidData,
       "too many blobs or descriptors"},
      {"fd count", header_bytes(R"({"blobs":0,"fds":16385})"), IoKind::kInvalidData,
       "too many blobs or descriptors"},
      {"blob size", header_bytes(R"({"blobs":1,"fds":0})") + be(kMaxBlobBytes + 1, 8),
       IoKind::kInvalidData, "handoff blob too large"},
      {"short length", std::string("\0\0", 2), IoKind::kUnexpectedEof,
       "failed to fill whole buffer"},
      {"short header", be(10, 4) + "{}", IoKind::kUnexpectedEof, "failed to fill whole buffer"},
      {"short blob", header_bytes(R"({"blobs":1})") + be(5, 8) + "ab", IoKind::kUnexpectedEof,
       "failed to fill whole buffer"},
      {"no descriptors", header_bytes(R"({"fds":2})"), IoKind::kUnexpectedEof,
       "the channel closed before the descriptors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = socket_pair();
    std::thread t = feed(a.get(), c.bytes, true);
    auto frame = recv_frame(b.get(), 2s);
    t.join();
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().kind, c.kind);
    EXPECT_EQ(frame.message(), c.text);
  }
  auto [a, b] = socket_pair();
  // The length matches the 5 bytes sent, so the header arrives whole and fails only as JSON.
  std::thread t = feed(a.get(), be(5, 4) + "{nope", true);
  auto frame = recv_frame(b.get(), 2s);
  t.join();
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().kind, IoKind::kInvalidData);
}

TEST(HandoffChannel, AHeaderOfExactlyTheLimitIsAccepted) {
  std::string prefix = R"({"blobs":0,"fds":0,"h":")";
  // The 2 taken off are the closing quote and brace, which bring the header to the limit exactly.
  std::string header = prefix + std::string(kMaxHeaderBytes - prefix.size() - 2, 'a') + "\"}";
  ASSERT_EQ(header.size(), kMaxHeaderBytes);
  auto [a, b] = socket_pair();
  std::thread t = feed(a.get(), header_bytes(header));
  auto frame = recv_frame(b.get(), 5s);
  t.join();
  ASSERT_TRUE(frame.ok()) << frame.message();
  EXPECT_EQ(frame->h.get<std::string>().size(), kMaxHeaderBytes - prefix.size() - 2);
}

TEST(HandoffChannel, SenderRefusesAHeaderOverTheLimitWithoutWriting) {
  auto [a, b] = socket_pair();
  // The string alone is as long as the limit, so its quotes and the surrounding object push the
  // header over.
  auto sent = send_frame(a.get(), std::string(kMaxHeaderBytes, 'a'), {}, {});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, IoKind::kInvalidInput);
  EXPECT_EQ(sent.message(), "handoff header too large");
  struct pollfd pfd {
    b.get(), POLLIN, 0
  };
  // Zero means neither data nor a hang-up: nothing of the refused frame reached the peer.
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
}

TEST(HandoffChannel, BadDescriptorBatchesCloseEverythingThatArrived) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  struct Case {
    std::string name;
    std::string header;
    // Each inner list goes out as one message. CMSG_SPACE for a single int is padded to 24 bytes
    // on 64-bit Linux, which has room for two descriptors, so it takes three to overrun it for
    // certain.
    std::vector<std::vector<int>> batches;
    std::string text;
  } cases[] = {
      // One descriptor announced, three attached: the control space for one cannot hold them.
      {"truncated",
       R"({"fds":1})",
       {{pipe->read.get(), pipe->write.get(), pipe->read.get()}},
       "descriptors were truncated in transit"},
      {"empty batch", R"({"fds":1})", {{}}, "a descriptor batch arrived empty"},
      // The first batch arrives whole, the second is cut: the first one's are closed as well.
      {"second batch truncated",
       R"({"fds":65})",
       {std::vector<int>(64, pipe->read.get()),
        {pipe->read.get(), pipe->write.get(), pipe->read.get()}},
       "descriptors were truncated in transit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = socket_pair();
    // Counted once the socket pair is open, so only descriptors that arrive with the frame can
    // change the number.
    size_t before = open_fd_count();
    std::string bytes = header_bytes(c.header);
    ASSERT_EQ(::send(a.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    for (const auto& batch : c.batches) send_raw_fds(a.get(), batch, 'x');
    auto frame = recv_frame(b.get(), 2s);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().kind, IoKind::kInvalidData);
    EXPECT_EQ(frame.message(), c.text);
    // The failed result is still in scope here, so it must not be holding any descriptor either.
    EXPECT_EQ(open_fd_count(), before);
  }
}

TEST(HandoffChannel, ASilentPeerFailsTheReceiveAsWouldBlock) {
  auto [a, b] = socket_pair();
  auto started = std::chrono::steady_clock::now();
  // The sending end stays open and silent, so the receive can end only by its time-out.
  auto frame = recv_frame(b.get(), 150ms);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().kind, IoKind::kWouldBlock);
  // Ten milliseconds of slack below the 150 ms asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 140ms);
}

TEST(HandoffChannel, APeerThatIsGoneFailsTheSendAsABrokenPipe) {
  auto [a, b] = socket_pair();
  b.reset();
  // An unsuppressed SIGPIPE would by default end the process here, before the error could be
  // checked.
  auto sent = send_frame(a.get(), {{"op", "abort"}}, {}, {});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, IoKind::kBrokenPipe);
}

TEST(HandoffChannel, DescriptorsWithoutRoomFailAfterTheDeadline) {
  auto [a, b] = socket_pair();
  int small = 4096;
  ASSERT_EQ(::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // A blocking send that cannot go on returns EAGAIN after this, as a full channel does.
  struct timeval tv {
    // 10000 microseconds, so a blocked send returns after 10 ms and many attempts fit into the
    // one-second deadline.
    0, 10000
  };
  ASSERT_EQ(::setsockopt(a.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  // Twenty batches; the channel has room for about ten of them.
  std::vector<int> fds(1280, pipe->read.get());
  SendOptions options;
  options.room_deadline = 1000ms;
  // The peer reads the header and then nothing: the batches pile up until there is no room.
  std::string expected_header = R"({"blobs":0,"fds":1280,"h":null})";
  // Reads exactly the length prefix and the header. One byte more would take a batch's data and
  // free room on the channel.
  std::thread reader([fd = b.get(), n = 4 + expected_header.size()] {
    std::string buf(n, '\0');
    size_t at = 0;
    while (at < n) {
      ssize_t got = ::read(fd, buf.data() + at, n - at);
      if (got <= 0) break;
      at += static_cast<size_t>(got);
    }
  });
  auto sent = send_frame(a.get(), nullptr, {}, fds, options);
  reader.join();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, IoKind::kWouldBlock);
  // rfind from position 0 tests for a prefix, which leaves the text after the colon open. The "1
  // s" is the 1000 ms deadline set above.
  EXPECT_EQ(sent.message().rfind("no room for descriptors on the channel in 1 s: ", 0), 0u)
      << sent.message();
}

}  // namespace
}  // namespace nv
