/*
 * Gives the front door tests loopback sockets, reads that end by a deadline, and doors that are
 * stopped after the last test. A test typically opens a door with open_door, points it at a port
 * from tcp_listen, and calls link to pair a client with the connection the relay makes to the host
 * listener. Socket errors are mostly recorded as gtest failures while the helper still returns, so
 * a test can go on after one. Tracked doors sit in one global list under g_doors_lock, which a
 * gtest environment empties at teardown.
 */
#include "door_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace nv::test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Rounds up, so 0.4 ms left becomes a wait of 1 ms and not a run of zero-length polls. A deadline
// already past gives 0, because poll takes a negative time-out as no limit.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

UniqueFd tcp_listen(uint16_t& port, int backlog) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) ADD_FAILURE() << "socket: " << std::strerror(errno);
  sockaddr_in addr = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    ADD_FAILURE() << "bind/listen: " << std::strerror(errno);
  }
  // The bind to port 0 let the kernel choose; getsockname writes the chosen port into addr, in
  // network byte order.
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

UniqueFd tcp_connect(uint16_t port, int receive_buffer) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // TCP settles window scaling in the handshake, so the buffer size has to be in place before
  // connect.
  if (receive_buffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to " << port << ": " << std::strerror(errno);
  }
  timeval tv{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

uint16_t closed_port() {
  uint16_t port = 0;
  UniqueFd fd = tcp_listen(port);
  return port;  // closed on return; nothing else binds loopback ports at random in the tests
}

// Also true at the end of the stream or on a socket error, since poll reports those too; callers
// learn which from the recv that follows. A limit of 0 ms checks once without waiting. After EINTR
// the time left is worked out anew, so signals do not stretch the limit.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int r = ::poll(&p, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

UniqueFd accept_within(int listener, std::chrono::milliseconds limit) {
  // accept4 on a blocking listener would wait without limit, so the waiting is done in poll first.
  if (!readable_within(listener, limit)) return {};
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  timeval tv{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE here; a SIGPIPE would end the whole test
    // process. A short send is continued from off.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    off += static_cast<size_t>(n);
  }
}

std::string read_exact(int fd, size_t n, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  char buf[65536];
  while (out.size() < n) {
    if (!readable_within(fd, std::chrono::milliseconds(ms_left(deadline)))) break;
    // Asking for at most n - out.size() bytes leaves whatever follows in the socket for the next
    // read. MSG_DONTWAIT keeps recv from blocking past the deadline if the data poll reported is
    // gone; EAGAIN then leads back to the wait.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string read_to_eof(int fd, bool& eof, std::chrono::milliseconds limit) {
  std::string out;
  eof = false;
  const auto deadline = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    if (!readable_within(fd, std::chrono::milliseconds(ms_left(deadline)))) return out;
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) {
      // A reset counts as the end as well: a peer that closes with unread data sends RST in place
      // of FIN. Other errors and a time-out leave eof false, and the bytes read so far are
      // returned either way.
      eof = errno == ECONNRESET;
      return out;
    }
    if (r == 0) {
      eof = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(r));
  }
}

std::vector<uint16_t> connecting_ports(uint16_t remote_port) {
  std::vector<uint16_t> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state != "02") continue;  // SYN_SENT
    // Addresses are hex text such as 0100007F:1F90, so the part after the colon is parsed in base
    // 16, here 8080. Only the remote port is compared, not the address.
    auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) != remote_port) continue;
    out.push_back(
        static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
  }
  return out;
}

std::string fd_target(int fd) {
  char buf[256];
  auto path = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating NUL, so the string is built from the returned length; a target
  // beyond 256 bytes is cut.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::multiset<std::string> open_fd_targets() {
  std::multiset<std::string> targets;
  DIR* dir = ::opendir("/proc/self/fd");
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    // opendir holds a descriptor of its own that appears in the listing but is gone once this
    // function returns.
    if (fd == own) continue;
    // A descriptor closed since the listing has no target any more.
    if (auto target = fd_target(fd); !target.empty()) targets.insert(std::move(target));
  }
  ::closedir(dir);
  return targets;
}

bool wait_door(DoorState& state, const std::function<bool(const DoorFields&)>& pred,
               std::chrono::milliseconds limit) {
  auto lk = state.lock.lock_ignoring_poison();
  // The predicate runs with the door's lock held, so it must not call helpers that take the lock
  // again, such as snapshot.
  return lk.wait_until(state.changed, Clock::now() + limit, [&](DoorFields& f) { return pred(f); });
}

CheckedStream::CheckedStream(uint64_t seed) {
  // An odd block size keeps block edges away from page and pipe sizes.
  base_.resize((1 << 20) + 13);
  std::mt19937_64 rng(seed);
  // Fills whole words only: of 1048589 bytes, 131073 words cover 1048584 and the last 5 stay zero.
  // The same seed gives the same block, so sender and receiver may use separate objects.
  for (size_t i = 0; i + 8 <= base_.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&base_[i], &v, 8);
  }
}

void CheckedStream::block(uint64_t k, std::vector<char>& out) const {
  out = base_;
  std::memcpy(out.data(), &k, sizeof k);
}

