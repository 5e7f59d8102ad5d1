// The front door tests' harness: loopback listeners and clients, bounded reads, a checked byte
// stream, waits on the door's own condition variable, and doors with relayed connections.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "keeper/front_door.h"

namespace nv::test {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 with a system-chosen port.
UniqueFd tcp_listen(uint16_t& port, int backlog = 128);

// A blocking connection to 127.0.0.1:port (receive and send time-outs of 20 s so that a broken
// relay fails the test instead of hanging it); aborts the test on failure.
// A receive buffer size, when given, is set before connecting.
UniqueFd tcp_connect(uint16_t port, int receive_buffer = 0);

// A port on which nothing listens.
uint16_t closed_port();

// Accepts one connection within the time limit; invalid when none came.
UniqueFd accept_within(int listener, std::chrono::milliseconds limit = 20s);

// True when the listener has a connection waiting within the time limit.
bool readable_within(int fd, std::chrono::milliseconds limit);

void send_all(int fd, const std::string& bytes);

// Reads exactly n bytes; what arrived when the stream ended or the time ran out first.
std::string read_exact(int fd, size_t n, std::chrono::milliseconds limit = 20s);

// Reads until the end of the stream; sets `eof` when it came within the time limit.
std::string read_to_eof(int fd, bool& eof, std::chrono::milliseconds limit = 20s);

// Local ports of this network namespace's sockets still connecting (SYN sent) to 127.0.0.1:port.
std::vector<uint16_t> connecting_ports(uint16_t remote_port);

// What each open descriptor of this process refers to ("socket:[123]", "pipe:[45]", a path):
// one entry per descriptor, so a duplicate shows its object again.
std::multiset<std::string> open_fd_targets();
// What the descriptor fd refers to, empty when it is not open.
std::string fd_target(int fd);

// Waits on the door's `changed` until pred holds under the lock; false after the time limit.
bool wait_door(DoorState& state, const std::function<bool(const DoorFields&)>& pred,
               std::chrono::milliseconds limit = 20s);

// A long byte stream that is cheap to make and to check: block k is a fixed random block with k
// written into its first eight bytes, so lost, repeated or reordered data is caught.
class CheckedStream {
 public:
  explicit CheckedStream(uint64_t seed);
  // Sends `total` bytes of the stream; false when a send failed.
  bool send(int fd, uint64_t total) const;
  // Receives `total` bytes and compares them; returns an empty text or what went wrong.
  std::string receive(int fd, uint64_t total) const;

 private:
  void block(uint64_t k, std::vector<char>& out) const;
  std::vector<char> base_;
};

// Door options for tests: connect retries every 10 ms, the other timings as in production.
DoorOptions quick(CopyMode mode = CopyMode::kSplice);

// Opens a door or aborts the test.
FrontDoor open_door(DoorOptions options = quick());

// Has the door stopped and its threads joined when the tests are done (open_door does this).
void track_door(const FrontDoor& door);

// One relayed connection: the client's end and the end the test host accepted.
struct Linked {
  UniqueFd client;
  UniqueFd host;
};

// Connects a client through the door and accepts the relay's connection on the host listener.
Linked link(const FrontDoor& door, int host_listener);

// A message each way through the relay.
void expect_round_trip(Linked& l, const std::string& tag);

// Waits until no relay is live or registered.
bool relays_gone(DoorState& state);

// The door's counters and flags (the registry left out).
DoorFields snapshot(DoorState& state);

// Everything written to a non-blocking log pipe so far.
std::string drain(int fd);

size_t count_lines(const std::string& text, const std::string& line);

// For suites run once with splice and once with the buffer.
std::string copy_mode_name(const ::testing::TestParamInfo<CopyMode>& info);

}  // namespace nv::test
