// The "host-build" snapshot: which builds the window, the host and the keeper run and how a build
// switch goes, built from the `LinkState` under its lock and written as compact JSON with its keys
// in their fixed order. Any thread.
#pragma once

#include <optional>
#include <string>

#include "keeper/build_source.h"
#include "keeper/host_status.h"

namespace nv {

struct LinkState;

inline constexpr std::string_view kHostBuildEvent = "host-build";

struct HostBuildSnapshot {
  std::string mode;  // "keeper"; "" when the link's lock is poisoned (nothing else is written)
  std::optional<BuildSource> app;
  std::optional<BuildSource> host;
  std::optional<bool> same_build;
  std::optional<BuildSource> keeper;
  std::optional<bool> keeper_same_build;
  std::optional<bool> background;
  std::optional<SwapView> swap;
  std::optional<bool> keeps_agents;
  std::optional<bool> busy;
  bool relaunched = false;  // written only when true
};

HostBuildSnapshot build_host_snapshot(LinkState& link);
void write_host_snapshot(const HostBuildSnapshot& snapshot, std::string& out);

}  // namespace nv
