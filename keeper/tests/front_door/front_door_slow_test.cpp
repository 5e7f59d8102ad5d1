// The front door's long waits at their real lengths: the 45 s target wait with its 100 ms connect
// retries, and the 30 s send time-out.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "door_harness.h"
#include "keeper/front_door.h"

namespace nv {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

FrontDoor open_default_door() {
  auto door = open_front_door("token");
  if (!door) {
    ADD_FAILURE() << door.message();
    std::abort();
  }
  return std::move(door).value();
}

TEST(FrontDoorRealTime, GivesUpOnARefusedPortAfterFortyFiveSeconds) {
  FrontDoor door = open_default_door();
  set_door_target(*door.state, closed_port());
  const auto start = Clock::now();
  UniqueFd client = tcp_connect(door.port);
  bool eof = false;
  EXPECT_EQ(read_to_eof(client.get(), eof, 90s), "");
  EXPECT_TRUE(eof);
  EXPECT_GE(Clock::now() - start, 45s);
}

TEST(FrontDoorRealTime, ASendBlockedForThirtySecondsEndsTheRelay) {
  uint16_t port;
  UniqueFd host_listener = tcp_listen(port);
  FrontDoor door = open_default_door();
  set_door_target(*door.state, port);
  // A client that reads nothing: once its buffers are full the relay's send cannot go on.
  UniqueFd client = tcp_connect(door.port, 4096);
  UniqueFd host = accept_within(host_listener.get());
  ASSERT_TRUE(host.valid());
  const auto start = Clock::now();
  std::jthread flood([&] {
    const std::string chunk(1 << 20, 'f');
    for (int i = 0; i < 512; ++i) {
      if (::send(host.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  EXPECT_TRUE(wait_door(
      *door.state, [](const DoorFields& f) { return f.live_relays == 0; }, 90s));
  EXPECT_GE(Clock::now() - start, 30s);
}

}  // namespace
}  // namespace nv
