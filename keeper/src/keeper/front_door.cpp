// The front door's listener, shared state, accept thread, target, registry and pause handshake.
// The relays' own loop is in front_door_relay.cpp.
#include "keeper/front_door.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/os_error.h"
#include "base/syscall.h"
#include "keeper/front_door_relay.h"

namespace nv {

using namespace door_detail;
using Clock = std::chrono::steady_clock;

namespace door_detail {

void raise_wake(DoorState& state) {
  uint64_t one = 1;
  // Cannot fail short of a counter overflow, which takes 2^64 pauses.
  (void)retry_eintr([&] { return ::write(state.wake.get(), &one, sizeof one); });
}

void drain_wake(DoorState& state) {
  uint64_t count = 0;
  (void)retry_eintr([&] { return ::read(state.wake.get(), &count, sizeof count); });
}

void finish_relay(DoorState& state, uint64_t id) {
  if (auto lk = state.lock.lock()) {
    (*lk)->registry.erase(id);
    if ((*lk)->live_relays > 0) --(*lk)->live_relays;
  }
  state.changed.notify_all();
}

void block_sigpipe_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace door_detail

namespace {

Result<UniqueFd> make_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_os_error();
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return last_os_error();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return last_os_error();
  }
  if (::listen(fd.get(), 128) != 0) return last_os_error();
  return fd;
}

int default_accept(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Errors that concern the one connection being accepted: the next accept can succeed at once.
bool per_connection_error(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The accept loop's answer to the pause handshake; false when the door was stopped instead.
bool park_accept_loop(DoorState& state) {
  auto lk = state.lock.lock();
  if (!lk) return !state.stopping.load();
  (*lk)->accept_paused = true;
  (*lk)->acknowledged = Clock::now();
  state.changed.notify_all();
  lk->wait(state.changed,
           [&](DoorFields& f) { return !f.pause_requested || state.stopping.load(); });
  (*lk)->accept_paused = false;
  return !state.stopping.load();
}

// Waits out the accept back-off; a pause request cuts it short so the handshake is not delayed.
void accept_backoff(DoorState& state) {
  auto ms = state.options.timings.accept_backoff;
  if (state.lock.poisoned()) {
    std::this_thread::sleep_for(ms);  // no pause can come any more; wake would stay readable
    return;
  }
  pollfd p{state.wake.get(), POLLIN, 0};
  (void)::poll(&p, 1, static_cast<int>(ms.count()));
}

// One message per run of failures of the same kind; the run ends with the next success.
class Burst {
 public:
  void fail(DoorState& state, std::string_view message) {
    if (burst_.begins()) log_line_to(state.options.log_fd, kTagKeeper, message);
  }
  void end() { burst_.end(); }

 private:
  FailureBurst burst_;
};

}  // namespace

Result<FrontDoor> new_door_state(UniqueFd listener, std::string token,
                                 std::optional<uint16_t> target, DoorOptions options) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return last_os_error();
  }
  uint16_t port;
  if (addr.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  } else {
    return Error("invalid argument", EINVAL);
  }
  NV_TRY(set_nonblocking(listener.get(), true));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return last_os_error();

  auto state = std::make_shared<DoorState>();
  state->wake = std::move(wake);
  state->options = std::move(options);
  if (!state->options.accept_fn) state->options.accept_fn = default_accept;
  (*state->lock.lock())->target = target;

  FrontDoor door;
  door.token = std::move(token);
  door.state = std::move(state);
  door.listener = std::make_shared<UniqueFd>(std::move(listener));
  door.port = port;
  return door;
}

uint64_t relay_limit_for(uint64_t open_files) {
  constexpr uint64_t kMostRelays = 256;
  uint64_t kept = std::min<uint64_t>(open_files / 2, 1024);
  uint64_t relays = (open_files - kept) / kDescriptorsPerRelay;
  return std::clamp<uint64_t>(relays, 1, kMostRelays);
}

Result<FrontDoor> open_front_door(std::string token, DoorOptions options) {
  UniqueFd listener = NV_TRY(make_listener());
  FrontDoor door = NV_TRY(
      new_door_state(std::move(listener), std::move(token), std::nullopt, std::move(options)));
  NV_TRY(spawn_front_door_thread(door));
  return door;
}

