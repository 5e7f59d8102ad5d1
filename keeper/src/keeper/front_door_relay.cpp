// A front door relay, run on its own thread: waits for a target, connects to the host, then copies
// bytes both ways until either side closes. The thread owns its two connections; the registry only
// holds duplicates of them.
//
// Bytes move with splice through one pipe per direction, so they never pass through user memory;
// every pipe is drained before the relay looks at the pause flag again. A relay whose receiver
// stops reading parks in the middle of a delivery instead: it takes the undelivered bytes out of
// the pipe and publishes them in its registry entry, so a hand-over carries them with the
// connections and never waits for a client that does not read.
#include "keeper/front_door_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "base/syscall.h"
#include "keeper/front_door.h"

namespace nv {

using namespace door_detail;
using Clock = std::chrono::steady_clock;

namespace {

// The fallback buffer, allocated once per relay.
constexpr size_t kBufferSize = 64 * 1024;
// A direction whose pipe fills up is carrying bulk data: a larger pipe halves the system calls.
// Only such directions grow, because every pipe's size counts against the user's pipe limit.
constexpr int kBulkPipeSize = 1024 * 1024;

// Relays spinning at the same moment, process-wide. More spinners than this would take CPU time
// from the very threads whose answers they wait for.
std::atomic<int> g_spinners{0};

int spin_slots() {
  static const int slots = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 4);
  return slots;
}

bool take_spin_slot() {
  int cur = g_spinners.load(std::memory_order_relaxed);
  while (cur < spin_slots()) {
    if (g_spinners.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void shut(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}

// A connect to 127.0.0.1:port that gives up after `timeout`; the socket comes back blocking.
Result<UniqueFd> connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return last_os_error();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return last_os_error();
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return os_error(ETIMEDOUT);
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return last_os_error();
      if (r == 0) return os_error(ETIMEDOUT);
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return last_os_error();
    if (err != 0) return os_error(err);
  }
  NV_TRY(set_nonblocking(fd.get(), false));
  return fd;
}

void set_relay_options(int fd, std::chrono::milliseconds send_timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(send_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((send_timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits for the target and connects to it, the relay's first half. Returns the host
// connection, or nothing when the relay gives up; the client has then been shut down, unless the
// door was stopped.
UniqueFd connect_to_target(DoorState& state, uint64_t id, int client) {
  const DoorTimings& t = state.options.timings;
  const auto deadline = Clock::now() + t.target_wait;
  for (;;) {
    uint16_t port = 0;
    uint64_t generation = 0;
    for (;;) {
      auto lk = state.lock.lock();
      if (!lk) {
        shut(client);
        return {};
      }
      if (state.stopping.load()) return {};  // the client is left as it is
      if ((*lk)->pause_requested) {
        lk.reset();
        if (!wait_while_paused(state)) return {};  // stopped: the client is left as it is
        continue;
      }
      if ((*lk)->target) {
        port = *(*lk)->target;
        generation = (*lk)->generation;
        break;
      }
      if (Clock::now() >= deadline) {
        lk.reset();
        shut(client);
        return {};
      }
      state.changed.wait_until(lk->native(), deadline);
    }

    auto conn = connect_loopback(port, t.connect_timeout);
    if (!conn) {
      if (Clock::now() >= deadline) {
        shut(client);
        return {};
      }
      // Retry after a pause; a new target or a pause request cuts it short.
      auto lk = state.lock.lock();
      if (!lk) {
        shut(client);
        return {};
      }
      lk->wait_until(state.changed, Clock::now() + t.connect_retry, [&](DoorFields& f) {
        return f.pause_requested || f.generation != generation || state.stopping.load();
      });
      continue;
    }

    UniqueFd host = std::move(conn).value();
    auto lk = state.lock.lock();
    if (!lk) {
      shut(host.get());
      shut(client);
      return {};
    }
    if ((*lk)->generation != generation) {
      lk.reset();
      shut(host.get());
      continue;  // the target moved during the connect: start over with the new one
    }
    auto entry = (*lk)->registry.find(id);
    if (entry == (*lk)->registry.end()) {
      shut(host.get());
      lk.reset();
      shut(client);
      return {};
    }
    auto dup = host.duplicate();
    entry->second.host = dup ? std::move(dup).value() : UniqueFd();
    return host;
  }
}

// Parks a relay in the middle of a delivery: publishes the bytes it holds for the other side
// (`dir` 0 towards the host, 1 towards the client) so that a hand-over carries them, waits out the
// pause and takes them back. False ends the relay.
class Parker {
 public:
  Parker(DoorState& state, uint64_t id, int client, int host)
      : state_(state), id_(id), client_(client), host_(host) {}

  // Whether a pause is being asked for; reads the wake hint only.
  bool pausing() const { return state_.pausing.load(std::memory_order_acquire); }
  // The wake descriptor to watch beside a send, -1 once the lock is broken.
  int wake() const { return state_.lock.poisoned() ? -1 : state_.wake.get(); }

  bool park(int dir, const std::string& held) {
    publish(dir, held);
    if (!set_copying(client_, host_, false)) return false;
    if (!wait_while_paused(state_)) return false;
    publish(dir, {});
    return set_copying(client_, host_, true);
  }

  // The connections are non-blocking only while this relay copies; a parked relay leaves them
  // blocking, the mode in which a hand-over passes them on.
  static bool set_copying(int client, int host, bool on) {
    return set_nonblocking(client, on).ok() && set_nonblocking(host, on).ok();
  }

 private:
  void publish(int dir, const std::string& held) {
    auto lk = state_.lock.lock();
    if (!lk) return;
    auto entry = (*lk)->registry.find(id_);
    if (entry == (*lk)->registry.end()) return;
    (dir == 0 ? entry->second.held.to_host : entry->second.held.to_client) = held;
  }

  DoorState& state_;
  uint64_t id_;
  int client_, host_;
};

// Waits until `to` takes more, until `deadline`, or until a pause is asked for: 1 writable (or an
// error the next write reports), 0 the deadline passed, -1 a pause.
int wait_writable(int to, int wake, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p[2] = {{to, POLLOUT, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r > 0 && p[0].revents != 0) return 1;
    if (r > 0) return -1;
    if (r == 0 || errno != EINTR) return 0;
  }
}

// Sends `held` to `to` (non-blocking). A receiver that takes nothing for the send time-out ends
// the relay; a pause while it does not read parks the relay with the bytes, and the time-out
// starts again after the pause. False ends the relay.
bool send_held(Parker& parker, int dir, int to, std::string held,
               std::chrono::milliseconds send_timeout) {
  size_t done = 0;
  auto deadline = Clock::now() + send_timeout;
  while (done < held.size()) {
    ssize_t w = retry_eintr([&] {
      return ::send(to, held.data() + done, held.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    int r = wait_writable(to, parker.wake(), deadline);
    if (r == 0) return false;
    if (r < 0 && parker.pausing()) {
      held.erase(0, done);
      done = 0;
      if (!parker.park(dir, held)) return false;
      deadline = Clock::now() + send_timeout;
    }
  }
  return true;
}

// Moves bytes from one connection to the other, by splice through a pipe per direction or through
// one buffer when the pipes cannot be had. Both connections are non-blocking while copying: a
// chunk read from one side must reach the other within the send time-out. (A blocking send with
// SO_SNDTIMEO restarts its clock at every call, and a splice into a socket makes several such
// calls, so a peer that lets a few bytes in now and then could hold a relay for minutes.)
class Copier {
 public:
  Copier(CopyMode mode, std::chrono::milliseconds send_timeout, Parker& parker)
      : send_timeout_(send_timeout), parker_(parker) {
    if (mode == CopyMode::kSplice) {
      for (Direction& d : dirs_) {
        auto p = make_pipe();
        if (!p) {
          spliced_ = false;
          break;
        }
        d.read = std::move(p->read);
        d.write = std::move(p->write);
        int size = ::fcntl(d.write.get(), F_GETPIPE_SZ);
        d.capacity = size > 0 ? static_cast<size_t>(size) : 4096;
      }
    } else {
      spliced_ = false;
    }
    if (!spliced_) {
      for (Direction& d : dirs_) d = Direction{};
      buffer_.resize(kBufferSize);
    }
  }

  // Relays what `from` has to `to`; false ends the relay (end of stream, an error, or a chunk
  // that the other side did not take within the send time-out). Sets `moved` when bytes went
  // through. Every byte read has been sent, or the relay ends, when it returns.
  bool pump(int dir, int from, int to, bool& moved) {
    return spliced_ ? pump_spliced(dir, dirs_[dir], from, to, moved)
                    : pump_buffered(dir, from, to, moved);
  }

 private:
  struct Direction {
    UniqueFd read, write;
    size_t capacity = 0;
    bool grown = false;
  };

  // `write` moves up to `left` bytes to `to` without blocking: the count, or -1 with errno. When
  // a pause comes while `to` does not read, `rest` gives the `left` bytes not yet written, and they
  // are delivered as held bytes.
  template <typename Write, typename Rest>
  bool deliver(int dir, int to, size_t left, Write write, Rest rest) {
    const auto deadline = Clock::now() + send_timeout_;
    while (left > 0) {
      ssize_t w = retry_eintr([&] { return write(left); });
      if (w > 0) {
        left -= static_cast<size_t>(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int r = wait_writable(to, parker_.wake(), deadline);
        if (r == 0) return false;
        if (r < 0 && parker_.pausing()) {
          std::string held;
          if (!rest(left, held)) return false;
          return send_held(parker_, dir, to, std::move(held), send_timeout_);
        }
      } else {
        return false;  // an error, or a write that took nothing
      }
    }
    return true;
  }

  bool pump_spliced(int dir, Direction& d, int from, int to, bool& moved) {
    ssize_t n = retry_eintr([&] {
      return ::splice(from, nullptr, d.write.get(), nullptr, d.capacity,
                      SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    });
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    if (!d.grown && static_cast<size_t>(n) >= d.capacity) {
      d.grown = true;
      int size = ::fcntl(d.write.get(), F_SETPIPE_SZ, kBulkPipeSize);
      if (size > 0) d.capacity = static_cast<size_t>(size);
    }
    auto write = [&](size_t left) {
      return ::splice(d.read.get(), nullptr, to, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    };
    // The pipe holds exactly the bytes not yet written: read them out into memory.
    auto rest = [&](size_t left, std::string& held) {
      held.resize(left);
      size_t got = 0;
      while (got < left) {
        ssize_t r =
            retry_eintr([&] { return ::read(d.read.get(), held.data() + got, left - got); });
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
      }
      return true;
    };
    if (!deliver(dir, to, static_cast<size_t>(n), write, rest)) return false;
    moved = true;
    return true;
  }

  bool pump_buffered(int dir, int from, int to, bool& moved) {
    ssize_t n =
        retry_eintr([&] { return ::recv(from, buffer_.data(), buffer_.size(), MSG_DONTWAIT); });
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    const char* end = buffer_.data() + n;
    auto write = [&](size_t left) {
      return ::send(to, end - left, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    auto rest = [&](size_t left, std::string& held) {
      held.assign(end - left, left);
      return true;
    };
    if (!deliver(dir, to, static_cast<size_t>(n), write, rest)) return false;
    moved = true;
    return true;
  }

  std::chrono::milliseconds send_timeout_;
  Parker& parker_;
  bool spliced_ = true;
  Direction dirs_[2];
  std::vector<char> buffer_;
};

// Whether a relay spins before it sleeps: only while spinning pays, that is while the answer to
// what it just relayed keeps coming back within the spin. A relay whose traffic is slower stops
// spinning and tries again now and then, so that busy relays do not burn CPU for nothing.
class SpinPolicy {
 public:
  bool should_spin() {
    ++rounds_;
    return misses_ < kMaxMisses || rounds_ % kRetryEvery == 0;
  }
  void record(bool caught) { misses_ = caught ? 0 : std::min(misses_ + 1, kMaxMisses); }

 private:
  static constexpr int kMaxMisses = 2;
  static constexpr uint32_t kRetryEvery = 64;
  int misses_ = 0;
  uint32_t rounds_ = 0;
};

// Waits for input on the polled descriptors, first polling without sleeping for up to `spin`
// when that is worth it and a spin slot is free.
int wait_for_input(pollfd* fds, std::chrono::microseconds spin, SpinPolicy& policy) {
  if (spin.count() > 0 && policy.should_spin() && take_spin_slot()) {
    const auto until = Clock::now() + spin;
    int r;
    do {
      r = ::poll(fds, 3, 0);
    } while (r == 0 && Clock::now() < until);
    g_spinners.fetch_sub(1, std::memory_order_relaxed);
    policy.record(r != 0);
    if (r != 0) return r;
  }
  // Without the wake (a broken door lock) a stop is looked for between bounded waits.
  return ::poll(fds, 3, fds[2].fd < 0 ? 100 : -1);
}

void copy_both_ways(DoorState& state, uint64_t id, int client, int host, HeldBytes held) {
  Parker parker(state, id, client, host);
  const auto send_timeout = state.options.timings.send_timeout;
  Copier copier(state.options.copy, send_timeout, parker);
  pollfd fds[3] = {{client, POLLIN, 0}, {host, POLLIN, 0}, {state.wake.get(), POLLIN, 0}};
  auto set_copying = Parker::set_copying;
  if (!set_copying(client, host, true)) return;
  // Bytes an earlier keeper held for a side that was not reading go first, in their order.
  if (!held.to_host.empty() && !send_held(parker, 0, host, std::move(held.to_host), send_timeout)) {
    return;
  }
  if (!held.to_client.empty() &&
      !send_held(parker, 1, client, std::move(held.to_client), send_timeout)) {
    return;
  }
  bool just_moved = false;
  SpinPolicy spin_policy;
  for (;;) {
    if (state.stopping.load()) return;
    if (state.pausing.load(std::memory_order_acquire)) {
      if (!set_copying(client, host, false)) return;
      if (!wait_while_paused(state)) return;
      if (!set_copying(client, host, true)) return;
    }
    // With a broken lock there is no handshake any more, and a still readable wake would spin.
    if (state.lock.poisoned()) fds[2].fd = -1;
    int ready = wait_for_input(
        fds, just_moved ? state.options.timings.spin : std::chrono::microseconds::zero(),
        spin_policy);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    just_moved = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      bool moved = false;
      if (!copier.pump(i, fds[i].fd, fds[1 - i].fd, moved)) return;
      just_moved = just_moved || moved;
    }
  }
}

}  // namespace

void relay_front_door_connection(std::shared_ptr<DoorState> state_ref, uint64_t id, UniqueFd client,
                                 UniqueFd host, HeldBytes held) {
  DoorState& state = *state_ref;
  // A relay started in a paused door (a take-over before its commit) touches nothing, not even
  // its descriptors' flags, until the door opens.
  bool stopped = state.pausing.load(std::memory_order_acquire) && !wait_while_paused(state);
  if (!stopped && !host) host = connect_to_target(state, id, client.get());
  if (!stopped && host) {
    set_relay_options(client.get(), state.options.timings.send_timeout);
    set_relay_options(host.get(), state.options.timings.send_timeout);
    copy_both_ways(state, id, client.get(), host.get(), std::move(held));
    // A stopped door leaves the connections to whoever else holds them: only its own
    // descriptors close.
    if (!state.stopping.load()) {
      shut(client.get());
      shut(host.get());
    }
    host.reset();
  }
  // Closed before the relay stops counting as live, so that a waiter who sees it finished also
  // sees its descriptors gone.
  client.reset();
  finish_relay(state, id);
}

}  // namespace nv
