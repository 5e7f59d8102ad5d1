/*
 * Turns a keeper's state into the JSON of the hand-over and reads it back. Writing runs from
 * snapshot_to_value down through the writers of the door, host and children parts; reading runs
 * from keeper_snap_from_value down through door_snap_from_value, relays_from_value and the readers
 * in the anonymous namespace. The indexes pass through as plain numbers, and take_state resolves
 * them later against the descriptors and blobs of the frame. Each record reader fills a local
 * record and returns it only when everything parsed, so the first error comes back instead of a
 * half-filled record.
 */
#include "keeper/handoff/snapshot.h"

namespace nv {
namespace {

// Shared by "source" and "then_switch": an absent build is written as null, so the key is there
// either way.
Json optional_build(const std::optional<BuildSource>& source) {
  return source ? build_source_to_value(*source) : Json(nullptr);
}

// Reads a host that must be present. Both users deal with absence themselves: optional() in the
// keeper record and read_optional in host_snap_from_value.
Result<HostSnap> host_snap_required(const Json& value) {
  HostSnap host;
  RecordReader reader("HostSnap");
  reader.required("pid", host.pid, read_u32)
      .required("stdin", host.stdin_fd, read_usize)
      .required("stdout", host.stdout_fd, read_usize)
      .required("buffered", host.buffered, read_usize)
      .required("info", host.info, host_info_from_value);
  // The calls above only register the fields and where to put them; the values arrive here, and
  // `host` is dropped if one of them fails.
  auto r = reader.read(value);
  if (!r.ok()) return std::move(r).error();
  return host;
}

Result<ChildrenSnap> children_snap_required(const Json& value) {
  ChildrenSnap children;
  RecordReader reader("ChildrenSnap");
  // read_raw keeps the service's JSON as it is, so its layout is no concern of this reader; only
  // the two bases must be numbers.
  reader.required("state", children.state, read_raw)
      .required("fd_base", children.fd_base, read_usize)
      .required("blob_base", children.blob_base, read_usize);
  auto r = reader.read(value);
  if (!r.ok()) return std::move(r).error();
  return children;
}

Result<std::optional<size_t>> optional_index(const Json& v) {
  return read_optional(v, read_usize);
}

Result<RelaySnap> relay_from_value(const Json& value) {
  // The long form only when bytes are held, so that a keeper reading just the pair still takes
  // every hand-over in which no relay holds any.
  if (value.is_array() && value.size() == 4) {
    // Example: [3, null, 0, null] gives client descriptor 3, no host connection, blob 0 held for
    // the client and nothing held for the host.
    RelaySnap relay;
    relay.client = NV_TRY(read_usize(value[0]));
    relay.host = NV_TRY(optional_index(value[1]));
    relay.to_client = NV_TRY(optional_index(value[2]));
    relay.to_host = NV_TRY(optional_index(value[3]));
    return relay;
  }
  // Every value that is not an array of four goes to the pair reader: [3, 5] gives client 3 and
  // host 5, with both held buffers absent.
  auto pair = read_pair(value, read_usize, optional_index);
  if (!pair.ok()) return std::move(pair).error();
  return RelaySnap{pair->first, pair->second, std::nullopt, std::nullopt};
}

Json optional_index_value(const std::optional<size_t>& index) {
  return index ? Json(*index) : Json(nullptr);
}

}  // namespace

// The keys must match those registered in host_snap_required, which reads this object back.
Json host_snap_to_value(const HostSnap& host) {
  Json object = Json::object();
  object["pid"] = host.pid;
  object["stdin"] = host.stdin_fd;
  object["stdout"] = host.stdout_fd;
  object["buffered"] = host.buffered;
  put_host_info_field(object, host.info);
  return object;
}

Json door_snap_to_value(const DoorSnap& door) {
  Json object = Json::object();
  object["listener"] = door.listener;
  object["token"] = door.token;
  object["target"] = door.target ? Json(*door.target) : Json(nullptr);
  Json relays = Json::array();
  for (const RelaySnap& relay : door.relays) {
    // Client 4 with host 5 and nothing held is written as [4, 5]; with only blob 2 held for the
    // host it becomes [4, 5, null, 2]. Both held entries go in together, since relay_from_value
    // knows the long form by its length of four.
    Json item = Json::array({relay.client, optional_index_value(relay.host)});
    if (relay.to_client || relay.to_host) {
      item.push_back(optional_index_value(relay.to_client));
      item.push_back(optional_index_value(relay.to_host));
    }
    relays.push_back(std::move(item));
  }
  object["relays"] = std::move(relays);
  return object;
}

Json children_snap_to_value(const ChildrenSnap& children) {
  Json object = Json::object();
  object["state"] = children.state;
  object["fd_base"] = children.fd_base;
  object["blob_base"] = children.blob_base;
  return object;
}

Json snapshot_to_value(const KeeperSnap& snap) {
  Json object = Json::object();
  object["protocol"] = snap.protocol;
  object["from_pid"] = snap.from_pid;
  object["from_version"] = snap.from_version;
  object["lock"] = snap.lock;
  object["sock"] = snap.sock;
  put_host_status_field(object, snap.status);
  object["source"] = optional_build(snap.source);
  object["desired"] = build_source_to_value(snap.desired);
  object["background"] = snap.background;
  object["windows"] = snap.windows;
  object["ever_attached"] = snap.ever_attached;
  object["since_start_ms"] = snap.since_start_ms;
  object["since_detach_ms"] = snap.since_detach_ms;
  object["busy"] = snap.busy;
  object["since_busy_ms"] = snap.since_busy_ms;
  put_swap_field(object, snap.swap);
  object["keeps_agents"] = snap.keeps_agents ? Json(*snap.keeps_agents) : Json(nullptr);
  object["door"] = door_snap_to_value(snap.door);
  object["host"] = snap.host ? host_snap_to_value(*snap.host) : Json(nullptr);
  object["children"] = snap.children ? children_snap_to_value(*snap.children) : Json(nullptr);
  object["then_switch"] = optional_build(snap.then_switch);
  // Left out when empty; keeper_snap_from_value reads a missing list as an empty one, so the round
  // trip gives the same snapshot.
  if (!snap.control.empty()) object["control"] = snap.control;
  return object;
}

Result<KeeperSnap> keeper_snap_from_value(const Json& value) {
  KeeperSnap snap;
  RecordReader reader("KeeperSnap");
  // Fields are registered in the order in which snapshot_to_value sets them. Adding a required one
  // would refuse the hand-over of a keeper that does not write it.
  reader.required("protocol", snap.protocol, read_u32)
      .required("from_pid", snap.from_pid, read_u32)
      .required("from_version", snap.from_version, read_string)
      .required("lock", snap.lock, read_usize)
      .required("sock", snap.sock, read_usize)
      .required("status", snap.status, host_status_from_value)
      .optional("source", snap.source, build_source_from_value)
      .required("desired", snap.desired, build_source_from_value)
      .required("background", snap.background, read_bool)
      .required("windows", snap.windows, [](const Json& v) { return read_list(v, read_usize); })
      .required("ever_attached", snap.ever_attached, read_bool)
      .required("since_start_ms", snap.since_start_ms, read_u64)
      .required("since_detach_ms", snap.since_detach_ms, read_u64)
      .required("busy", snap.busy, read_bool)
      .required("since_busy_ms", snap.since_busy_ms, read_u64)
      .optional("swap", snap.swap, swap_view_from_value)
      .optional("keeps_agents", snap.keeps_agents, read_bool)
      .required("door", snap.door, door_snap_from_value)
      .optional("host", snap.host, host_snap_required)
      .optional("children", snap.children, children_snap_required)
      .optional("then_switch", snap.then_switch, build_source_from_value);
  auto r = reader.read(value);
  if (!r.ok()) return std::move(r).error();
  // Outside the record's fields, so that its array form keeps its length: only an object written
  // by a keeper that carries waiting connections holds it.
  if (value.is_object()) {
    // A missing or null list leaves `control` empty; a malformed one fails the whole snapshot,
    // with the key's name put before the error text.
    auto it = value.find("control");
    if (it != value.end() && !it->is_null()) {
      auto control = read_list(*it, read_usize);
      if (!control.ok()) return Error("control: " + control.message());
      snap.control = std::move(control).value();
    }
  }
  return snap;
}

Result<std::optional<HostSnap>> host_snap_from_value(const Json& value) {
  return read_optional(value, host_snap_required);
}

Result<DoorSnap> door_snap_from_value(const Json& value) {
  DoorSnap door;
  RecordReader reader("DoorSnap");
  // Only the target may be absent. The relay list has to be there even when the door has no
  // relays, as door_snap_to_value writes it.
  reader.required("listener", door.listener, read_usize)
      .required("token", door.token, read_string)
      .optional("target", door.target, read_u16)
      .required("relays", door.relays, relays_from_value);
  auto r = reader.read(value);
  if (!r.ok()) return std::move(r).error();
  return door;
}

Result<std::optional<ChildrenSnap>> children_snap_from_value(const Json& value) {
  return read_optional(value, children_snap_required);
}

Result<std::vector<RelaySnap>> relays_from_value(const Json& value) {
  return read_list(value, relay_from_value);
}

}  // namespace nv
