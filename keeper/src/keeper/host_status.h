// The JSON writers and readers of the host's published state (`HostStatus`) and of where a host
// listens (`HostInfo`), both defined with the supervisor, and the progress of the last build
// switch (`SwapView`). Plain values, copied by whoever keeps them; usable on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.h"
#include "base/result.h"
#include "host_proc/host_status.h"
#include "keeper/build_source.h"

namespace nv {

// The fields of a status for the object writers: "state", then those of its state.
template <typename Out>
void host_status_fields(const HostStatus& status, Out& out) {
  out.string_field("state", host_state_name(status.state));
  switch (status.state) {
    case HostState::kStarting:
      break;
    case HostState::kReady:
      out.unsigned_field("port", status.port);
      out.string_field("token", status.token);
      break;
    case HostState::kRestarting:
      out.unsigned_field("attempt", status.attempt);
      break;
    case HostState::kFailed:
      out.string_field("message", status.message);
      break;
  }
}

// The status as its JSON object: {"state":"starting"}, {"port":P,"state":"ready","token":T},
// {"attempt":N,"state":"restarting"} or {"message":M,"state":"failed"} (keys in byte order).
Json host_status_to_value(const HostStatus& status);
// Adds "status" to `object` (which must be an object or null).
void put_host_status_field(Json& object, const HostStatus& status);
Result<HostStatus> host_status_from_value(const Json& value);

// {"port":P,"token":T}.
Json host_info_to_value(const HostInfo& info);
// Adds "info" to `object`.
void put_host_info_field(Json& object, const HostInfo& info);
Result<HostInfo> host_info_from_value(const Json& value);

// The phases of a build switch, in the order the error texts list them.
enum class SwapPhase {
  kHandingOver,
  kStarting,
  kStandby,
  kDraining,
  kActivating,
  kDone,
  kFailed,
};

// "handing_over", "starting", "standby", "draining", "activating", "done" or "failed".
std::string_view swap_phase_name(SwapPhase phase);

// The progress and outcome of the most recent build switch.
struct SwapView {
  SwapPhase phase = SwapPhase::kStarting;
  BuildSource target;
  std::optional<BuildSource> from;
  std::optional<std::string> message;
  bool rolled_back = false;                   // "rolledBack"; only with phase failed
  std::vector<std::string> cut;               // from the old host's drain report
  std::optional<std::string> keeper_message;  // "keeperMessage"
  std::optional<std::string> refused;         // a refusal code such as "no-content"
  uint64_t started_at = 0;                    // "startedAt": wall-clock seconds

  bool operator==(const SwapView&) const = default;
};

// The fields of a view for the object writers (see swap_view_to_value).
template <typename Out>
void swap_view_fields(const SwapView& view, Out& out) {
  out.string_field("phase", swap_phase_name(view.phase));
  out.object_field("target", [&](auto& o) { build_source_fields(view.target, o); });
  if (view.from) out.object_field("from", [&](auto& o) { build_source_fields(*view.from, o); });
  if (view.message) out.string_field("message", *view.message);
  out.bool_field("rolledBack", view.rolled_back);
  if (!view.cut.empty()) out.string_list_field("cut", view.cut);
  if (view.keeper_message) out.string_field("keeperMessage", *view.keeper_message);
  if (view.refused) out.string_field("refused", *view.refused);
  out.unsigned_field("startedAt", view.started_at);
}

// The view as its object: "phase", "target", "rolledBack" and "startedAt" always; "from",
// "message", "keeperMessage" and "refused" when present; "cut" when not empty.
Json swap_view_to_value(const SwapView& view);
// Adds "swap" to `object`: the view's object, or null when there is none.
void put_swap_field(Json& object, const std::optional<SwapView>& view);
// Null gives no view; anything else is read as a SwapView ("struct SwapView").
Result<std::optional<SwapView>> swap_view_from_value(const Json& value);
Result<SwapPhase> swap_phase_from_value(const Json& value);

}  // namespace nv
