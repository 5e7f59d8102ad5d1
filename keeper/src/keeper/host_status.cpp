/*
 * Turns HostStatus, HostInfo and SwapView into JSON objects and back. The status and swap writers
 * run the header's field templates through a JsonValueObject, so key names and the conditions for
 * leaving a key out are kept there. The readers fill local values through a RecordReader and
 * return either a complete value or the reader's error, never a half-filled one.
 */
#include "keeper/host_status.h"

namespace nv {
namespace {

// Positions must match the values of SwapPhase: swap_phase_name indexes this table and
// swap_phase_from_value casts the position back, so "done" at 5 is kDone. Change both together.
constexpr std::string_view kSwapPhases[] = {"handing_over", "starting", "standby", "draining",
                                            "activating",   "done",     "failed"};

// Reads the pair into `info`; shared by HostInfo on its own and the fields of a ready status.
RecordReader host_info_reader(HostInfo& info) {
  // The reader writes into info only when it is run, so info must outlive it.
  RecordReader reader("HostInfo");
  reader.required("port", info.port, read_u16).required("token", info.token, read_string);
  return reader;
}

}  // namespace

Json host_status_to_value(const HostStatus& status) {
  Json object = Json::object();
  JsonValueObject fields(object);
  host_status_fields(status, fields);
  return object;
}

void put_host_status_field(Json& object, const HostStatus& status) {
  object["status"] = host_status_to_value(status);
}

// The position of "state" in kHostStateNames is cast to HostState, so that table must follow the
// order of the enum.
Result<HostStatus> host_status_from_value(const Json& value) {
  auto variant =
      read_internal_variant(value, "state", kHostStateNames, "internally tagged enum HostStatus");
  if (!variant.ok()) return std::move(variant).error();
  switch (static_cast<HostState>(variant->index)) {
    case HostState::kStarting: {
      auto r = read_unit_variant_fields(*variant);
      if (!r.ok()) return std::move(r).error();
      return HostStatus::starting();
    }
    case HostState::kReady: {
      HostInfo info;
      // Port and token sit beside "state" in the same object, which is why the HostInfo reader can
      // be used on the variant's fields.
      auto r = read_variant_fields(*variant, host_info_reader(info));
      if (!r.ok()) return std::move(r).error();
      return HostStatus::ready(info.port, std::move(info.token));
    }
    case HostState::kRestarting: {
      uint32_t attempt = 0;
      RecordReader reader("struct variant HostStatus::Restarting",
                          "struct variant HostStatus::Restarting with 1 element");
      reader.required("attempt", attempt, read_u32);
      auto r = read_variant_fields(*variant, reader);
      if (!r.ok()) return std::move(r).error();
      return HostStatus::restarting(attempt);
    }
    case HostState::kFailed: {
      std::string message;
      RecordReader reader("struct variant HostStatus::Failed",
                          "struct variant HostStatus::Failed with 1 element");
      reader.required("message", message, read_string);
      auto r = read_variant_fields(*variant, reader);
      if (!r.ok()) return std::move(r).error();
      return HostStatus::failed(std::move(message));
    }
  }
  // Each of the four states returns inside the switch; only an index outside them would get here.
  return HostStatus::starting();
}

Json host_info_to_value(const HostInfo& info) {
  Json object = Json::object();
  object["port"] = info.port;
  object["token"] = info.token;
  return object;
}

void put_host_info_field(Json& object, const HostInfo& info) {
  object["info"] = host_info_to_value(info);
}

Result<HostInfo> host_info_from_value(const Json& value) {
  HostInfo info;
  auto r = host_info_reader(info).read(value);
  if (!r.ok()) return std::move(r).error();
  return info;
}

// There is no range check: a value cast from outside 0 to 6 would read past the table.
std::string_view swap_phase_name(SwapPhase phase) {
  return kSwapPhases[static_cast<size_t>(phase)];
}

Json swap_view_to_value(const SwapView& view) {
  Json object = Json::object();
  JsonValueObject fields(object);
  swap_view_fields(view, fields);
  return object;
}

void put_swap_field(Json& object, const std::optional<SwapView>& view) {
  // The key is written even without a view, and swap_view_from_value reads that null back as no
  // view.
  object["swap"] = view ? swap_view_to_value(*view) : Json(nullptr);
}

Result<std::optional<SwapView>> swap_view_from_value(const Json& value) {
  if (value.is_null()) return std::optional<SwapView>();
  SwapView view;
  RecordReader reader("SwapView");
  // Missing "phase", "target" or "startedAt" is an error; the other keys may be absent and then
  // keep their defaults. The writer leaves out an empty "cut", so the default is what brings it
  // back as an empty list.
  reader.required("phase", view.phase, swap_phase_from_value)
      .required("target", view.target, build_source_from_value)
      .optional_defaulted("from", view.from, build_source_from_value)
      .optional_defaulted("message", view.message, read_string)
      .defaulted("rolledBack", view.rolled_back, read_bool)
      .defaulted("cut", view.cut, [](const Json& v) { return read_list(v, read_string); })
      .optional_defaulted("keeperMessage", view.keeper_message, read_string)
      .optional_defaulted("refused", view.refused, read_string)
      .required("startedAt", view.started_at, read_u64);
  auto r = reader.read(value);
  if (!r.ok()) return std::move(r).error();
  return std::optional<SwapView>(std::move(view));
}

// Example: "draining" is found at position 3 and becomes kDraining.
Result<SwapPhase> swap_phase_from_value(const Json& value) {
  auto index = read_unit_variant(value, kSwapPhases);
  if (!index.ok()) return std::move(index).error();
  return static_cast<SwapPhase>(index.value());
}

}  // namespace nv
