// What the hand-over tests run against a real keeper: a numbered byte stream through the front
// door to the stand-in host's raw echo and back, checked byte for byte on its own threads; the
// "upgrade" request that starts a hand-over; and waits on keeper.json and on a process's end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/unique_fd.h"
#include "keeper_harness.h"

namespace nv::test {

// Streams bytes i % 251 to the echo and checks that they come back once and in order.
class EchoStream {
 public:
  static Result<std::unique_ptr<EchoStream>> open(uint16_t door_port);
  ~EchoStream();
  // Stops sending, waits for every sent byte to come back; false with the reason when they do
  // not, or when a byte came back wrong or the connection closed.
  Result<void> finish(std::chrono::milliseconds timeout);
  uint64_t sent() const { return sent_.load(); }
  uint64_t received() const { return received_.load(); }
  // Waits until at least n more bytes than now have come back.
  bool wait_progress(uint64_t n, std::chrono::milliseconds timeout);
  // The longest wait between two arrivals since the last call (the benchmark's stall figure).
  std::chrono::microseconds take_longest_gap();
  // The same, with the instant it ended (steady clock, microseconds since its epoch).
  std::pair<int64_t, std::chrono::microseconds> take_longest_gap_window();

 private:
  EchoStream() = default;
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<bool> broken_{false};
  std::atomic<int64_t> last_arrival_us_{0};
  std::atomic<int64_t> longest_gap_us_{0};
  std::atomic<int64_t> longest_gap_end_us_{0};
  std::string error_;
  std::thread writer_, reader_;
};

// {"op":"upgrade","exe":exe,"source":{"commit":"upgrade","hostDir":<stand-in host>}}.
Result<nlohmann::json> request_upgrade(KeeperRun& k, const std::string& exe);

// keeper.json's pid once it differs from `old_pid`.
Result<uint32_t> wait_new_keeper_pid(KeeperRun& k, pid_t old_pid,
                                     std::chrono::milliseconds timeout);

bool wait_process_gone(pid_t pid, std::chrono::milliseconds timeout);

// The count of open descriptors of a process.
size_t descriptor_count(pid_t pid);

// Stops whichever keeper now serves the data folder and waits for it to go.
void stop_current_keeper(KeeperRun& k);

}  // namespace nv::test

namespace nv::test {

// Hands the keeper over `rounds` times in a row under a live front door stream and two windows,
// checking after each round that nothing was closed or lost and, from the second new keeper on,
// that each keeper holds as many descriptors as the one before.
void run_handover_chain(int rounds);

}  // namespace nv::test
