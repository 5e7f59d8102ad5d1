// The keeper snapshot that one keeper passes to the next in the hand-over's "state" message:
// `KeeperSnap` and its parts `HostSnap`, `DoorSnap` and `ChildrenSnap`, with the writer and the
// readers. Descriptors and byte buffers travel beside the JSON in the same frame; the records
// hold their indexes (positions from 0 in the frame's descriptor table or blob list). Absent
// optional values are written as null. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/result.h"
#include "keeper/build_source.h"
#include "keeper/host_status.h"

namespace nv {

// The supervised host process. The *_fd members are descriptor indexes, `buffered` a blob index.
struct HostSnap {
  uint32_t pid = 0;
  size_t stdin_fd = 0;   // "stdin": write end of the host's standard input
  size_t stdout_fd = 0;  // "stdout": read end of the host's standard output
  size_t buffered = 0;   // host output read but not yet handled by the output reader
  HostInfo info;

  bool operator==(const HostSnap&) const = default;
};

// One open relay of the front door: written as the pair [client, host], or as
// [client, host, to_client, to_host] when the relay holds bytes for a side that was not reading.
struct RelaySnap {
  size_t client = 0;                // descriptor index of the connection accepted at the door
  std::optional<size_t> host;       // descriptor index of its connection to the host, if it has one
  std::optional<size_t> to_client;  // blob index of bytes held for the client, if any
  std::optional<size_t> to_host;    // blob index of bytes held for the host, if any

  bool operator==(const RelaySnap&) const = default;
};

struct DoorSnap {
  size_t listener = 0;  // descriptor index of the door's listening socket
  std::string token;
  std::optional<uint16_t> target;  // the port relayed to; absent while the door has no target
  std::vector<RelaySnap> relays;

  bool operator==(const DoorSnap&) const = default;
};

struct ChildrenSnap {
  Json state;            // the children service's own snapshot, carried unread
  size_t fd_base = 0;    // descriptor index where the service's descriptors begin
  size_t blob_base = 0;  // blob index where the service's blobs begin

  bool operator==(const ChildrenSnap&) const = default;
};

// The hand-over format this keeper writes (and the highest it reads).
inline constexpr uint32_t kHandoffFormat = 1;

struct KeeperSnap {
  uint32_t protocol = kHandoffFormat;
  uint32_t from_pid = 0;
  std::string from_version;
  size_t lock = 0;  // descriptor index of keeper.lock
  size_t sock = 0;  // descriptor index of the listening keeper.sock
  HostStatus status;
  std::optional<BuildSource> source;
  BuildSource desired;
  bool background = false;
  std::vector<size_t> windows;  // descriptor indexes of attached windows' connections
  bool ever_attached = false;
  uint64_t since_start_ms = 0;
  uint64_t since_detach_ms = 0;
  bool busy = false;
  uint64_t since_busy_ms = 0;
  std::optional<SwapView> swap;
  std::optional<bool> keeps_agents;
  DoorSnap door;
  std::optional<HostSnap> host;
  std::optional<ChildrenSnap> children;
  std::optional<BuildSource> then_switch;
  // Descriptor indexes of keeper.sock connections that had sent nothing yet; written only when
  // there are any, so a keeper that does not know them reads every other hand-over unchanged.
  std::vector<size_t> control;

  bool operator==(const KeeperSnap&) const = default;
};

// All 21 keys, absent optional values as null.
Json snapshot_to_value(const KeeperSnap& snap);

Json host_snap_to_value(const HostSnap& host);
Json door_snap_to_value(const DoorSnap& door);
Json children_snap_to_value(const ChildrenSnap& children);

// The value of the "snap" key; the first error text, never a partial snapshot. "protocol" is
// read as any u32: comparing it with kHandoffFormat is the caller's business.
Result<KeeperSnap> keeper_snap_from_value(const Json& value);

// Null gives an absent part.
Result<std::optional<HostSnap>> host_snap_from_value(const Json& value);
Result<DoorSnap> door_snap_from_value(const Json& value);
Result<std::optional<ChildrenSnap>> children_snap_from_value(const Json& value);
Result<std::vector<RelaySnap>> relays_from_value(const Json& value);

}  // namespace nv
