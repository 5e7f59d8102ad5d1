// `KeeperInfo` (who the keeper is) and `KeeperView` (the status view the keeper sends in replies
// and pushed events and the window reads), with their lists of fields, JSON writers and
// readers. Absent optional fields are left out when written; null or a missing key reads as
// absent. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/result.h"
#include "keeper/build_source.h"
#include "keeper/host_status.h"

namespace nv {

struct KeeperInfo {
  uint32_t pid = 0;
  uint32_t protocol = 1;             // the window protocol the keeper speaks
  std::string version;               // the keeper library's version text
  uint64_t started_at = 0;           // "startedAt": wall-clock seconds
  std::string data_dir;              // "dataDir": lossy UTF-8 text of the data folder
  std::optional<BuildSource> build;  // the build the keeper itself belongs to

  bool operator==(const KeeperInfo&) const = default;
};

struct KeeperView {
  KeeperInfo keeper;
  HostStatus status;
  std::optional<uint32_t> host_pid;   // "hostPid"
  std::optional<BuildSource> source;  // the build the host runs
  bool background = false;
  uint64_t attached = 0;  // attached windows (reader text "usize")
  bool busy = false;
  std::optional<SwapView> swap;
  std::optional<bool> keeps_agents;  // "keepsAgents"

  bool operator==(const KeeperView&) const = default;
};

// The fields of each record for the object writers (JsonValueObject, JsonSortedText).
template <typename Out>
void keeper_info_fields(const KeeperInfo& info, Out& out) {
  out.unsigned_field("pid", info.pid);
  out.unsigned_field("protocol", info.protocol);
  out.string_field("version", info.version);
  out.unsigned_field("startedAt", info.started_at);
  out.string_field("dataDir", info.data_dir);
  if (info.build) out.object_field("build", [&](auto& o) { build_source_fields(*info.build, o); });
}

template <typename Out>
void keeper_view_fields(const KeeperView& view, Out& out) {
  out.object_field("keeper", [&](auto& o) { keeper_info_fields(view.keeper, o); });
  out.object_field("status", [&](auto& o) { host_status_fields(view.status, o); });
  if (view.host_pid) out.unsigned_field("hostPid", *view.host_pid);
  if (view.source) {
    out.object_field("source", [&](auto& o) { build_source_fields(*view.source, o); });
  }
  out.bool_field("background", view.background);
  out.unsigned_field("attached", view.attached);
  out.bool_field("busy", view.busy);
  if (view.swap) out.object_field("swap", [&](auto& o) { swap_view_fields(*view.swap, o); });
  if (view.keeps_agents) out.bool_field("keepsAgents", *view.keeps_agents);
}

Json keeper_info_to_value(const KeeperInfo& info);
Result<KeeperInfo> keeper_info_from_value(const Json& value);

// The view's object; printed, its keys come as attached, background, busy, hostPid, keeper,
// keepsAgents, source, status, swap. Replies that carry a view print it straight to text with
// keeper_view_fields and JsonSortedText, which gives the same text.
Json keeper_view_json(const KeeperView& view);
Result<KeeperView> keeper_view_from_value(const Json& value);

}  // namespace nv
