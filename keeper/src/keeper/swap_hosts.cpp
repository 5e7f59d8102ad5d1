/*
 * Carries out the steps of a swap that touch a host process, the host handle, the door's relays or
 * the copy registry. The old host is asked to drain through its stdin, then stopped and at last
 * killed if it stays, while its supervisor notices the exit and gives up the handle. commit_swap
 * can claim the handle only after that, and then moves the standby's process and reader into it
 * for a new supervisor. Signals to the old host go through the handle's process record under its
 * lock, and slow work such as pipe writes and waits for an exit does not keep that lock held.
 */
#include "keeper/swap_hosts.h"

#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "base/fs_tree.h"
#include "base/io.h"
#include "base/process.h"
#include "host_proc/supervisor.h"
#include "keeper/front_door.h"
#include "keeper/host_copies.h"
#include "keeper/server/host_callbacks.h"
#include "keeper/server/state.h"
#include "keeper/server/state_files.h"
#include "keeper/source.h"

namespace nv {
namespace {

using Clock = std::chrono::steady_clock;

// The pid serves as an identity across separate lockings: callers compare it with the handle again
// before they act.
std::optional<pid_t> handle_pid(HostHandle& host) {
  auto pid = host_pid(host);
  if (!pid) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Waits while the handle still names pid, up to `wait`.
void wait_while_host_is(KeeperState& state, pid_t pid, std::chrono::milliseconds wait) {
  auto lock = state.host->fields.lock();
  if (!lock) return;
  (void)lock->wait_until(state.host->changed, Clock::now() + wait,
                         [pid](HostFields& f) { return !f.process || f.process->pid != pid; });
}

}  // namespace

// Looks at `running`, the supervisor's claim, and not at the process: between two host processes
// the handle can be claimed with no process in it.
bool host_start_claimed(KeeperState& state) {
  if (!state.host) return false;
  auto lock = state.host->fields.lock();
  return lock && (*lock)->running;
}

bool wait_while_host_claimed(KeeperState& state, std::chrono::milliseconds wait) {
  if (!state.host) return false;
  auto lock = state.host->fields.lock();
  if (!lock) return false;
  // The wait answers whether the claim ended, so its negation says the host is still claimed. No
  // host or an unusable lock counts as not claimed, which lets the caller go on.
  return !lock->wait_until(state.host->changed, Clock::now() + wait,
                           [](HostFields& f) { return !f.running; });
}

void stop_standby(KeeperState& state, Standby& standby) {
  HostTiming timing = state.timing.host;
  // Assigns just the HostStopTiming part, so the stop follows the swap's times while the remaining
  // fields keep the host's values.
  static_cast<HostStopTiming&>(timing) = state.timing.swap;
  end_host_process(standby.process, timing);
  standby.reader.reset();
}

void stop_draining_host(KeeperState& state) {
  if (!state.host) return;
  auto pid = handle_pid(*state.host);
  if (!pid) return;
  UniqueFd stdin_taken;
  if (auto lock = state.host->fields.lock()) {
    // The lock was free since the pid was read, so the record may name another process by now;
    // that one is left alone.
    if ((*lock)->process && (*lock)->process->pid == *pid) {
      stdin_taken = take_host_pipe(*(*lock)->process);
      // Through the record, so that its pidfd is used and a reaped pid is never signalled.
      signal_host_process(*(*lock)->process, SIGTERM);
    }
  }
  wait_while_host_is(state, *pid, state.timing.swap.stop_grace);
  terminate_process_group(*pid);
  // The pipe is held open through the grace, so the host meets SIGTERM first and does not see the
  // end of its input until this point.
  stdin_taken.reset();
}

void kill_draining_host(KeeperState& state) {
  if (!state.host) return;
  auto lock = state.host->fields.lock();
  if (!lock || !(*lock)->process) return;
  const HostProcess& process = *(*lock)->process;
  signal_host_process(process, SIGKILL);
  // Negating pid 1 would address every process the keeper may signal, hence the lower bound. A
  // reaped pid is skipped because the system may have given its number to another group.
  if (process.pid > 1 && !process.reaped) (void)signal_process_group(process.pid, SIGKILL);
}

void discard_new_copy(KeeperState& state, CopyClaim& claim, const std::string& folder,
                      const std::optional<std::string>& from_copy_dir) {
  if (!state.copies) {
    release_host_copy(claim);
    return;
  }
  // Held to the end, removal included, so no one can claim the folder between the checks and its
  // deletion.
  auto lock = state.copies->state.lock_ignoring_poison();
  // Copied before the release, as the checks below still need it once the claim has been given up.
  std::filesystem::path key = claim.key;
  release_host_copy_locked(claim, *lock);
  const std::filesystem::path path(folder);
  const std::filesystem::path hosts = std::filesystem::path(state.data_dir) / "hosts";
  // Limits removal to direct children of the hosts folder; a build that runs in place, from some
  // other folder, is never deleted.
  if (!same_path(path.parent_path(), hosts)) return;
  if (lock->frozen) return;
  // Looked up after the own claim is released, so a remaining count means another user. Both
  // spellings are tried because the claim's key and the folder text may differ.
  if (lock->claims.count(key) != 0 || lock->claims.count(path) != 0) return;
  if (from_copy_dir && same_path(path, *from_copy_dir)) return;
  (void)remove_tree_forcibly(folder);
}

std::optional<nlohmann::json> take_drain_report(KeeperState& state) {
  auto shared = state.shared.lock();
  if (!shared) return std::nullopt;
  return (*shared)->drain_report;
}

DrainAsked ask_host_to_drain(KeeperState& state, uint64_t drain_ms) {
  if (!state.host) return DrainAsked::kNoHost;
  {
    // The retiring mark is set before the drain line is sent, so it is already in place if the
    // host exits at once. It stays set when the write fails, since the host is to go in either
    // case.
    auto lock = state.host->fields.lock();
    if (!lock || !(*lock)->process) return DrainAsked::kNoHost;
    (*lock)->retiring = true;
  }
  std::string failure;
  UniqueFd writer;
  {
    auto lock = state.host->fields.lock();
    if (!lock) {
      failure = "supervisor lock poisoned";
    } else if (!(*lock)->process || !(*lock)->process->stdin_fd) {
      failure = "no host is running";
    } else {
      // A duplicate, so that the write happens outside the handle's lock.
      auto dup = (*lock)->process->stdin_fd.duplicate();
      if (dup) {
        writer = std::move(dup).value();
      } else {
        failure = dup.message();
      }
    }
  }
  if (failure.empty()) {
    // A host that does not read its stdin could block this write; the duplicate lets it happen
    // without the handle's lock, which the supervisor needs too.
    auto written = write_all_fd(writer.get(), drain_line(drain_ms));
    if (!written) failure = written.message();
  }
  if (failure.empty()) return DrainAsked::kAsked;
  keeper_log("swap: could not ask the old host to drain (" + failure + "); stopping it");
  return DrainAsked::kFailed;
}

void cut_door_relays(KeeperState& state) {
  if (!state.door || !state.door->state) return;
  std::map<uint64_t, RelayEntry> taken;
  {
    auto lock = state.door->state->lock.lock();
    if (!lock) return;
    // Raised under the same lock that empties the registry, so a relay sees both changes together.
    ++(*lock)->generation;
    // Only relays connected to the old host: a relay still waiting for a target came during the
    // drain and is meant for the new host.
    auto& registry = (*lock)->registry;
    for (auto it = registry.begin(); it != registry.end();) {
      if (it->second.host) {
        // The iterator is advanced before extract runs, since extraction invalidates the one that
        // points at the removed entry. The node moves into `taken` with its descriptors, so the
        // shutdowns can happen after the lock is released.
        taken.insert(registry.extract(it++));
      } else {
        ++it;
      }
    }
  }
  state.door->state->changed.notify_all();
  for (auto& [id, entry] : taken) {
    // shutdown ends the connection for each descriptor that refers to it, so the relay's own
    // descriptors see it too; closing these duplicates alone would leave the relay running.
    if (entry.client) ::shutdown(entry.client.get(), SHUT_RDWR);
    if (entry.host) ::shutdown(entry.host.get(), SHUT_RDWR);
  }
  // The duplicates close with `taken`; the relays close their own descriptors when they see the
  // shut connections.
}

std::optional<std::string> commit_swap(const std::shared_ptr<KeeperState>& state_ptr,
                                       Standby& standby, const BuildSource& new_source,
                                       const HostInfo& ready) {
  KeeperState& state = *state_ptr;
  if (auto shared = state.shared.lock()) {
    (*shared)->source = new_source;
    (*shared)->desired = new_source;
  }
  write_keeper_json(state);
  // The claim fails while the old supervisor still owns the handle. The sources have been changed
  // by then; the caller's rollback puts them back after the failure text.
  if (!state.host || !claim_host_start(*state.host, ClearFailure::kYes)) {
    stop_standby(state, standby);
    return std::string("the keeper was still supervising another host");
  }
  std::shared_ptr<HostReader> reader = standby.reader;
  // Filled after the claim and before the supervisor thread starts, so the new supervisor finds a
  // complete record. Old output lines are dropped, as they belong to the previous host.
  if (auto lock = state.host->fields.lock()) {
    HostFields& f = **lock;
    f.last_lines.clear();
    f.process = std::move(standby.process);
    f.listen = ready;
    f.reader = reader;
  }
  standby.reader.reset();
  // Hands over the same reader that took the ready line, so output already buffered reaches the
  // supervisor; the status starts as ready because that line has been consumed and will not come
  // again.
  AdoptedHost adopted{reader_line_source(std::move(reader)), HostStatus::ready(ready)};
  spawn_supervisor_thread(state.host, new_keeper_events(state_ptr), new_keeper_launcher(state_ptr),
                          std::move(adopted));
  return std::nullopt;
}

std::string drain_line(uint64_t timeout_ms) {
  return "{\"op\":\"drain\",\"timeoutMs\":" + std::to_string(timeout_ms) + "}\n";
}

}  // namespace nv
