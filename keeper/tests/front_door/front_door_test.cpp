// The front door over real loopback sockets: relaying, target changes, deadlines, the registry,
// the pause handshake, a freeze and reopen as a hand-over does it, and accept failures.
#include "keeper/front_door.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "test_net.h"

namespace nv {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

DoorOptions quick(CopyMode mode = CopyMode::kSplice) {
  DoorOptions o;
  o.copy = mode;
  o.timings.connect_retry = 10ms;
  return o;
}

FrontDoor open_door(DoorOptions options = quick()) {
  auto door = open_front_door("0123456789abcdef0123456789abcdef", std::move(options));
  if (!door) {
    ADD_FAILURE() << "open_front_door: " << door.message();
    std::abort();
  }
  return std::move(door).value();
}

// One relayed connection: the client's end and the end the test host accepted.
struct Linked {
  UniqueFd client;
  UniqueFd host;
};

Linked link(const FrontDoor& door, int host_listener) {
  Linked l;
  l.client = tcp_connect(door.port);
  l.host = accept_within(host_listener);
  EXPECT_TRUE(l.host.valid()) << "the relay never reached the host";
  return l;
}

void expect_round_trip(Linked& l, const std::string& tag) {
  send_all(l.client.get(), "up " + tag);
  EXPECT_EQ(read_exact(l.host.get(), 3 + tag.size()), "up " + tag);
  send_all(l.host.get(), "down " + tag);
  EXPECT_EQ(read_exact(l.client.get(), 5 + tag.size()), "down " + tag);
}

bool relays_gone(DoorState& state) {
  return wait_door(state, [](const DoorFields& f) { return f.live_relays == 0 && f.registry.empty(); });
}

DoorFields snapshot(DoorState& state) {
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

// Everything the door wrote to its log descriptor so far.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

size_t count_lines(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

class FrontDoorCopy : public ::testing::TestWithParam<CopyMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, FrontDoorCopy,
                         ::testing::Values(CopyMode::kSplice, CopyMode::kBuffer),
                         [](const auto& info) {
                           return info.param == CopyMode::kSplice ? "Splice" : "Buffer";
                         });

TEST(FrontDoor, ListensOnLoopbackWithoutTarget) {
  FrontDoor door = open_door();
  ASSERT_NE(door.port, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(door.listener->get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(addr.sin_port), door.port);
  EXPECT_TRUE(::fcntl(door.listener->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(door.listener->get(), F_GETFL) & O_NONBLOCK);
  DoorFields f = snapshot(*door.state);
  EXPECT_FALSE(f.target.has_value());
  EXPECT_EQ(f.generation, 0u);
  EXPECT_EQ(f.live_relays, 0u);
}

TEST(FrontDoor, TargetGenerationMovesOnlyOnChange) {
  uint16_t unused;
  UniqueFd listener = tcp_listen(unused);
  auto made = new_door_state(std::move(listener), "t", std::nullopt);
  ASSERT_TRUE(made.ok()) << made.message();
  DoorState& state = *made->state;
  struct Step {
    std::optional<uint16_t> port;
    uint64_t generation;
  };
  const Step steps[] = {
      {std::nullopt, 0},  // clearing an absent target
      {5000, 1},         {5000, 1},          // the same port twice
      {5001, 2},         {std::nullopt, 3},  {std::nullopt, 3},
  };
  for (const Step& s : steps) {
    set_door_target(state, s.port);
    DoorFields f = snapshot(state);
    EXPECT_EQ(f.target, s.port);
    EXPECT_EQ(f.generation, s.generation);
  }
}

TEST(FrontDoor, OpeningErrors) {
  struct Row {
    const char* name;
    std::function<UniqueFd()> listener;
    std::string error;
  };
  const Row rows[] = {
      {"not a socket",
       [] { return std::move(make_pipe()->read); },
       "Socket operation on non-socket (os error 88)"},
      {"not an internet address",
       [] {
         UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         return fd;
       },
       "invalid argument"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto pair = make_socket_pair();
    ASSERT_TRUE(pair.ok());
    const int client = pair->first.get(), host = pair->second.get();
    std::vector<RelayPair> relays;
    relays.push_back(RelayPair{std::move(pair->first), std::move(pair->second)});
    auto reopened = reopen_front_door(row.listener(), 4000, std::move(relays), "t");
    ASSERT_FALSE(reopened.ok());
    EXPECT_EQ(reopened.message(), row.error);
    // The relay descriptors were closed with the failure.
    EXPECT_EQ(::fcntl(client, F_GETFD), -1);
    EXPECT_EQ(::fcntl(host, F_GETFD), -1);
  }
}

TEST_P(FrontDoorCopy, RelaysGibibyteEachWayByteExact) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  FrontDoor door = open_door(quick(GetParam()));
  UniqueFd client = tcp_connect(door.port);
  constexpr uint64_t kTotal = 1ull << 30;
  const CheckedStream up(1), down(2);

  // The client starts sending before the door knows where the host is.
  std::jthread client_sends([&] { EXPECT_TRUE(up.send(client.get(), kTotal)); });
  ASSERT_TRUE(wait_door(*door.state, [](const DoorFields& f) { return f.live_relays == 1; }));
  EXPECT_FALSE(readable_within(host_listener.get(), 20ms)) << "relay connected without a target";
  set_door_target(*door.state, host_port);
  UniqueFd host = accept_within(host_listener.get());
  ASSERT_TRUE(host.valid());

  std::string up_result = "not run", down_result = "not run";
  {
    std::jthread host_receives([&] { up_result = up.receive(host.get(), kTotal); });
    std::jthread host_sends([&] { EXPECT_TRUE(down.send(host.get(), kTotal)); });
    down_result = down.receive(client.get(), kTotal);
  }
  client_sends.join();
  EXPECT_EQ(up_result, "");
  EXPECT_EQ(down_result, "");

  client.reset();
  bool eof = false;
  EXPECT_EQ(read_to_eof(host.get(), eof), "");
  EXPECT_TRUE(eof);
  EXPECT_TRUE(relays_gone(*door.state));
}

TEST_P(FrontDoorCopy, EndOfStreamFromEitherSideEndsTheRelay) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  FrontDoor door = open_door(quick(GetParam()));
  set_door_target(*door.state, host_port);
  struct Row {
    const char* name;
    bool from_client;
    bool close;  // close instead of shutting down the sending direction only
  };
  const Row rows[] = {
      {"client half-closes", true, false},
      {"host half-closes", false, false},
      {"client closes", true, true},
      {"host closes", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t fds_before = count_open_fds();
    Linked l = link(door, host_listener.get());
    expect_round_trip(l, row.name);
    UniqueFd& closer = row.from_client ? l.client : l.host;
    UniqueFd& other = row.from_client ? l.host : l.client;
    send_all(closer.get(), "last words");
    if (row.close) {
      closer.reset();
    } else {
      ::shutdown(closer.get(), SHUT_WR);
    }
    bool eof = false;
    EXPECT_EQ(read_to_eof(other.get(), eof), "last words");
    EXPECT_TRUE(eof);
    if (!row.close) {
      // The relay shut the half-closed side down as well.
      EXPECT_EQ(read_to_eof(closer.get(), eof), "");
      EXPECT_TRUE(eof);
    }
    EXPECT_TRUE(relays_gone(*door.state));
    l = Linked{};
    EXPECT_EQ(count_open_fds(), fds_before);
  }
}

// The relay writes into a connection that the host has reset. This test process does not ignore
// SIGPIPE, so a signal raised by the relay's write would end it.
TEST_P(FrontDoorCopy, WritingToAResetConnectionEndsTheRelayQuietly) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  FrontDoor door = open_door(quick(GetParam()));
  set_door_target(*door.state, host_port);
  Linked l = link(door, host_listener.get());
  expect_round_trip(l, "before");
  linger abort_on_close{1, 0};
  ::setsockopt(l.host.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  l.host.reset();
  const std::string chunk(1 << 16, 'w');
  for (int i = 0; i < 256; ++i) {
    if (::send(l.client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  }
  EXPECT_TRUE(relays_gone(*door.state));
}

TEST(FrontDoor, RegistryHoldsDuplicatesUntilTheRelayEnds) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  FrontDoor door = open_door();
  set_door_target(*door.state, host_port);
  Linked l = link(door, host_listener.get());
  expect_round_trip(l, "registry");
  {
    auto lk = door.state->lock.lock();
    ASSERT_TRUE(lk.has_value());
    ASSERT_EQ((*lk)->registry.size(), 1u);
    const auto& [id, entry] = *(*lk)->registry.begin();
    EXPECT_EQ(id, 0u);
    ASSERT_TRUE(entry.client.valid());
    ASSERT_TRUE(entry.host.valid());
    for (int fd : {entry.client.get(), entry.host.get()}) {
      EXPECT_GE(fd, 3);
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // The duplicates are the relay's two sockets: the door's end of the client connection and
    // the relay's end of the host connection.
    sockaddr_in a{}, b{};
    socklen_t len = sizeof a;
    ::getpeername(entry.client.get(), reinterpret_cast<sockaddr*>(&a), &len);
    len = sizeof b;
    ::getsockname(l.client.get(), reinterpret_cast<sockaddr*>(&b), &len);
    EXPECT_EQ(a.sin_port, b.sin_port);
    len = sizeof a;
    ::getsockname(entry.host.get(), reinterpret_cast<sockaddr*>(&a), &len);
    len = sizeof b;
    ::getpeername(l.host.get(), reinterpret_cast<sockaddr*>(&b), &len);
    EXPECT_EQ(a.sin_port, b.sin_port);
  }
  l.client.reset();
  EXPECT_TRUE(relays_gone(*door.state));
  // A second relay gets the next id; ids are never reused.
  Linked again = link(door, host_listener.get());
  expect_round_trip(again, "again");
  EXPECT_EQ(snapshot(*door.state).next_relay_id, 2u);
}

TEST(FrontDoor, FollowsTargetChangesWithoutTouchingLiveRelays) {
  uint16_t port_a, port_b;
  UniqueFd host_a = tcp_listen(port_a), host_b = tcp_listen(port_b);
  FrontDoor door = open_door();
  const uint16_t door_port = door.port;
  set_door_target(*door.state, port_a);
  Linked on_a = link(door, host_a.get());
  expect_round_trip(on_a, "a");

  set_door_target(*door.state, port_b);
  Linked on_b = link(door, host_b.get());
  expect_round_trip(on_b, "b");
  expect_round_trip(on_a, "a still");
  EXPECT_EQ(door.port, door_port);

  // The old host going away ends its relays; the client reconnects through the same port.
  on_a.host.reset();
  bool eof = false;
  EXPECT_EQ(read_to_eof(on_a.client.get(), eof), "");
  EXPECT_TRUE(eof);
  Linked again = link(door, host_b.get());
  expect_round_trip(again, "again");
}

TEST(FrontDoor, TargetMovesWhileARelayIsConnecting) {
  struct Row {
    const char* name;
    std::chrono::milliseconds connect_timeout;
    bool old_host_answers_late;  // the connect to the old port completes after the move
  };
  const Row rows[] = {
      {"connect times out", 300ms, false},
      {"connect completes after the move", 3000ms, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A listener with a full accept queue drops new connection attempts: a connect to it hangs.
    uint16_t port_a, port_b;
    UniqueFd host_a = tcp_listen(port_a, 0), host_b = tcp_listen(port_b);
    UniqueFd filler = tcp_connect(port_a);
    DoorOptions options = quick();
    options.timings.connect_timeout = row.connect_timeout;
    FrontDoor door = open_door(options);
    set_door_target(*door.state, port_a);
    UniqueFd client = tcp_connect(door.port);
    const auto deadline = Clock::now() + 20s;
    while (connecting_ports(port_a).empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);  // polling the kernel's table; nothing to wait on
    }
    ASSERT_FALSE(connecting_ports(port_a).empty()) << "the relay never started connecting";

    set_door_target(*door.state, port_b);
    if (row.old_host_answers_late) {
      UniqueFd queued = accept_within(host_a.get());  // the filler; the queue has room again
      UniqueFd late = accept_within(host_a.get());    // the relay's retried connect completes
      ASSERT_TRUE(late.valid());
      bool eof = false;
      EXPECT_EQ(read_to_eof(late.get(), eof), "");
      EXPECT_TRUE(eof) << "the relay kept its connection to the old target";
    }
    Linked l{std::move(client), accept_within(host_b.get())};
    ASSERT_TRUE(l.host.valid());
    expect_round_trip(l, row.name);
  }
}

// The connect time-out at its real length.
TEST(FrontDoor, AbandonsAHangingConnectAfterThreeSeconds) {
  uint16_t port;
  UniqueFd host = tcp_listen(port, 0);
  UniqueFd filler = tcp_connect(port);  // fills the accept queue: further connects hang
  FrontDoor door = open_door(DoorOptions{});
  set_door_target(*door.state, port);
  const auto start = Clock::now();
  UniqueFd client = tcp_connect(door.port);
  std::vector<uint16_t> first;
  const auto deadline = Clock::now() + 20s;
  while ((first = connecting_ports(port)).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);  // polling the kernel's table; nothing to wait on
  }
  ASSERT_EQ(first.size(), 1u);
  // The retry after the time-out connects from another local port.
  for (;;) {
    auto now = connecting_ports(port);
    if (!now.empty() && now[0] != first[0]) break;
    ASSERT_LT(Clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(Clock::now() - start, 3s);
}

TEST(FrontDoor, ClosesTheClientWhenNoHostIsReachedInTime) {
  struct Row {
    const char* name;
    std::optional<uint16_t> target;
  };
  const Row rows[] = {{"no target", std::nullopt}, {"refused port", closed_port()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DoorOptions options = quick();
    options.timings.target_wait = 300ms;
    FrontDoor door = open_door(options);
    set_door_target(*door.state, row.target);
    const auto start = Clock::now();
    UniqueFd client = tcp_connect(door.port);
    send_all(client.get(), "hello?");
    bool eof = false;
    EXPECT_EQ(read_to_eof(client.get(), eof), "");
    EXPECT_TRUE(eof);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_TRUE(relays_gone(*door.state));
  }
}

TEST_P(FrontDoorCopy, SendBlockedPastTheTimeoutEndsTheRelay) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  DoorOptions options = quick(GetParam());
  options.timings.send_timeout = 300ms;
  FrontDoor door = open_door(options);
  set_door_target(*door.state, host_port);
  Linked l = link(door, host_listener.get());
  expect_round_trip(l, "before");
  // The client stops reading; the host keeps sending until the relay gives up on the client.
  std::jthread flood([&] {
    const std::string chunk(1 << 20, 'f');
    for (int i = 0; i < 512; ++i) {
      if (::send(l.host.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
    ADD_FAILURE() << "512 MiB went through to a client that reads nothing";
  });
  EXPECT_TRUE(wait_door(*door.state, [](const DoorFields& f) { return f.live_relays == 0; }));
}

TEST_P(FrontDoorCopy, PauseHoldsManyRelaysStillAndResumeDeliversEverything) {
  constexpr int kRelays = 64;
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  FrontDoor door = open_door(quick(GetParam()));
  set_door_target(*door.state, host_port);
  std::vector<Linked> links;
  for (int i = 0; i < kRelays; ++i) {
    links.push_back(link(door, host_listener.get()));
    expect_round_trip(links.back(), std::to_string(i));
  }

  std::vector<UniqueFd> fds;
  fds.emplace_back();  // the freeze appends after what the caller has
  auto frozen = freeze_front_door(door, fds, 20s);
  ASSERT_TRUE(frozen.ok()) << frozen.message();
  EXPECT_EQ(frozen->listener, 1u);
  EXPECT_EQ(frozen->target, host_port);
  ASSERT_EQ(frozen->relays.size(), static_cast<size_t>(kRelays));
  EXPECT_EQ(fds.size(), 2u + 2 * kRelays);
  for (const auto& [client, host] : frozen->relays) {
    EXPECT_TRUE(host.has_value());
    EXPECT_GE(fds[client].get(), 3);
    EXPECT_TRUE(::fcntl(fds[client].get(), F_GETFD) & FD_CLOEXEC);
  }
  DoorFields paused = snapshot(*door.state);
  EXPECT_TRUE(paused.accept_paused);
  EXPECT_EQ(paused.paused_relays, static_cast<uint64_t>(kRelays));

  // Nothing moves while paused, and a new connection waits in the backlog.
  std::vector<pollfd> watch;
  for (int i = 0; i < kRelays; ++i) {
    send_all(links[i].client.get(), "m" + std::to_string(i));
    send_all(links[i].host.get(), "r" + std::to_string(i));
    watch.push_back({links[i].client.get(), POLLIN, 0});
    watch.push_back({links[i].host.get(), POLLIN, 0});
  }
  UniqueFd late = tcp_connect(door.port);
  watch.push_back({host_listener.get(), POLLIN, 0});
  EXPECT_EQ(::poll(watch.data(), watch.size(), 300), 0) << "bytes moved through a paused door";
  EXPECT_EQ(snapshot(*door.state).live_relays, static_cast<uint64_t>(kRelays));

  resume_front_door(*door.state);
  for (int i = 0; i < kRelays; ++i) {
    const std::string m = "m" + std::to_string(i), r = "r" + std::to_string(i);
    EXPECT_EQ(read_exact(links[i].host.get(), m.size()), m);
    EXPECT_EQ(read_exact(links[i].client.get(), r.size()), r);
    EXPECT_FALSE(readable_within(links[i].host.get(), 0ms)) << "delivered twice";
  }
  Linked late_link{std::move(late), accept_within(host_listener.get())};
  ASSERT_TRUE(late_link.host.valid());
  expect_round_trip(late_link, "late");
  DoorFields after = snapshot(*door.state);
  EXPECT_FALSE(after.pause_requested);
  EXPECT_FALSE(after.accept_paused);
  EXPECT_EQ(after.paused_relays, 0u);
}

TEST(FrontDoor, RelaysWaitingForATargetAnswerThePause) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  FrontDoor door = open_door();
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(tcp_connect(door.port));
  ASSERT_TRUE(wait_door(*door.state, [](const DoorFields& f) { return f.live_relays == 3; }));
  std::vector<UniqueFd> fds;
  auto frozen = freeze_front_door(door, fds, 20s);
  ASSERT_TRUE(frozen.ok()) << frozen.message();
  EXPECT_FALSE(frozen->target.has_value());
  ASSERT_EQ(frozen->relays.size(), 3u);
  for (const auto& relay : frozen->relays) EXPECT_FALSE(relay.second.has_value());

  // A target set while paused is taken up after the resume.
  set_door_target(*door.state, host_port);
  EXPECT_FALSE(readable_within(host_listener.get(), 100ms));
  resume_front_door(*door.state);
  // The relays connect in any order: pair each host connection with its client by what arrives.
  std::vector<UniqueFd> hosts(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) send_all(clients[i].get(), std::to_string(i));
  for (size_t i = 0; i < clients.size(); ++i) {
    UniqueFd host = accept_within(host_listener.get());
    ASSERT_TRUE(host.valid());
    size_t which = std::stoul(read_exact(host.get(), 1));
    ASSERT_LT(which, hosts.size());
    hosts[which] = std::move(host);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    Linked l{std::move(clients[i]), std::move(hosts[i])};
    expect_round_trip(l, "after");
  }
}

TEST(FrontDoor, APauseThatTimesOutLeavesTheDoorRunning) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  FrontDoor door = open_door();
  set_door_target(*door.state, host_port);
  Linked stuck = link(door, host_listener.get());
  expect_round_trip(stuck, "stuck");
  // Fill every buffer from the host to a client that does not read, so that the relay sits in a
  // send and cannot answer the pause.
  ASSERT_TRUE(set_nonblocking(stuck.host.get(), true).ok());
  const std::string chunk(1 << 16, 's');
  size_t pushed = 0;
  for (int idle = 0; idle < 20;) {
    ssize_t n = ::send(stuck.host.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      pushed += static_cast<size_t>(n);
      idle = 0;
    } else {
      ++idle;
      pollfd p{stuck.host.get(), POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }

  std::vector<UniqueFd> fds;
  auto frozen = freeze_front_door(door, fds, 300ms);
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.message(), "a front door connection did not pause in time");
  EXPECT_TRUE(fds.empty());
  DoorFields f = snapshot(*door.state);
  EXPECT_FALSE(f.pause_requested);
  EXPECT_FALSE(door.state->pausing.load());

  // The door still serves: the stuck relay drains and a new one connects.
  EXPECT_EQ(read_exact(stuck.client.get(), pushed, 60s).size(), pushed);
  Linked fresh = link(door, host_listener.get());
  expect_round_trip(fresh, "fresh");
}

TEST(FrontDoor, ABrokenLockDegradesEveryOperation) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  FrontDoor door = open_door();
  UniqueFd waiting = tcp_connect(door.port);
  ASSERT_TRUE(wait_door(*door.state, [](const DoorFields& f) { return f.live_relays == 1; }));
  door.state->lock.poison_for_test();

  set_door_target(*door.state, host_port);  // changes nothing, but wakes the waiting relay
  DoorFields f = snapshot(*door.state);
  EXPECT_FALSE(f.target.has_value());
  EXPECT_EQ(f.generation, 0u);
  bool eof = false;
  EXPECT_EQ(read_to_eof(waiting.get(), eof), "");
  EXPECT_TRUE(eof) << "a relay waiting for a target goes on with a broken lock";

  auto pair = make_socket_pair();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(register_relay(*door.state, pair->first.get(), -1), 0u);
  EXPECT_EQ(snapshot(*door.state).next_relay_id, 1u);
  wait_while_paused(*door.state);  // returns at once

  std::vector<UniqueFd> fds;
  auto frozen = freeze_front_door(door, fds);
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.message(), "front door lock poisoned");
  resume_front_door(*door.state);
  EXPECT_FALSE(door.state->pausing.load());
}

// What a hand-over does with the door, inside one process: freeze it, rebuild a second door from
// the duplicated descriptors, adopt the relays and start its accept loop. The first door stays
// paused for good, as an old keeper's does after it has handed over.
TEST(FrontDoor, FrozenDescriptorsRebuildADoorThatCarriesOn) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  FrontDoor old_door = open_door();
  set_door_target(*old_door.state, host_port);
  std::vector<Linked> links;
  for (int i = 0; i < 3; ++i) {
    links.push_back(link(old_door, host_listener.get()));
    expect_round_trip(links.back(), "old " + std::to_string(i));
  }
  // One more relay that has no host connection yet.
  set_door_target(*old_door.state, std::nullopt);
  UniqueFd unrelayed = tcp_connect(old_door.port);
  ASSERT_TRUE(wait_door(*old_door.state, [](const DoorFields& f) { return f.live_relays == 4; }));
  std::vector<UniqueFd> fds;
  auto frozen = freeze_front_door(old_door, fds, 20s);
  ASSERT_TRUE(frozen.ok()) << frozen.message();
  ASSERT_EQ(frozen->relays.size(), 4u);

  std::vector<RelayPair> pairs;
  for (const auto& [client, host] : frozen->relays) {
    RelayPair pair;
    pair.client = std::move(fds[client]);
    if (host) pair.host = std::move(fds[*host]);
    pairs.push_back(std::move(pair));
  }
  auto reopened = reopen_front_door(std::move(fds[frozen->listener]), frozen->target,
                                    std::move(pairs), old_door.token, quick());
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  FrontDoor& new_door = reopened->door;
  EXPECT_EQ(new_door.port, old_door.port);
  for (RelayPair& pair : reopened->relays) {
    ASSERT_TRUE(adopt_relay(new_door, std::move(pair)).ok());
  }
  ASSERT_TRUE(spawn_front_door_thread(new_door).ok());
  EXPECT_FALSE(frozen->target.has_value());
  EXPECT_FALSE(frozen->relays.back().second.has_value());
  set_door_target(*new_door.state, host_port);

  for (size_t i = 0; i < links.size(); ++i) expect_round_trip(links[i], "new " + std::to_string(i));
  Linked adopted{std::move(unrelayed), accept_within(host_listener.get())};
  ASSERT_TRUE(adopted.host.valid());
  expect_round_trip(adopted, "adopted");
  Linked fresh = link(new_door, host_listener.get());
  expect_round_trip(fresh, "fresh");
  EXPECT_EQ(snapshot(*new_door.state).live_relays, 5u);
  EXPECT_TRUE(snapshot(*old_door.state).accept_paused);
}

// An accept function that fails on demand and counts its calls.
class FakeAccept {
 public:
  AcceptFn fn() {
    return [this](int listener) {
      int err;
      {
        std::lock_guard lk(mutex_);
        ++calls_;
        changed_.notify_all();
        err = fail_times_ != 0 ? fail_with_ : 0;
        if (fail_times_ > 0) --fail_times_;
      }
      if (err != 0) {
        errno = err;
        return -1;
      }
      return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    };
  }
  // Fails `times` calls (-1: every call) with err.
  void fail(int err, int times = -1) {
    std::lock_guard lk(mutex_);
    fail_with_ = err;
    fail_times_ = times;
  }
  void pass() { fail(0, 0); }
  int calls() {
    std::lock_guard lk(mutex_);
    return calls_;
  }
  bool wait_calls(int n) {
    std::unique_lock lk(mutex_);
    return changed_.wait_for(lk, 20s, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  int fail_with_ = 0;
  int fail_times_ = 0;
};

TEST(FrontDoor, ResourceErrorsBackOffAndLogOncePerBurst) {
  struct Row {
    int err;
    const char* line;
  };
  const Row rows[] = {
      {EMFILE, "[keeper] front door accept failed: Too many open files (os error 24)\n"},
      {ENFILE, "[keeper] front door accept failed: Too many open files in system (os error 23)\n"},
      {ENOBUFS, "[keeper] front door accept failed: No buffer space available (os error 105)\n"},
      {ENOMEM, "[keeper] front door accept failed: Cannot allocate memory (os error 12)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    uint16_t host_port;
    UniqueFd host_listener = tcp_listen(host_port);
    auto log = make_pipe(O_NONBLOCK);
    ASSERT_TRUE(log.ok());
    FakeAccept accept;
    accept.fail(row.err);
    DoorOptions options = quick();
    options.accept_fn = accept.fn();
    options.log_fd = log->write.get();
    FrontDoor door = open_door(options);
    set_door_target(*door.state, host_port);

    const auto start = Clock::now();
    UniqueFd client = tcp_connect(door.port);  // stays in the backlog while accepting fails
    ASSERT_TRUE(accept.wait_calls(4));
    EXPECT_GE(Clock::now() - start, 3 * DoorTimings{}.accept_backoff);
    accept.pass();
    Linked first{std::move(client), accept_within(host_listener.get())};
    ASSERT_TRUE(first.host.valid());
    expect_round_trip(first, "first");
    EXPECT_EQ(drain(log->read.get()), row.line);

    // A later failure starts a new burst with a line of its own.
    accept.fail(row.err);
    const int calls = accept.calls();
    UniqueFd second = tcp_connect(door.port);
    ASSERT_TRUE(accept.wait_calls(calls + 3));
    EXPECT_EQ(drain(log->read.get()), row.line);
    accept.pass();
    EXPECT_TRUE(accept_within(host_listener.get()).valid());
  }
}

TEST(FrontDoor, ConnectionErrorsAreLoggedEachTimeWithoutPause) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  auto log = make_pipe(O_NONBLOCK);
  ASSERT_TRUE(log.ok());
  FakeAccept accept;
  accept.fail(ECONNABORTED, 3);
  DoorOptions options = quick();
  options.accept_fn = accept.fn();
  options.log_fd = log->write.get();
  options.timings.accept_backoff = 60s;  // would stall the test if these errors backed off
  FrontDoor door = open_door(options);
  set_door_target(*door.state, host_port);
  Linked l = link(door, host_listener.get());
  expect_round_trip(l, "after aborts");
  EXPECT_EQ(count_lines(drain(log->read.get()),
                        "[keeper] front door accept failed: Software caused connection abort "
                        "(os error 103)\n"),
            3u);
}

TEST(FrontDoor, RunningOutOfDescriptorsDoesNotSpin) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  auto log = make_pipe(O_NONBLOCK);
  ASSERT_TRUE(log.ok());
  FakeAccept counting;  // never fails by itself: the descriptor limit does
  DoorOptions options = quick();
  options.accept_fn = counting.fn();
  options.log_fd = log->write.get();
  FrontDoor door = open_door(options);
  set_door_target(*door.state, host_port);

  // The client's socket exists before the limit drops; connecting needs no new descriptor.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(door.port);
  const auto start = Clock::now();
  int connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  bool waited = counting.wait_calls(4);
  auto elapsed = Clock::now() - start;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(waited);
  EXPECT_GE(elapsed, 3 * DoorTimings{}.accept_backoff);
  EXPECT_EQ(drain(log->read.get()),
            "[keeper] front door accept failed: Too many open files (os error 24)\n");

  Linked l{std::move(client), accept_within(host_listener.get())};
  ASSERT_TRUE(l.host.valid());
  expect_round_trip(l, "after the limit");
}

TEST(FrontDoor, ConnectionsBeyondTheCapAreClosed) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  auto log = make_pipe(O_NONBLOCK);
  ASSERT_TRUE(log.ok());
  DoorOptions options = quick();
  options.max_relays = 2;
  options.log_fd = log->write.get();
  FrontDoor door = open_door(options);
  set_door_target(*door.state, host_port);
  Linked a = link(door, host_listener.get()), b = link(door, host_listener.get());
  for (int i = 0; i < 2; ++i) {
    UniqueFd refused = tcp_connect(door.port);
    bool eof = false;
    EXPECT_EQ(read_to_eof(refused.get(), eof), "");
    EXPECT_TRUE(eof);
  }
  EXPECT_EQ(drain(log->read.get()),
            "[keeper] front door is full: closing new connections while 2 relays are open\n");
  expect_round_trip(a, "a");
  a.client.reset();
  ASSERT_TRUE(wait_door(*door.state, [](const DoorFields& f) { return f.live_relays == 1; }));
  Linked c = link(door, host_listener.get());
  expect_round_trip(c, "c");
}

}  // namespace
}  // namespace nv