bool CheckedStream::send(int fd, uint64_t total) const {
  std::vector<char> blk;
  uint64_t sent = 0;
  // Block numbers start at 0 in each call, so a receive has to begin where a send began. The last
  // block is cut to fit: a total of 3000000 is two full blocks and 902822 bytes of block 2.
  for (uint64_t k = 0; sent < total; ++k) {
    block(k, blk);
    size_t len = static_cast<size_t>(std::min<uint64_t>(blk.size(), total - sent));
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::send(fd, blk.data() + off, len - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    sent += len;
  }
  return true;
}

std::string CheckedStream::receive(int fd, uint64_t total) const {
  std::vector<char> want, got(base_.size());
  uint64_t received = 0;
  for (uint64_t k = 0; received < total; ++k) {
    block(k, want);
    size_t len = static_cast<size_t>(std::min<uint64_t>(want.size(), total - received));
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::recv(fd, got.data() + off, len - off, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return "receive failed after " + std::to_string(received + off) +
               " bytes: " + std::strerror(errno);
      if (n == 0) return "stream ended after " + std::to_string(received + off) + " bytes";
      off += static_cast<size_t>(n);
    }
    // Compares len bytes only, since a shorter last block leaves older data behind it in got.
    if (std::memcmp(want.data(), got.data(), len) != 0) {
      return "block " + std::to_string(k) + " differs";
    }
    received += len;
  }
  return {};
}

DoorOptions quick(CopyMode mode) {
  DoorOptions o;
  o.copy = mode;
  o.timings.connect_retry = 10ms;
  return o;
}

namespace {

// Every door a test starts is stopped and its threads joined once the tests are done, so that no
// relay or accept thread outlives the test process unjoined.
std::mutex g_doors_lock;
std::vector<FrontDoor> g_doors;

class StopDoors : public ::testing::Environment {
 public:
  void TearDown() override {
    // Swapping the list out frees the lock before the stops, each of which may take up to 20 s.
    std::vector<FrontDoor> doors;
    {
      std::lock_guard held(g_doors_lock);
      doors.swap(g_doors);
    }
    // Some tests have already stopped a door that is tracked here, so stop_front_door must return
    // true for a second stop too.
    for (const FrontDoor& door : doors) EXPECT_TRUE(stop_front_door(door, 20s));
  }
};

// The initializer registers the environment before main runs. gtest owns the object and deletes
// it, so nothing here may.
[[maybe_unused]] const ::testing::Environment* const g_stop_doors =
    ::testing::AddGlobalTestEnvironment(new StopDoors);

}  // namespace

void track_door(const FrontDoor& door) {
  std::lock_guard held(g_doors_lock);
  g_doors.push_back(door);
}

FrontDoor open_door(DoorOptions options) {
  auto door = open_front_door("0123456789abcdef0123456789abcdef", std::move(options));
  if (!door) {
    ADD_FAILURE() << "open_front_door: " << door.message();
    // There is no door to return, and a recorded failure alone would let the test carry on.
    std::abort();
  }
  // Has to come before the move below, which takes the value out of door.
  track_door(*door);
  return std::move(door).value();
}

Linked link(const FrontDoor& door, int host_listener) {
  Linked l;
  l.client = tcp_connect(door.port);
  // The pairing rests on order: the next connection at the listener is taken for this client's.
  // That holds when links are made one at a time with no other relay still connecting. Without a
  // target set on the door, this wait runs out and host is invalid.
  l.host = accept_within(host_listener);
  EXPECT_TRUE(l.host.valid()) << "the relay never reached the host";
  return l;
}

// The lengths are those of "up " and "down " plus the tag, so tag "7" reads 4 bytes and then 6.
// Stray bytes from an earlier exchange show up as a mismatch.
void expect_round_trip(Linked& l, const std::string& tag) {
  send_all(l.client.get(), "up " + tag);
  EXPECT_EQ(read_exact(l.host.get(), 3 + tag.size()), "up " + tag);
  send_all(l.host.get(), "down " + tag);
  EXPECT_EQ(read_exact(l.client.get(), 5 + tag.size()), "down " + tag);
}

bool relays_gone(DoorState& state) {
  return wait_door(state,
                   [](const DoorFields& f) { return f.live_relays == 0 && f.registry.empty(); });
}

DoorFields snapshot(DoorState& state) {
  // Ignoring poison lets tests look at a door whose lock they have broken on purpose. The copy's
  // registry keeps its default value and says nothing about the door.
  auto lk = state.lock.lock_ignoring_poison();
  DoorFields copy;
  copy.generation = lk->generation;
  copy.next_relay_id = lk->next_relay_id;
  copy.live_relays = lk->live_relays;
  copy.paused_relays = lk->paused_relays;
  copy.target = lk->target;
  copy.pause_requested = lk->pause_requested;
  copy.accept_paused = lk->accept_paused;
  return copy;
}

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An empty non-blocking pipe ends the loop with EAGAIN; a blocking one would hang while its
    // writer is open. Reading consumes the text, so the next drain returns only newer lines.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

size_t count_lines(const std::string& text, const std::string& line) {
  size_t n = 0;
  // Counts matches anywhere in the text, overlapping ones included, so "aa" is found twice in
  // "aaa". Ending the searched text in a newline keeps it from matching the start of a longer
  // line.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// gtest puts this into the test's name, so the names must differ and hold only letters, digits or
// underscores.
std::string copy_mode_name(const ::testing::TestParamInfo<CopyMode>& info) {
  return info.param == CopyMode::kSplice ? "Splice" : "Buffer";
}

}  // namespace nv::test
