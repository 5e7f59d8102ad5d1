#include "host_proc/host_status.h"

#include <cstddef>

namespace nv {
namespace {

constexpr std::string_view kHostStates[] = {"starting", "ready", "restarting", "failed"};

}  // namespace

std::string_view host_state_name(HostState state) {
  return kHostStates[static_cast<size_t>(state)];
}

bool operator==(const HostStatus& a, const HostStatus& b) {
  if (a.state != b.state) return false;
  switch (a.state) {
    case HostState::kStarting:
      return true;
    case HostState::kReady:
      return a.port == b.port && a.token == b.token;
    case HostState::kRestarting:
      return a.attempt == b.attempt;
    case HostState::kFailed:
      return a.message == b.message;
  }
  return false;
}

}  // namespace nv
