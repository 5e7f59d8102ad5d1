// The front door relaying over real loopback sockets: both directions byte for byte, ends of
// stream, the registry, target changes, and the deadlines of waiting, connecting and sending.
#include "keeper/front_door.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "door_harness.h"

namespace nv {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

class FrontDoorCopy : public ::testing::TestWithParam<CopyMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, FrontDoorCopy,
                         ::testing::Values(CopyMode::kSplice, CopyMode::kBuffer), copy_mode_name);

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
      {std::nullopt, 0},             // clearing an absent target
      {5000, 1},         {5000, 1},  // the same port twice
      {5001, 2},         {std::nullopt, 3}, {std::nullopt, 3},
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
      {"not a socket", [] { return std::move(make_pipe()->read); },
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
    relays.push_back(RelayPair{std::move(pair->first), std::move(pair->second), {}});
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
    const auto before = open_fd_targets();
    Linked l = link(door, host_listener.get());
    expect_round_trip(l, row.name);
    // The relay's own descriptors: its two connections, their duplicates in the registry and its
    // pipes. Only they are watched: this process may open others meanwhile.
    std::set<std::string> relay_own;
    for (const std::string& target : open_fd_targets()) {
      if (!before.contains(target)) relay_own.insert(target);
    }
    relay_own.erase(fd_target(l.client.get()));
    relay_own.erase(fd_target(l.host.get()));
    EXPECT_GE(relay_own.size(), 2u);
    auto relay_open = [&] {
      auto now_open = open_fd_targets();
      return std::count_if(relay_own.begin(), relay_own.end(),
                           [&](const std::string& t) { return now_open.contains(t); });
    };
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
    // The relay closes its descriptors before it leaves the table.
    EXPECT_EQ(relay_open(), 0);
    l = Linked{};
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

}  // namespace
}  // namespace nv
