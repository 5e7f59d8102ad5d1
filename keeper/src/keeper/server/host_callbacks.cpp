/*
 * Each status goes through three steps in order: the front door is pointed at the host or at
 * nothing, the shared record and its broadcast follow, then keeper.json is rewritten. A ready host
 * also starts the copy clean-up, last of all. Reports are matched against three shapes in turn and
 * change only fields under the state mutex.
 */
#include "keeper/server/host_callbacks.h"

#include <thread>

#include "keeper/front_door.h"
#include "keeper/server/host_launch.h"
#include "keeper/server/state.h"
#include "keeper/server/state_files.h"
#include "keeper/server/windows.h"

namespace nv {

void KeeperHostEvents::on_status(const HostStatus& status) {
  KeeperState& state = *state_;
  if (state.handed_over.load()) return;
  HostStatus published = status;
  if (status.is_ready()) {
    if (state.door) {
      if (status.token != state.door->token) {
        keeper_log("the host's token is not the front door's; clients will be refused");
      }
      // Set before the state mutex is taken, because the front door lock must not be taken inside
      // it, and before the status is published, so that a window told "ready" finds the door
      // already pointed.
      set_door_target(*state.door->state, status.port);
      // With the host on port 5001 and the door on 4000, windows are told 4000, which stays the
      // same when a restarted host comes up on another port.
      published = HostStatus::ready(state.door->port, state.door->token);
    }
  } else if (state.door) {
    set_door_target(*state.door->state, std::nullopt);
  }
  {
    auto shared = state.shared.lock();
    if (!shared) return;
    KeeperShared& s = **shared;
    s.status = published;
    // Both values came from a host that is no longer ready, and it may never report their end.
    if (!status.is_ready()) {
      s.busy = false;
      s.keeps_agents.reset();
    }
    broadcast_status(state, s);
  }
  // Takes the keeper.json lock and then the state mutex, so the block above must have released the
  // mutex first.
  write_keeper_json(state);
  switch (status.state) {
    case HostState::kReady: {
      auto pid = state.host ? host_pid(*state.host) : std::nullopt;
      keeper_log("host ready on port " + std::to_string(status.port) + " behind " +
                 front_door_address(state) + " (pid " +
                 (pid ? "Some(" + std::to_string(*pid) + ")" : std::string("None")) + ")");
      break;
    }
    case HostState::kRestarting:
      keeper_log("host restarting (attempt " + std::to_string(status.attempt) + ")");
      break;
    case HostState::kFailed:
      keeper_log("host gave up: " + status.message);
      break;
    case HostState::kStarting:
      break;
  }
  if (status.is_ready()) start_copy_cleaner(state_);
}

bool KeeperHostEvents::on_report(const nlohmann::json& value) {
  KeeperState& state = *state_;
  static const nlohmann::json::json_pointer kKeepsAgents("/swap/keepsAgents");
  static const nlohmann::json::json_pointer kBusy("/activity/busy");
  // Gives nothing for a missing path or a value of another type: {"activity":{"busy":1}} matches
  // no shape and the report is returned as not taken.
  auto boolean_at = [&](const nlohmann::json::json_pointer& ptr) -> std::optional<bool> {
    if (!value.is_object() || !value.contains(ptr)) return std::nullopt;
    const auto& v = value.at(ptr);
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  };
  if (auto keeps = boolean_at(kKeepsAgents)) {
    auto shared = state.shared.lock();
    if (!shared) return true;
    (*shared)->keeps_agents = *keeps;
    broadcast_status(state, **shared);
    return true;
  }
  if (value.is_object() && value.contains("drained")) {
    const auto& drained = value["drained"];
    keeper_log("old host drained: " +
               drained.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    auto shared = state.shared.lock();
    if (!shared) return true;
    (*shared)->drain_report = drained;
    return true;
  }
  if (auto busy = boolean_at(kBusy)) {
    auto shared = state.shared.lock();
    if (!shared) return true;
    KeeperShared& s = **shared;
    // Stamped while busy and once more on the change to idle, so it marks the last moment work was
    // known. Reports of true at 10 s, false at 25 s and false at 40 s leave it at 25 s. It must
    // run before `s.busy` is updated, or that last stamp would be lost.
    if (*busy || s.busy) s.since_busy = std::chrono::steady_clock::now();
    if (s.busy != *busy) {
      s.busy = *busy;
      broadcast_status(state, s);
    }
    return true;
  }
  return false;
}

std::shared_ptr<HostEvents> new_keeper_events(const std::shared_ptr<KeeperState>& state) {
  return std::make_shared<KeeperHostEvents>(state);
}

// `desired` is read at each call, so a restart launches the build wanted then, not the one wanted
// when the launcher was made.
LaunchProvider new_keeper_launcher(const std::shared_ptr<KeeperState>& state) {
  return [state]() { return prepare_host_launch(state); };
}

}  // namespace nv
