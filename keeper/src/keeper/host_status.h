// The host's published state (`HostStatus`), where a host listens (`HostInfo`) and the progress
// of the last build switch (`SwapView`), with their JSON writers and readers. Plain values, copied
// by whoever keeps them; usable on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace nv {

// Where a host listens: its TCP port on 127.0.0.1 and its access token.
struct HostInfo {
  uint16_t port = 0;
  std::string token;

  bool operator==(const HostInfo&) const = default;
};

// The states in the order the error texts list them.
enum class HostState {
  kStarting,
  kReady,
  kRestarting,
  kFailed,
};

// "starting", "ready", "restarting" or "failed".
std::string_view host_state_name(HostState state);

// A tagged union held flat: only the fields of `state` carry meaning (port and token when ready,
// attempt when restarting, message when failed); the others stay at their defaults when built
// through the named constructors, and == compares only the meaningful ones.
struct HostStatus {
  HostState state = HostState::kStarting;
  uint16_t port = 0;      // ready
  std::string token;      // ready
  uint32_t attempt = 0;   // restarting, counted from 1
  std::string message;    // failed

  static HostStatus starting() { return HostStatus{}; }
  static HostStatus ready(uint16_t port, std::string token) {
    HostStatus s;
    s.state = HostState::kReady;
    s.port = port;
    s.token = std::move(token);
    return s;
  }
  static HostStatus ready(const HostInfo& info) { return ready(info.port, info.token); }
  static HostStatus restarting(uint32_t attempt) {
    HostStatus s;
    s.state = HostState::kRestarting;
    s.attempt = attempt;
    return s;
  }
  static HostStatus failed(std::string message) {
    HostStatus s;
    s.state = HostState::kFailed;
    s.message = std::move(message);
    return s;
  }

  bool is_ready() const { return state == HostState::kReady; }
  // The endpoint of a ready status (meaningless otherwise).
  HostInfo info() const { return HostInfo{port, token}; }

  friend bool operator==(const HostStatus& a, const HostStatus& b);
};

// The status as its JSON object: {"state":"starting"}, {"port":P,"state":"ready","token":T},
// {"attempt":N,"state":"restarting"} or {"message":M,"state":"failed"} (keys in byte order).
nlohmann::json host_status_to_value(const HostStatus& status);
// Adds "status" to `object` (which must be an object or null).
void put_host_status_field(nlohmann::json& object, const HostStatus& status);
Result<HostStatus> host_status_from_value(const nlohmann::json& value);

// {"port":P,"token":T}.
nlohmann::json host_info_to_value(const HostInfo& info);
// Adds "info" to `object`.
void put_host_info_field(nlohmann::json& object, const HostInfo& info);
Result<HostInfo> host_info_from_value(const nlohmann::json& value);

}  // namespace nv
