/*
 * Names host states by table lookup and compares statuses by state, then by that state's own
 * fields.
 */
#include "host_proc/host_status.h"

#include <cstddef>

namespace nv {

std::string_view host_state_name(HostState state) {
  // Indexes by enumerator value, so a state added without its name in the same position reads the
  // wrong entry or past the end.
  return kHostStateNames[static_cast<size_t>(state)];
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
  // Reached only for a value outside the enumerators, which is unequal even to itself.
  return false;
}

}  // namespace nv
