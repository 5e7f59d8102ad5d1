/*
 * Converts the children service's frozen state to JSON and back. Writing starts at
 * reactor_state_to_value and descends through children, connections and sweeps to their buffers,
 * roles and exit statuses. Reading starts at reactor_state_from_value and follows the same tree,
 * each reader returning either a filled record or an error. Both directions share the name tables
 * below and the same key texts, so a key changed in a writer has to change in its reader too.
 * Descriptors and blobs pass through as plain index numbers.
 */
#include "keeper/children/snapshot.h"

namespace nv {
namespace {

// Enumerator values index these tables when writing, and the index a variant reader finds is cast
// straight back to the enum. The order therefore has to follow the header's enums: kRing is 1 and
// kPolicies[1] is "Ring". A new enumerator needs its entry at the same position.
constexpr std::string_view kPolicies[] = {"Lines", "Ring", "Tail"};
constexpr std::string_view kKinds[] = {"pipes", "pty"};
constexpr std::string_view kStreams[] = {"out", "err"};
constexpr std::string_view kRoles[] = {"hello", "control", "attach"};

// The test is on presence, not on the number: an unset value is written as null, while a stored 0
// stays 0.
Json optional_json(const std::optional<size_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json optional_json(const std::optional<int32_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Result<std::vector<std::string>> read_strings(const Json& value) {
  return read_list(value, read_string);
}

}  // namespace

std::string_view buf_policy_name(BufPolicy policy) {
  return kPolicies[static_cast<size_t>(policy)];
}

std::string_view child_kind_name(ChildKind kind) {
  return kKinds[static_cast<size_t>(kind)];
}

std::string_view child_stream_name(ChildStream stream) {
  return kStreams[static_cast<size_t>(stream)];
}

// Fields that mean nothing for a role take no part: two kHello states with child 0 and child 5 are
// equal, two kAttach states with those numbers are not. The writer leaves out the same fields, so
// leftovers in them do not break equality after a round trip.
bool operator==(const RoleState& a, const RoleState& b) {
  if (a.role != b.role) return false;
  if (a.role != RoleKind::kAttach) return true;
  return a.child == b.child && a.which == b.which && a.detaching == b.detaching;
}

// ---- Writers ---------------------------------------------------------------------------------

Json buf_policy_to_value(BufPolicy policy, size_t cap) {
  // The policy's name is the only key and its settings are the value: kRing with cap 4096 gives
  // {"Ring":{"cap":4096}}, the shape buf_policy_from_value takes apart.
  Json object = Json::object();
  object[std::string(buf_policy_name(policy))] = Json{{"cap", cap}};
  return object;
}

// cap has no key of its own because it travels inside "policy"; buf_state_from_value splits the
// two again.
Json snapshot_buffer(const BufState& buffer) {
  Json object = Json::object();
  object["policy"] = buf_policy_to_value(buffer.policy, buffer.cap);
  object["base"] = buffer.base;
  object["cursor"] = buffer.cursor;
  object["line_start"] = buffer.line_start;
  object["eof"] = buffer.eof;
  object["dropped"] = buffer.dropped;
  return object;
}

Json exit_status_json(const ExitStatus& status) {
  Json object = Json::object();
  object["code"] = optional_json(status.code);
  object["signal"] = optional_json(status.signal);
  return object;
}

// Keys match the field names except stdin_fd, written as "stdin". The fields that may go out as
// null here are the ones child_state_from_value registers as optional, so both lists have to
// change together.
Json child_state_to_value(const ChildState& child) {
  Json object = Json::object();
  object["n"] = child.n;
  object["kind"] = child_kind_name(child.kind);
  object["pid"] = child.pid;
  object["cmd"] = child.cmd;
  object["args"] = child.args;
  object["cwd"] = child.cwd;
  object["started_ms"] = child.started_ms;
  object["tag"] = child.tag;
  object["cols"] = child.cols;
  object["rows"] = child.rows;
  object["stdin"] = optional_json(child.stdin_fd);
  object["out_fd"] = optional_json(child.out_fd);
  object["err_fd"] = optional_json(child.err_fd);
  object["out"] = snapshot_buffer(child.out);
  object["out_data"] = child.out_data;
  object["err"] = snapshot_buffer(child.err);
  object["err_data"] = child.err_data;
  object["out_reader"] = child.out_reader ? Json(*child.out_reader) : Json(nullptr);
  object["err_reader"] = child.err_reader ? Json(*child.err_reader) : Json(nullptr);
  object["inbuf"] = child.inbuf;
  object["close_stdin"] = child.close_stdin;
  object["exit"] = child.exit ? exit_status_json(*child.exit) : Json(nullptr);
  object["exited_ms_ago"] = child.exited_ms_ago ? Json(*child.exited_ms_ago) : Json(nullptr);
  return object;
}

// An attach to the error stream of child 7 gives role "attach", child 7, which "err" and the
// detaching flag; a control role is just {"role":"control"}.
Json role_state_to_value(const RoleState& role) {
  Json object = Json::object();
  object["role"] = kRoles[static_cast<size_t>(role.role)];
  if (role.role == RoleKind::kAttach) {
    object["child"] = role.child;
    object["which"] = child_stream_name(role.which);
    object["detaching"] = role.detaching;
  }
  return object;
}

Json conn_state_to_value(const ConnState& conn) {
  Json object = Json::object();
  object["id"] = conn.id;
  object["fd"] = conn.fd;
  object["role"] = role_state_to_value(conn.role);
  object["rbuf"] = conn.rbuf;
  object["wbuf"] = conn.wbuf;
  return object;
}

Json snapshot_connections(const std::vector<ConnState>& conns) {
  Json array = Json::array();
  for (const ConnState& conn : conns) array.push_back(conn_state_to_value(conn));
  return array;
}

Json snapshot_sweeps(const std::vector<SweepState>& sweeps) {
  Json array = Json::array();
  for (const SweepState& sweep : sweeps) {
    array.push_back(Json{{"pgid", sweep.pgid}, {"due_in_ms", sweep.due_in_ms}});
  }
  return array;
}

// Nothing here sorts, so the arrays keep the order of the vectors, which the header lays down. An
// empty vector is written as [], not null, because each array exists before its loop runs.
Json reactor_state_to_value(const ReactorState& state) {
  Json object = Json::object();
  object["listener"] = state.listener;
  object["next_child"] = state.next_child;
  object["next_conn"] = state.next_conn;
  Json children = Json::array();
  for (const ChildState& child : state.children) children.push_back(child_state_to_value(child));
  object["children"] = std::move(children);
  object["conns"] = snapshot_connections(state.conns);
  object["sweeps"] = snapshot_sweeps(state.sweeps);
  return object;
}

// ---- Readers ---------------------------------------------------------------------------------

Result<PolicyCap> buf_policy_from_value(const Json& value) {
  // The key picks the policy by its position in kPolicies, then the object under it supplies the
  // cap: {"Tail":{"cap":10}} gives index 2, hence kTail with cap 10.
  auto variant = read_external_variant(value, kPolicies);
  if (!variant.ok()) return std::move(variant).error();
  auto content = struct_variant_content(*variant);
  if (!content.ok()) return std::move(content).error();
  PolicyCap policy{static_cast<BufPolicy>(variant->index), 0};
  // The variant's own texts never show: its content is always an object here.
  RecordReader reader("struct variant BufPolicy", "struct variant BufPolicy with 1 element");
  reader.required("cap", policy.cap, read_usize);
  auto r = reader.read_object(*content.value());
  if (!r.ok()) return std::move(r).error();
  return policy;
}

// Registering a field only names the variable to fill; values arrive when reader.read gets the
// input. The policy and cap are therefore copied out of the temporary after a successful read,
// since before it they would still be the defaults kTail and 0.
Result<BufState> buf_state_from_value(const Json& value) {
  BufState buffer;
  PolicyCap policy;
  RecordReader reader("BufState");
  reader.required("policy", policy, buf_policy_from_value)
      .required("base", buffer.base, read_u64)
      .required("cursor", buffer.cursor, read_u64)
      .required("line_start", buffer.line_start, read_u64)
      .required("eof", buffer.eof, read_bool)
      .required("dropped", buffer.dropped, read_u64);
  auto r = reader.read(value);
  if (!r.ok()) return std::move(r).error();
  buffer.policy = policy.policy;
  buffer.cap = policy.cap;
  return buffer;
}

// kNullOnly is narrower than the mode used for streams below, which also allows an empty object as
// content. Exchanging the two would change which snapshots are accepted.
Result<ChildKind> child_kind_from_value(const Json& value) {
  auto index = read_unit_variant(value, kKinds, UnitContent::kNullOnly);
  if (!index.ok()) return std::move(index).error();
  return static_cast<ChildKind>(index.value());
}

Result<ChildStream> child_stream_from_value(const Json& value) {
  auto index = read_unit_variant(value, kStreams, UnitContent::kNullOrEmptyMap);
  if (!index.ok()) return std::move(index).error();
  return static_cast<ChildStream>(index.value());
}

Result<ExitStatus> exit_status_from_value(const Json& value) {
  ExitStatus status;
  RecordReader reader("ExitStatus");
  reader.optional("code", status.code, read_i32).optional("signal", status.signal, read_i32);
  auto r = reader.read(value);
  if (!r.ok()) return std::move(r).error();
  return status;
}

// The reader chosen for a key also fixes its type: pid is a signed 32-bit number, cols and rows
// are unsigned 16-bit ones. tag goes through read_raw because it is host data that may have any
// shape, null included. Fields are not compared with one another here.
Result<ChildState> child_state_from_value(const Json& value) {
  ChildState child;
  RecordReader reader("ChildState");
  reader.required("n", child.n, read_u64)
      .required("kind", child.kind, child_kind_from_value)
      .required("pid", child.pid, read_i32)
      .required("cmd", child.cmd, read_string)
      .required("args", child.args, read_strings)
      .required("cwd", child.cwd, read_string)
      .required("started_ms", child.started_ms, read_u64)
      .required("tag", child.tag, read_raw)
      .required("cols", child.cols, read_u16)
      .required("rows", child.rows, read_u16)
      .optional("stdin", child.stdin_fd, read_usize)
      .optional("out_fd", child.out_fd, read_usize)
      .optional("err_fd", child.err_fd, read_usize)
      .required("out", child.out, buf_state_from_value)
      .required("out_data", child.out_data, read_usize)
      .required("err", child.err, buf_state_from_value)
      .required("err_data", child.err_data, read_usize)
      .optional("out_reader", child.out_reader, read_u64)
      .optional("err_reader", child.err_reader, read_u64)
      .required("inbuf", child.inbuf, read_usize)
      .required("close_stdin", child.close_stdin, read_bool)
      .optional("exit", child.exit, exit_status_from_value)
      .optional("exited_ms_ago", child.exited_ms_ago, read_u64);
  auto r = reader.read(value);
  if (!r.ok()) return std::move(r).error();
  return child;
}

Result<std::vector<ChildState>> child_states_from_value(const Json& value) {
  return read_list(value, child_state_from_value);
}

// The role text selects the kind first, then the rest of the object is read to suit it. Hello and
// control can still fail in read_unit_variant_fields; otherwise they return with child, which and
// detaching at their defaults. An attach requires all three.
Result<RoleState> role_state_from_value(const Json& value) {
  auto variant = read_internal_variant(value, "role", kRoles, "internally tagged enum RoleState");
  if (!variant.ok()) return std::move(variant).error();
  RoleState role;
  role.role = static_cast<RoleKind>(variant->index);
  if (role.role != RoleKind::kAttach) {
    auto r = read_unit_variant_fields(*variant);
    if (!r.ok()) return std::move(r).error();
    return role;
  }
  RecordReader reader("struct variant RoleState::Attach",
                      "struct variant RoleState::Attach with 3 elements");
  reader.required("child", role.child, read_u64)
      .required("which", role.which, child_stream_from_value)
      .required("detaching", role.detaching, read_bool);
  auto r = read_variant_fields(*variant, reader);
  if (!r.ok()) return std::move(r).error();
  return role;
}

Result<ConnState> conn_state_from_value(const Json& value) {
  ConnState conn;
  RecordReader reader("ConnState");
  reader.required("id", conn.id, read_u64)
      .required("fd", conn.fd, read_usize)
      .required("role", conn.role, role_state_from_value)
      .required("rbuf", conn.rbuf, read_usize)
      .required("wbuf", conn.wbuf, read_usize);
  auto r = reader.read(value);
  if (!r.ok()) return std::move(r).error();
  return conn;
}

Result<std::vector<ConnState>> conn_states_from_value(const Json& value) {
  return read_list(value, conn_state_from_value);
}

Result<SweepState> sweep_state_from_value(const Json& value) {
  SweepState sweep;
  RecordReader reader("SweepState");
  reader.required("pgid", sweep.pgid, read_i32).required("due_in_ms", sweep.due_in_ms, read_u64);
  auto r = reader.read(value);
  if (!r.ok()) return std::move(r).error();
  return sweep;
}

Result<std::vector<SweepState>> sweep_states_from_value(const Json& value) {
  return read_list(value, sweep_state_from_value);
}

// The next numbers are read as stored, not worked out from the lists: one past the highest listed
// child could repeat the number of a child that is already gone. "sweeps" is the only key
// registered as defaulted, although the writer always emits it.
Result<ReactorState> reactor_state_from_value(const Json& value) {
  ReactorState state;
  RecordReader reader("ReactorState");
  reader.required("listener", state.listener, read_usize)
      .required("next_child", state.next_child, read_u64)
      .required("next_conn", state.next_conn, read_u64)
      .required("children", state.children, child_states_from_value)
      .required("conns", state.conns, conn_states_from_value)
      .defaulted("sweeps", state.sweeps, sweep_states_from_value);
  auto r = reader.read(value);
  if (!r.ok()) return std::move(r).error();
  return state;
}

}  // namespace nv
