// The children service's state: every child, connection, pending reply and sweep. Created by the
// start (or an adoption) and then owned by the service thread alone, so nothing here is locked.
// Children and connections are referred to by number and looked up again at every step, since any
// handler may remove either.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "keeper/children/buffer.h"
#include "keeper/children/service.h"
#include "keeper/children/snapshot.h"

namespace nv::children {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

inline constexpr uint64_t kReadChunk = 65536;
inline constexpr int kReadsPerPass = 16;
inline constexpr size_t kSendRuns = 64;          // pieces of a queue offered to one send
inline constexpr size_t kUnreadBound = 8388608;  // a connection's rbuf stops being read here
inline constexpr size_t kOutputCap = 8388608;    // hello/control queued replies
inline constexpr size_t kLineCap = 16777216;     // a request line without its line feed
inline constexpr size_t kInputBound = 8388608;   // a child's queued input
inline constexpr size_t kKeptExited = 64;
inline constexpr int kProtocol = 1;

struct Child {
  std::optional<uint64_t> out_reader;
  std::optional<uint64_t> err_reader;
  OutputBuffer out;
  OutputBuffer err;
  std::string cmd;
  std::vector<std::string> args;
  std::string cwd;
  ByteQueue inbuf;
  std::optional<ExitStatus> exit;
  std::optional<Clock::time_point> exited_at;
  Json tag;  // null when not given
  uint64_t started_ms = 0;
  pid_t pid = 0;  // also its process group: it leads a session of its own
  // pipes: the three pipe ends; pty: stdout_fd is the master, which also takes the input.
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
  uint16_t cols = 80;
  uint16_t rows = 24;
  ChildKind kind = ChildKind::kPipes;
  bool close_stdin = false;

  int input_fd() const { return kind == ChildKind::kPty ? stdout_fd.get() : stdin_fd.get(); }
  OutputBuffer& buffer(ChildStream s) { return s == ChildStream::kOut ? out : err; }
  std::optional<uint64_t>& reader(ChildStream s) {
    return s == ChildStream::kOut ? out_reader : err_reader;
  }
};

enum class Role { kHello, kControl, kAttach };

struct Conn {
  ByteQueue rbuf;
  ByteQueue wbuf;
  Role role = Role::kHello;
  // attach only
  uint64_t child = 0;
  ChildStream which = ChildStream::kOut;
  bool detaching = false;
  UniqueFd fd;
  // How far rbuf is known to hold no line feed, so a long line is scanned once.
  size_t scanned = 0;
};

// What a spawn request asks for.
struct SpawnRequest {
  ChildKind kind = ChildKind::kPipes;
  std::string cmd;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;
  uint16_t cols = 80;
  uint16_t rows = 24;
  Json tag;
};

struct Sweep {
  Clock::time_point due;
  pid_t pgid = 0;
};

struct PendingShutdown {
  std::vector<ReplySender<Done>> replies;
  Clock::time_point deadline;
  uint8_t phase = 0;  // 0 after the command, 1 after TERM, 2 after KILL
};

struct Reactor {
  std::map<uint64_t, Child> children;
  uint64_t next_child = 1;
  std::map<uint64_t, Conn> conns;
  uint64_t next_conn = 1;
  UniqueFd listener;
  UniqueFd wake_read;
  bool frozen = false;
  std::map<pid_t, UniqueFd> pidfds;
  std::vector<pid_t> unpolled_pids;
  std::map<pid_t, ExitStatus> reaped;
  std::vector<ReplySender<Done>> stop_replies;
  std::vector<Sweep> sweeps;
  std::optional<PendingShutdown> shutdown;
  std::shared_ptr<ChildrenService> service;

  ChildrenOptions options;
  // Replaces the real start of a child (the fuzz target records children without processes).
  std::function<Result<uint64_t>(Reactor&, SpawnRequest)> spawn_for_test;
  // Accepting pauses until then after running out of descriptors or memory.
  std::optional<Clock::time_point> accept_paused_until;
  bool accept_failure_logged = false;

  void log(std::string_view message) const;
  const ChildrenTimings& timings() const { return options.timings; }
};

inline ExitStatus to_exit(const WaitStatus& s) {
  return ExitStatus{s.code, s.signal};
}
inline std::optional<ExitStatus> to_exit(const std::optional<WaitStatus>& s) {
  if (!s) return std::nullopt;
  return to_exit(*s);
}

inline std::string child_id(uint64_t n) {
  return "c" + std::to_string(n);
}

}  // namespace nv::children
