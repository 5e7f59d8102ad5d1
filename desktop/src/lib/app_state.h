// The window program's shared state, created once at start-up and read by the set-up hook, the
// run events and the commands: the `Supervisor` (the `HostMode` cell, the direct-mode host record
// and the keeper link slot), `QuitApproved` and `AppLinks`.
//
// Threads: every lock here is taken alone, for one read or write, never across I/O, a wait or an
// emission. The host record is shared with the host supervisor thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "host_proc/supervisor.h"
#include "lib/link_state.h"

namespace nv {

// 0 not decided yet (read as direct everywhere), 1 direct, 2 keeper. Written once by the set-up
// hook.
enum class HostMode : uint8_t { kUndecided = 0, kDirect = 1, kKeeper = 2 };

struct Supervisor {
  explicit Supervisor(std::shared_ptr<HostHandle> host) : host(std::move(host)) {}

  Guarded<HostMode> mode;
  // Only direct mode ever starts a host through it.
  const std::shared_ptr<HostHandle> host;
  Guarded<std::shared_ptr<LinkState>> link;
};

// The mode; kUndecided when the cell's lock is poisoned.
HostMode supervisor_host_mode(Supervisor& sup);
// Sets the mode unless the cell's lock is poisoned.
void set_supervisor_host_mode(Supervisor& sup, HostMode mode);
// A new reference to the link in the slot; none when the slot is empty or its lock poisoned.
std::shared_ptr<LinkState> supervisor_keeper_link(Supervisor& sup);

struct AppState {
  AppState(std::shared_ptr<HostHandle> host, std::optional<std::string> resource_dir)
      : sup(std::move(host)), resource_dir(std::move(resource_dir)) {}

  Supervisor sup;
  // Set just before a command asks for the exit; never cleared.
  std::atomic<bool> quit_approved{false};
  // Nothing in this program adds to it.
  Guarded<std::vector<std::string>> app_links;
  // The application's resource folder, fixed at start-up; none for a development build.
  const std::optional<std::string> resource_dir;
  // The keeper link's waits, fixed at start-up (tests shorten them).
  LinkTiming link_timing;
};

}  // namespace nv
