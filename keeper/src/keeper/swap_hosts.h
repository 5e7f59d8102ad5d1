// The swap's dealings with the two hosts and the shared records around them: the standby's
// process, stopping the standby or the draining old host, the new copy's claim, the drain report,
// cutting the front door's relays and handing the standby to a fresh supervisor. Runs on the swap
// thread; every function takes one lock at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host_proc/process.h"
#include "host_proc/reader.h"
#include "keeper/build_source.h"
#include "keeper/host_status.h"

namespace nv {

struct KeeperState;
class CopyClaim;

// The line that asks the old host to drain: {"op":"drain","timeoutMs":N} and "\n".
std::string drain_line(uint64_t timeout_ms);

// A standby host: its own process and the reader of its output (the swap reads it until the
// commit hands both to a supervisor).
struct Standby {
  HostProcess process;
  std::shared_ptr<HostReader> reader;
};

// Whether a supervisor still owns the keeper's host handle (false when the lock is poisoned).
bool host_start_claimed(KeeperState& state);

// Waits, in steps of the swap timing, while the host handle is claimed, up to `wait`; answers
// whether it is still claimed.
bool wait_while_host_claimed(KeeperState& state, std::chrono::milliseconds wait);

// SIGTERM, up to the stop grace for it to go, SIGTERM to its group, its stdin closed, SIGKILL,
// reaped. Never fails.
void stop_standby(KeeperState& state, Standby& standby);

// Asks the old host to go: its stdin taken and closed, SIGTERM, up to the stop grace while the
// handle still names it, SIGTERM to its group. The supervisor sees the exit. Never fails.
void stop_draining_host(KeeperState& state);

// The last resort for an old host that outlived stop_draining_host: SIGKILL to it and its group.
void kill_draining_host(KeeperState& state);

// Releases the claim and, when nothing else uses the folder and it is a copy under <data>/hosts
// that the from build does not run from, removes it. Never fails.
void discard_new_copy(KeeperState& state, CopyClaim& claim, const std::string& folder,
                      const std::optional<std::string>& from_copy_dir);

// The drain slot's value (the slot keeps it), or nothing.
std::optional<nlohmann::json> take_drain_report(KeeperState& state);

// Sets the host's handed-to-a-swap mark and writes the drain line to its stdin. Nothing when no
// host runs (the caller then waits for nothing); else the write's outcome.
enum class DrainAsked { kNoHost, kAsked, kFailed };
DrainAsked ask_host_to_drain(KeeperState& state, uint64_t drain_ms);

// Advances the door's target generation, takes every relay connected to a host out of the door's
// registry and shuts down both sides of each. Relays still waiting for a target stay: they connect
// to the host the door is pointed at next.
void cut_door_relays(KeeperState& state);

// Makes the new source current and hands the standby to a fresh supervisor; a failure text when
// the old host's supervisor has not ended (the standby is stopped then).
std::optional<std::string> commit_swap(const std::shared_ptr<KeeperState>& state, Standby& standby,
                                       const BuildSource& new_source, const HostInfo& ready);

}  // namespace nv
