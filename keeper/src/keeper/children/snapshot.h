// The children service's snapshot records: `ReactorState` (the whole frozen service) and its
// parts `ChildState`, `ConnState`, `RoleState`, `SweepState`, `BufState`, with the enumerations
// `BufPolicy`, `ChildKind`, `ChildStream` and the `ExitStatus` that the children protocol also
// sends. Descriptor and blob fields are indexes into the service's own lists (offset by the
// keeper snapshot's fd_base and blob_base). Every key is always written, absent values as null.
// Plain values; the writer runs on the service thread during a freeze, the reader in adoption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "base/result.h"

namespace nv {

enum class BufPolicy { kLines, kRing, kTail };  // written "Lines", "Ring", "Tail"
enum class ChildKind { kPipes, kPty };          // written "pipes", "pty"
enum class ChildStream { kOut, kErr };          // written "out", "err"

std::string_view buf_policy_name(BufPolicy policy);
std::string_view child_kind_name(ChildKind kind);
std::string_view child_stream_name(ChildStream stream);

// Where the children service's part of a keeper hand-over snapshot lies in the frame.
struct ChildrenSnap {
  Json state;            // the children service's own snapshot, carried unread
  size_t fd_base = 0;    // descriptor index where the service's descriptors begin
  size_t blob_base = 0;  // blob index where the service's blobs begin

  bool operator==(const ChildrenSnap&) const = default;
};

// How a child ended; both absent when they could not be learned.
struct ExitStatus {
  std::optional<int32_t> code;
  std::optional<int32_t> signal;

  bool operator==(const ExitStatus&) const = default;
};

// One output buffer: its policy with capacity, and its stream offsets.
struct BufState {
  BufPolicy policy = BufPolicy::kTail;
  size_t cap = 0;
  uint64_t base = 0;
  uint64_t cursor = 0;
  uint64_t line_start = 0;
  bool eof = false;
  uint64_t dropped = 0;

  bool operator==(const BufState&) const = default;
};

// The policy and capacity as read from {"Lines"|"Ring"|"Tail":{"cap":N}}.
struct PolicyCap {
  BufPolicy policy = BufPolicy::kTail;
  size_t cap = 0;

  bool operator==(const PolicyCap&) const = default;
};

struct ChildState {
  uint64_t n = 0;
  ChildKind kind = ChildKind::kPipes;
  int32_t pid = 0;
  std::string cmd;
  std::vector<std::string> args;
  std::string cwd;
  uint64_t started_ms = 0;
  Json tag;  // kept exactly as the host sent it; null allowed
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::optional<size_t> stdin_fd;  // "stdin" (descriptor index)
  std::optional<size_t> out_fd;    // descriptor index
  std::optional<size_t> err_fd;    // descriptor index
  BufState out;
  size_t out_data = 0;  // blob index
  BufState err;
  size_t err_data = 0;                 // blob index
  std::optional<uint64_t> out_reader;  // attach connection id
  std::optional<uint64_t> err_reader;  // attach connection id
  size_t inbuf = 0;                    // blob index
  bool close_stdin = false;
  std::optional<ExitStatus> exit;  // absent while the child runs
  std::optional<uint64_t> exited_ms_ago;

  bool operator==(const ChildState&) const = default;
};

enum class RoleKind { kHello, kControl, kAttach };

// What a connection is; `child`, `which` and `detaching` carry meaning for attach only (== ignores
// them otherwise).
struct RoleState {
  RoleKind role = RoleKind::kHello;
  uint64_t child = 0;
  ChildStream which = ChildStream::kOut;
  bool detaching = false;

  static RoleState hello() { return RoleState{}; }
  static RoleState control() { return RoleState{RoleKind::kControl}; }
  static RoleState attach(uint64_t child, ChildStream which, bool detaching) {
    return RoleState{RoleKind::kAttach, child, which, detaching};
  }

  friend bool operator==(const RoleState& a, const RoleState& b);
};

struct ConnState {
  uint64_t id = 0;
  size_t fd = 0;  // descriptor index
  RoleState role;
  size_t rbuf = 0;  // blob index
  size_t wbuf = 0;  // blob index

  bool operator==(const ConnState&) const = default;
};

struct SweepState {
  int32_t pgid = 0;
  uint64_t due_in_ms = 0;

  bool operator==(const SweepState&) const = default;
};

struct ReactorState {
  size_t listener = 0;  // descriptor index of children.sock's listening socket
  uint64_t next_child = 1;
  uint64_t next_conn = 1;
  std::vector<ChildState> children;  // ascending child number
  std::vector<ConnState> conns;      // ascending connection id
  std::vector<SweepState> sweeps;    // in scheduling order

  bool operator==(const ReactorState&) const = default;
};

// ---- Writers (cannot fail) -------------------------------------------------------------------

Json reactor_state_to_value(const ReactorState& state);
Json child_state_to_value(const ChildState& child);
Json snapshot_buffer(const BufState& buffer);
Json buf_policy_to_value(BufPolicy policy, size_t cap);
Json snapshot_connections(const std::vector<ConnState>& conns);
Json conn_state_to_value(const ConnState& conn);
Json role_state_to_value(const RoleState& role);
Json snapshot_sweeps(const std::vector<SweepState>& sweeps);
// {"code":…,"signal":…}, absent values as null.
Json exit_status_json(const ExitStatus& status);

// ---- Readers (the first error text) ----------------------------------------------------------

Result<ReactorState> reactor_state_from_value(const Json& value);
Result<std::vector<ChildState>> child_states_from_value(const Json& value);
Result<ChildState> child_state_from_value(const Json& value);
Result<std::vector<ConnState>> conn_states_from_value(const Json& value);
Result<ConnState> conn_state_from_value(const Json& value);
Result<RoleState> role_state_from_value(const Json& value);
Result<std::vector<SweepState>> sweep_states_from_value(const Json& value);
Result<SweepState> sweep_state_from_value(const Json& value);
Result<BufState> buf_state_from_value(const Json& value);
Result<PolicyCap> buf_policy_from_value(const Json& value);
Result<ChildKind> child_kind_from_value(const Json& value);
// As it appears in an attach role: the content of the one-key object form may also be {}.
Result<ChildStream> child_stream_from_value(const Json& value);
// A status (not null: where it is optional, read it with read_optional).
Result<ExitStatus> exit_status_from_value(const Json& value);

}  // namespace nv