Result<ReopenedDoor> reopen_front_door(UniqueFd listener, std::optional<uint16_t> target,
                                       std::vector<RelayPair> relays, std::string token,
                                       DoorOptions options) {
  auto door = new_door_state(std::move(listener), std::move(token), target, std::move(options));
  if (!door) {
    close_relay_descriptors(relays);
    return std::move(door).error();
  }
  return ReopenedDoor{std::move(door).value(), std::move(relays)};
}

Result<void> spawn_front_door_thread(const FrontDoor& door) {
  auto started =
      door.state->threads.start([door](std::stop_token) { run_front_door_accept_loop(door); });
  if (!started) return os_error(started.error().os_code() != 0 ? started.error().os_code() : EAGAIN);
  return {};
}

void run_front_door_accept_loop(FrontDoor door) {
  DoorState& state = *door.state;
  const DoorOptions& opts = state.options;
  Burst errors, full, no_thread;
  pollfd fds[2] = {{door.listener->get(), POLLIN, 0}, {state.wake.get(), POLLIN, 0}};
  for (;;) {
    if (state.stopping.load()) return;
    if (state.pausing.load(std::memory_order_acquire) && !park_accept_loop(state)) return;
    // With a broken lock there is no handshake any more, and a still readable wake would spin:
    // the loop then looks for a stop between bounded waits instead.
    int wait_ms = -1;
    if (state.lock.poisoned()) {
      fds[1].fd = -1;
      wait_ms = static_cast<int>(opts.timings.accept_backoff.count());
    }
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno != EINTR) accept_backoff(state);
      continue;
    }
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;

    int fd = opts.accept_fn(fds[0].fd);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        errors.end();
        continue;
      }
      std::string message = std::string(kAcceptFailed) + os_error_text(err);
      if (per_connection_error(err)) {
        log_line_to(opts.log_fd, kTagKeeper, message);
        continue;
      }
      // Out of descriptors, memory or buffers: the pending connection stays in the backlog and
      // the listener stays readable, so retrying at once would spin and flood the log.
      errors.fail(state, message);
      accept_backoff(state);
      continue;
    }
    errors.end();
    UniqueFd conn(fd);
    (void)set_nonblocking(conn.get(), false);

    uint64_t live = 0;
    if (auto lk = state.lock.lock()) live = (*lk)->live_relays;
    if (live >= opts.max_relays) {
      full.fail(state, std::string(kDoorFull) + std::to_string(live) + std::string(kDoorFullTail));
      continue;  // conn closes here
    }
    full.end();

    auto started = adopt_relay(door, RelayPair{std::move(conn), UniqueFd(), {}});
    if (!started) {
      no_thread.fail(state, std::string(kRelayStartFailed) + started.message());
      accept_backoff(state);
      continue;
    }
    no_thread.end();
  }
}

void set_door_target(DoorState& state, std::optional<uint16_t> port) {
  if (auto lk = state.lock.lock()) {
    if ((*lk)->target != port) {
      (*lk)->target = port;
      ++(*lk)->generation;
    }
  }
  state.changed.notify_all();
}

uint64_t register_relay(DoorState& state, int client_fd, int host_fd) {
  uint64_t id = 0;
  if (auto lk = state.lock.lock()) {
    DoorFields& f = **lk;
    id = f.next_relay_id++;
    ++f.live_relays;
    // Without a client duplicate there is no entry; the relay still counts as live and ends once
    // it has reached the host.
    if (auto client = UniqueFd::duplicate_of(client_fd)) {
      RelayEntry entry;
      entry.client = std::move(client).value();
      if (host_fd >= 0) {
        if (auto host = UniqueFd::duplicate_of(host_fd)) entry.host = std::move(host).value();
      }
      f.registry.emplace(id, std::move(entry));
    }
  }
  // A pause requester or anyone counting relays sees the new one.
  state.changed.notify_all();
  return id;
}

