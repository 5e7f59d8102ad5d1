// What a supervised host is doing (`HostStatus`) and where a ready host listens (`HostInfo`):
// plain values the supervisor reports to its owner, copied by whoever keeps them; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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

// The states' names, in their order: "starting", "ready", "restarting", "failed".
inline constexpr std::string_view kHostStateNames[] = {"starting", "ready", "restarting", "failed"};

// The state's name.
std::string_view host_state_name(HostState state);

// A tagged union held flat: only the fields of `state` carry meaning (port and token when ready,
// attempt when restarting, message when failed); the others stay at their defaults when built
// through the named constructors, and == compares only the meaningful ones.
struct HostStatus {
  HostState state = HostState::kStarting;
  uint16_t port = 0;     // ready
  std::string token;     // ready
  uint32_t attempt = 0;  // restarting, counted from 1
  std::string message;   // failed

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

}  // namespace nv
