// The host supervisor: runs the agent host as a child process, reads what it prints, turns its
// ready line into a ready status, hands its other JSON lines to the owner, logs everything else,
// restarts it after a growing pause, gives up after a run of quick failures, and stops it on
// request. Owner-neutral: the owner plugs in a LaunchSpec provider and a HostEvents sink.
//
// Threads: one supervisor thread per running handle calls the provider and the sink; any thread
// reads the getters, starts or stops. The handle's lock is held only for short copies and swaps,
// never across the provider, a HostEvents call, a sleep, a wait or a signal, and never together
// with the reader's lock. Lock order for owners: their own state lock first, then the handle's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/owned_threads.h"
#include "host_proc/host_status.h"
#include "host_proc/launch.h"
#include "host_proc/process.h"
#include "host_proc/reader.h"
#include "host_proc/timing.h"

namespace nv {

// What the supervisor tells its owner, on the supervisor thread, never under the handle's lock.
// Both must return promptly: the host's output is not read while they run.
class HostEvents {
 public:
  virtual ~HostEvents() = default;
  // The status changed.
  virtual void on_status(const HostStatus& status) = 0;
  // The host printed a JSON line that is not its ready line; answers whether the owner handled
  // it. A line not handled is treated as plain output.
  virtual bool on_report(const nlohmann::json& report) = 0;
};

// A host this supervisor did not start: the caller stores its HostProcess, listen and reader in
// the handle, then starts the thread with this.
struct AdoptedHost {
  std::unique_ptr<LineSource> lines;
  HostStatus first_status;  // published before anything else (ready, with its port and token)
};

// Every field of a handle, under the handle's one lock.
struct HostFields {
  // The latest non-blank output lines that were neither the ready line nor a handled report,
  // oldest first, at most kHostLastLines.
  std::deque<std::string> last_lines;
  std::optional<HostInfo> listen;           // from the current host's ready line
  std::optional<std::string> last_failure;  // the message of the last "failed" status
  std::shared_ptr<HostReader> reader;       // of the current host's stdout
  std::optional<HostProcess> process;       // the current host
  bool stopping = false;                    // stop_host has run; never cleared
  bool running = false;                     // a supervisor thread owns the handle
  bool restart_now = false;  // a build switch: start again at once when the host exits
  bool retiring = false;     // a build swap: end without a restart when the host exits
  bool released = false;     // the host was handed to another process; never cleared
};

inline constexpr size_t kHostLastLines = 6;

struct HostHandle {
  HostHandle(HostTiming timing, int log_fd) : timing(timing), log_fd(log_fd) {}

  Guarded<HostFields> fields;
  // Notified when the handle stops naming a process or stops running, for those that wait for a
  // host to be gone.
  std::condition_variable changed;
  const HostTiming timing;
  // Where plain host lines are logged: standard error, except in tests (borrowed).
  const int log_fd;
  // The supervisor threads: one runs at a time; joined by join_host_supervisor, or here at the end.
  OwnedThreads supervisor;
};

std::shared_ptr<HostHandle> new_host_handle(HostTiming timing = {}, int log_fd = 2);

// Copies of the handle's fields; absent when none or when the lock is poisoned.
std::optional<std::string> host_last_failure(HostHandle& handle);
std::optional<HostInfo> host_listen_info(HostHandle& handle);
std::optional<uint32_t> host_pid(HostHandle& handle);
bool host_running_for_test(HostHandle& handle);

// Claims the handle for a new supervisor: false (nothing changed) when the lock is poisoned, a
// supervisor runs or the handle is stopping; else sets running, clears last_failure when asked.
enum class ClearFailure { kNo, kYes };
bool claim_host_start(HostHandle& handle, ClearFailure clear);

// claim_host_start clearing the failure, then a supervisor thread; false (the events and the
// provider released uncalled) when the claim is refused.
bool start_host(const std::shared_ptr<HostHandle>& handle, std::shared_ptr<HostEvents> events,
                LaunchProvider provider);

// The same without clearing the failure and without a result.
void start_host_once(const std::shared_ptr<HostHandle>& handle, std::shared_ptr<HostEvents> events,
                     LaunchProvider provider);

// Starts the supervisor thread for a handle the caller has claimed, kept in the handle. A failure
// to create the thread ends the process.
void spawn_supervisor_thread(std::shared_ptr<HostHandle> handle, std::shared_ptr<HostEvents> events,
                             LaunchProvider provider,
                             std::optional<AdoptedHost> adopted = std::nullopt);

// Stops the current host (SIGTERM, the grace, SIGTERM to its group, SIGKILL) and keeps any later
// start from happening. Returns when the host has been reaped or given up on. Publishes nothing.
void stop_host(HostHandle& handle);

// Gives the current host up to another process that took its pipes over (a hand-over): the
// supervisor reads no more of its output, never signals, waits for or restarts it, and ends;
// every later start is refused. Publishes nothing.
void release_host(HostHandle& handle);

// Joins the supervisor thread once it has ended, up to `limit`; after stop_host or release_host,
// which make it end. True when no supervisor thread is left (or the caller is the supervisor).
bool join_host_supervisor(HostHandle& handle, std::chrono::milliseconds limit);

// Ends a host that the caller holds (not one in a handle): SIGTERM, up to timing.stop_grace for
// it to go, SIGTERM to its process group in every case, its stdin closed, SIGKILL when it is still
// there, then the wait. Never signals a reaped child.
void end_host_process(HostProcess& process, const HostTiming& timing);

// The port and token of a ready line, or nothing when the value is not one.
std::optional<HostInfo> parse_ready_line(const nlohmann::json& value);

// The texts of the host's last words after which no restart can help.
inline constexpr std::string_view kAnotherHostOnData = "already using this data";
inline constexpr std::string_view kNewerDataStore = "written by a newer Norvanta";

}  // namespace nv
