// The keeper's `HostEvents` sink: turns the host supervisor's statuses into the keeper's published
// status (the front door's address instead of the host's), points the door at a ready host, and
// takes the host's reports (keeps agents, drained, busy). Runs on the supervisor thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "host_proc/launch.h"
#include "host_proc/supervisor.h"
#include "keeper/host_status.h"

namespace nv {

struct KeeperState;

class KeeperHostEvents : public HostEvents {
 public:
  explicit KeeperHostEvents(std::shared_ptr<KeeperState> state) : state_(std::move(state)) {}
  void on_status(const HostStatus& status) override;
  bool on_report(const nlohmann::json& value) override;

 private:
  std::shared_ptr<KeeperState> state_;
};

// A new shared reference to the state as the keeper's events sink and as its LaunchSpec
// provider (the "keeper hooks" every host start gets).
std::shared_ptr<HostEvents> new_keeper_events(const std::shared_ptr<KeeperState>& state);
LaunchProvider new_keeper_launcher(const std::shared_ptr<KeeperState>& state);

}  // namespace nv
