// The front door's pause handshake, the freeze and rebuild that a hand-over makes of it, and a
// broken front door lock.
#include <fcntl.h>
#include <gtest/gtest.h>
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

#include "door_harness.h"
#include "keeper/front_door.h"

namespace nv {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

class FrontDoorPause : public ::testing::TestWithParam<CopyMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, FrontDoorPause,
                         ::testing::Values(CopyMode::kSplice, CopyMode::kBuffer), copy_mode_name);

TEST_P(FrontDoorPause, PauseHoldsManyRelaysStillAndResumeDeliversEverything) {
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

// A client that stops reading must not hold up a pause: the relay stuck delivering to it parks
// with the bytes it has read from the host and not yet delivered, and the freeze reports them (the
// relay may as well have finished a delivery just then, so how many it holds is not checked here).
TEST_P(FrontDoorPause, ARelayBlockedOnAClientThatDoesNotReadPausesHoldingItsBytes) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  FrontDoor door = open_door(quick(GetParam()));
  set_door_target(*door.state, host_port);
  Linked stuck = link(door, host_listener.get());
  expect_round_trip(stuck, "stuck");
  // Fill every buffer from the host to a client that does not read, so that the relay sits in a
  // delivery. Each byte is its position modulo 251, so order and loss both show.
  ASSERT_TRUE(set_nonblocking(stuck.host.get(), true).ok());
  auto byte_at = [](size_t i) { return static_cast<char>(i % 251); };
  size_t pushed = 0;
  std::string chunk(1 << 16, 0);
  for (int idle = 0; idle < 20;) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(pushed + i);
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

  // Longer than the pause limit would allow for, so a relay that waits out its send fails it.
  std::vector<UniqueFd> fds;
  auto frozen = freeze_front_door(door, fds, 2s);
  ASSERT_TRUE(frozen.ok()) << frozen.message();
  ASSERT_EQ(frozen->held.size(), 1u);
  EXPECT_TRUE(frozen->held[0].to_host.empty());
  EXPECT_EQ(snapshot(*door.state).paused_relays, 1u);

  // After a resume the relay takes its bytes back and delivers everything in order, once.
  resume_front_door(*door.state);
  std::string got = read_exact(stuck.client.get(), pushed, 60s);
  ASSERT_EQ(got.size(), pushed);
  for (size_t i = 0; i < pushed; ++i) {
    ASSERT_EQ(got[i], byte_at(i)) << "at byte " << i;
  }
  EXPECT_FALSE(readable_within(stuck.client.get(), 0ms)) << "delivered twice";
  expect_round_trip(stuck, "after");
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

// A door relaying `count` connections to the host listener, each checked once.
FrontDoor door_with_links(int host_listener, uint16_t host_port, int count,
                          std::vector<Linked>& links) {
  FrontDoor door = open_door();
  set_door_target(*door.state, host_port);
  for (int i = 0; i < count; ++i) {
    links.push_back(link(door, host_listener));
    expect_round_trip(links.back(), "old " + std::to_string(i));
  }
  return door;
}

// The relay pairs of a frozen door, rebuilt as a second door (the next keeper's).
ReopenedDoor rebuild_from(const FrontDoor& old_door, std::vector<UniqueFd>& fds,
                          const DoorFreeze& frozen) {
  std::vector<RelayPair> pairs;
  for (const auto& [client, host] : frozen.relays) {
    RelayPair pair;
    pair.client = std::move(fds[client]);
    if (host) pair.host = std::move(fds[*host]);
    pairs.push_back(std::move(pair));
  }
  auto reopened = reopen_front_door(std::move(fds[frozen.listener]), frozen.target,
                                    std::move(pairs), old_door.token, quick());
  EXPECT_TRUE(reopened.ok()) << reopened.message();
  return std::move(reopened).value();
}

// What a hand-over does with the door, inside one process: freeze it, rebuild a second door from
// the duplicated descriptors, adopt the relays and start its accept loop. The first door stays
// paused for good, as an old keeper's does after it has handed over.
TEST(FrontDoor, FrozenDescriptorsRebuildADoorThatCarriesOn) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  std::vector<Linked> links;
  FrontDoor old_door = door_with_links(host_listener.get(), host_port, 3, links);
  // One more relay that has no host connection yet.
  set_door_target(*old_door.state, std::nullopt);
  UniqueFd unrelayed = tcp_connect(old_door.port);
  ASSERT_TRUE(wait_door(*old_door.state, [](const DoorFields& f) { return f.live_relays == 4; }));
  std::vector<UniqueFd> fds;
  auto frozen = freeze_front_door(old_door, fds, 20s);
  ASSERT_TRUE(frozen.ok()) << frozen.message();
  ASSERT_EQ(frozen->relays.size(), 4u);

  ReopenedDoor reopened = rebuild_from(old_door, fds, *frozen);
  FrontDoor& new_door = reopened.door;
  EXPECT_EQ(new_door.port, old_door.port);
  for (RelayPair& pair : reopened.relays) {
    ASSERT_TRUE(adopt_relay(new_door, std::move(pair)).ok());
  }
  ASSERT_TRUE(spawn_front_door_thread(new_door).ok());
  track_door(new_door);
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

// A take-over starts the next door's threads before its commit, parked, and stops them when it
// gives up; a keeper that has handed over stops its own. Either way the stopped door's threads
// end and are joined, and the connections live on with the door that carries on.
TEST(FrontDoor, StoppedDoorsJoinTheirThreadsAndLeaveTheConnectionsToTheOtherDoor) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  std::vector<Linked> links;
  FrontDoor old_door = door_with_links(host_listener.get(), host_port, 2, links);

  // A take-over that gives up before its commit.
  std::vector<UniqueFd> fds;
  auto frozen = freeze_front_door(old_door, fds, 20s);
  ASSERT_TRUE(frozen.ok()) << frozen.message();
  ReopenedDoor given_up = rebuild_from(old_door, fds, *frozen);
  ASSERT_TRUE(start_paused_door(given_up).ok());
  ASSERT_TRUE(wait_door(*given_up.door.state, [](const DoorFields& f) {
    return f.accept_paused && f.live_relays == 2 && f.paused_relays == 2;
  }));
  // Parked before touching anything: the connections are still in the blocking mode that the
  // old door's parked relays left them in, and nothing sent is relayed.
  int flags = ::fcntl(links[0].client.get(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  send_all(links[0].client.get(), "held back");
  EXPECT_FALSE(readable_within(links[0].host.get(), 50ms));
  EXPECT_TRUE(stop_front_door(given_up.door, 5s));
  EXPECT_EQ(given_up.door.state->threads.count(), 0u);
  resume_front_door(*old_door.state);
  EXPECT_EQ(read_exact(links[0].host.get(), 9), "held back");
  for (size_t i = 0; i < links.size(); ++i) {
    expect_round_trip(links[i], "rolled back " + std::to_string(i));
  }

  // A take-over that commits: the next door resumes, the old one is stopped.
  fds.clear();
  frozen = freeze_front_door(old_door, fds, 20s);
  ASSERT_TRUE(frozen.ok()) << frozen.message();
  ReopenedDoor next = rebuild_from(old_door, fds, *frozen);
  ASSERT_TRUE(start_paused_door(next).ok());
  resume_front_door(*next.door.state);
  EXPECT_TRUE(stop_front_door(old_door, 5s));
  EXPECT_EQ(old_door.state->threads.count(), 0u);
  for (size_t i = 0; i < links.size(); ++i) {
    expect_round_trip(links[i], "committed " + std::to_string(i));
  }
  Linked fresh = link(next.door, host_listener.get());
  expect_round_trip(fresh, "fresh");
  EXPECT_TRUE(stop_front_door(next.door, 5s));
  EXPECT_EQ(next.door.state->threads.count(), 0u);
}

}  // namespace
}  // namespace nv