Result<uint64_t> adopt_relay(const FrontDoor& door, RelayPair pair) {
  std::shared_ptr<DoorState> state = door.state;
  uint64_t id = register_relay(*state, pair.client.get(), pair.host.get());
  // The thread keeps a copy of the handle, so the listener lives as long as any relay. The pair
  // rides in a shared box because the thread's body must be copyable.
  auto box = std::make_shared<RelayPair>(std::move(pair));
  auto started = state->threads.start([door, id, box](std::stop_token) {
    block_sigpipe_in_this_thread();
    relay_front_door_connection(door.state, id, std::move(box->client), std::move(box->host),
                                std::move(box->held));
  });
  if (!started) {
    box.reset();  // no thread took the descriptors: they close here
    finish_relay(*state, id);
    return os_error(started.error().os_code() != 0 ? started.error().os_code() : EAGAIN);
  }
  return id;
}

bool wait_while_paused(DoorState& state) {
  auto lk = state.lock.lock();
  if (!lk) return !state.stopping.load();
  ++(*lk)->paused_relays;
  (*lk)->acknowledged = Clock::now();
  state.changed.notify_all();
  lk->wait(state.changed,
           [&](DoorFields& f) { return !f.pause_requested || state.stopping.load(); });
  --(*lk)->paused_relays;
  return !state.stopping.load();
}

void ask_door_pause(DoorState& state) {
  auto lk = state.lock.lock();
  if (!lk || (*lk)->pause_requested) return;
  (*lk)->pause_requested = true;
  state.pausing.store(true, std::memory_order_release);
  raise_wake(state);
  state.changed.notify_all();
}

bool stop_front_door(const FrontDoor& door, std::chrono::milliseconds limit) {
  DoorState& state = *door.state;
  {
    // Under the lock, so that no waiter checks the flag and then misses the wake-up.
    auto lk = state.lock.lock();
    state.stopping.store(true);
    state.pausing.store(true, std::memory_order_release);
    raise_wake(state);  // never drained again: every poll of the door returns from now on
  }
  state.changed.notify_all();
  return state.threads.stop_and_join(limit);
}

Result<void> start_paused_door(ReopenedDoor& reopened) {
  ask_door_pause(*reopened.door.state);
  for (auto& pair : reopened.relays) {
    if (auto adopted = adopt_relay(reopened.door, std::move(pair)); !adopted) {
      log_line_to(reopened.door.state->options.log_fd, kTagHandoff,
                  "could not resume a front door connection: " + adopted.message());
    }
  }
  reopened.relays.clear();
  return spawn_front_door_thread(reopened.door);
}

Result<DoorFreeze> freeze_front_door(const FrontDoor& door, std::vector<UniqueFd>& fds,
                                     std::chrono::milliseconds limit) {
  DoorState& state = *door.state;
  const auto deadline = Clock::now() + limit;
  ask_door_pause(state);
  auto lk = state.lock.lock();
  if (!lk) return Error("front door lock poisoned");
  bool paused = lk->wait_until(state.changed, deadline, [](DoorFields& f) {
    return f.accept_paused && f.paused_relays == f.live_relays;
  });
  if (!paused) {
    lk.reset();
    resume_front_door(state);
    return Error("a front door connection did not pause in time");
  }

  const size_t mark = fds.size();
  auto fail = [&](Error error) -> Error {
    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(mark), fds.end());
    lk.reset();
    resume_front_door(state);
    return error;
  };
  DoorFreeze out;
  auto listener = push_dup_descriptor(fds, door.listener->get());
  if (!listener) return fail(std::move(listener).error());
  out.listener = *listener;
  for (const auto& [id, entry] : (*lk)->registry) {
    auto client = push_dup_descriptor(fds, entry.client.get());
    if (!client) return fail(std::move(client).error());
    std::optional<size_t> host;
    if (entry.host) {
      auto h = push_dup_descriptor(fds, entry.host.get());
      if (!h) return fail(std::move(h).error());
      host = *h;
    }
    out.relays.emplace_back(*client, host);
    out.held.push_back(entry.held);
  }
  out.target = (*lk)->target;
  out.acknowledged = (*lk)->acknowledged;
  return out;
}

void resume_front_door(DoorState& state) {
  if (auto lk = state.lock.lock()) {
    (*lk)->pause_requested = false;
    drain_wake(state);
  } else {
    drain_wake(state);
  }
  state.pausing.store(false, std::memory_order_release);
  state.changed.notify_all();
}

void close_relay_descriptors(std::vector<RelayPair>& pairs) {
  pairs.clear();
}

}  // namespace nv
