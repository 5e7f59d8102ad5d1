// Feeds arbitrary bytes as JSON text to every keeper record reader. Each reader must give a
// record or an error text, never crash; a record that was read must write, read back and write
// again to the same text and an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_read.h"
#include "base/json_write.h"
#include "keeper/build_source.h"
#include "keeper/children/snapshot.h"
#include "keeper/handoff/snapshot.h"
#include "keeper/host_status.h"
#include "keeper/keeper_view.h"

namespace nv {
namespace {

std::string must_print(const Json& value) {
  auto text = json_to_text(value);
  if (!text.ok()) __builtin_trap();
  return std::move(text).value();
}

// Reads `value`; when that succeeds, checks write -> text -> parse -> read -> write.
template <typename Read, typename Write>
void check(const Json& value, Read read, Write write) {
  auto first = read(value);
  if (!first.ok()) {
    if (first.message().empty()) __builtin_trap();
    return;
  }
  const std::string text = must_print(write(first.value()));
  auto parsed = parse_json(text);
  if (!parsed.ok()) __builtin_trap();
  auto second = read(parsed.value());
  if (!second.ok()) __builtin_trap();
  if (!(second.value() == first.value())) __builtin_trap();
  if (must_print(write(second.value())) != text) __builtin_trap();
}

template <typename T>
Json in_object(const char* key, void (*put)(Json&, const T&), const T& value) {
  Json object = Json::object();
  put(object, value);
  return object[key];
}

void read_everything(const Json& v) {
  (void)describe_json_value(v);
  check(v, build_source_from_value, build_source_to_value);
  {
    // The text form must read back as the value form does.
    auto source = build_source_from_value(v);
    if (source.ok()) {
      std::string text;
      build_source_json(source.value(), text);
      auto parsed = parse_json(text);
      if (!parsed.ok()) __builtin_trap();
      auto again = build_source_from_value(parsed.value());
      if (!again.ok() || !(again.value() == source.value())) __builtin_trap();
    }
  }
  check(v, host_status_from_value, host_status_to_value);
  check(v, host_info_from_value, host_info_to_value);
  check(v, swap_view_from_value, [](const std::optional<SwapView>& view) {
    return view ? swap_view_to_value(*view) : Json(nullptr);
  });
  check(v, swap_phase_from_value, [](SwapPhase p) { return Json(swap_phase_name(p)); });
  check(v, keeper_info_from_value, keeper_info_to_value);
  check(v, keeper_view_from_value, keeper_view_json);
  check(v, keeper_snap_from_value, snapshot_to_value);
  check(v, host_snap_from_value, [](const std::optional<HostSnap>& h) {
    return h ? host_snap_to_value(*h) : Json(nullptr);
  });
  check(v, door_snap_from_value, door_snap_to_value);
  check(v, children_snap_from_value, [](const std::optional<ChildrenSnap>& c) {
    return c ? children_snap_to_value(*c) : Json(nullptr);
  });
  check(v, relays_from_value, [](const std::vector<RelaySnap>& relays) {
    DoorSnap door;
    door.relays = relays;
    return door_snap_to_value(door)["relays"];
  });
  check(v, reactor_state_from_value, reactor_state_to_value);
  check(v, child_state_from_value, child_state_to_value);
  check(v, conn_state_from_value, conn_state_to_value);
  check(v, role_state_from_value, role_state_to_value);
  check(v, sweep_state_from_value, [](const SweepState& s) { return snapshot_sweeps({s})[0]; });
  check(v, buf_state_from_value, snapshot_buffer);
  check(v, buf_policy_from_value,
        [](const PolicyCap& p) { return buf_policy_to_value(p.policy, p.cap); });
  check(v, child_kind_from_value, [](ChildKind k) { return Json(child_kind_name(k)); });
  check(v, child_stream_from_value, [](ChildStream s) { return Json(child_stream_name(s)); });
  check(v, exit_status_from_value, exit_status_json);
}

}  // namespace
}  // namespace nv

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nv::debug_quote(text);
  auto strict = nv::parse_json(text, nv::RepeatedKeys::kRefuse);
  auto value = nv::parse_json(text);
  if (!value.ok()) {
    if (strict.ok()) __builtin_trap();
    return 0;
  }
  nv::read_everything(value.value());
  // Members and elements one level down reach the nested readers with less luck needed.
  if (value->is_object() || value->is_array()) {
    for (const nv::Json& inner : value.value()) nv::read_everything(inner);
  }
  return 0;
}
