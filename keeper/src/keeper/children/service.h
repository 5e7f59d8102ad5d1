// The keeper's handle on the children service and the only way the keeper talks to it: commands
// put on the handle's queue with one wake byte, each answered (except Thaw) on a one-shot reply
// channel that the keeper's thread awaits with a deadline. The service itself runs on one thread
// named "keeper-children" that owns every child, connection and buffer (see loop.h); the handle
// owns that thread, and the keeper ends and joins it at a stop and once a hand-over has committed
// (end_children_service). A newer keeper takes a running service over from an older one with
// adopt_children_service and, once the hand-over is committed, start_adopted_children.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "base/owned_threads.h"
#include "base/process.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "keeper/children/reply.h"
#include "keeper/children/snapshot.h"

namespace nv {

namespace children {
struct Reactor;
}

// Every wait of the service, with its production value; tests shorten them.
struct ChildrenTimings {
  std::chrono::milliseconds idle_poll{1000};       // poll time-out with nothing pending
  std::chrono::milliseconds busy_poll{100};        // while something needs checking by time
  std::chrono::milliseconds poll_error_pause{50};  // after a failed poll
  std::chrono::milliseconds accept_backoff{100};   // after running out of descriptors or memory
  std::chrono::milliseconds sweep_delay{2000};     // TERM to a leftover group, then KILL
  std::chrono::milliseconds shutdown_step{1000};   // TERM -> KILL -> give up, in a shutdown
};

struct ChildrenOptions {
  ChildrenTimings timings;
  // Receives each log message (without the "[keeper] children: " tag); unset writes the line to
  // standard error.
  std::function<void(std::string_view)> log;
};

// The frozen service's state for a hand-over: the snapshot value, and the descriptors (owned
// duplicates, close-on-exec, numbered 3 or above) and byte blobs its indexes point into.
struct FrozenChildren {
  nlohmann::json state;
  std::vector<UniqueFd> descriptors;
  std::vector<std::string> blobs;
};

// A child whose exit ReapNow recorded.
struct ReapedChild {
  pid_t pid = 0;
  ExitStatus status;
};

struct ChildrenCommand {
  // Ask the host to stop its children; answered once no control connection remains.
  struct StopChildren {
    ReplySender<Done> reply;
  };
  // HUP the terminals and close the pipes' input at once, TERM after grace, KILL a step later;
  // answered when finished (the socket file is then removed).
  struct Shutdown {
    std::chrono::milliseconds grace{2000};
    ReplySender<Done> reply;
  };
  // Stop serving and answer the snapshot, or an error text ("already frozen", "the child service
  // is stopping", a system error).
  struct Freeze {
    ReplySender<Result<FrozenChildren>> reply;
  };
  // Serve again after a rolled-back hand-over; not answered.
  struct Thaw {};
  // Record the exits of children that ended, without logging, events or sweeps.
  struct ReapNow {
    ReplySender<std::vector<ReapedChild>> reply;
  };

  template <typename C>
  ChildrenCommand(C command) : v(std::move(command)) {}  // NOLINT: a command is any of them

  std::variant<StopChildren, Shutdown, Freeze, Thaw, ReapNow> v;
};

// The keeper's shared handle. The service thread holds one reference for its whole life.
class ChildrenService {
 public:
  ChildrenService(std::string path, UniqueFd wake_write)
      : path_(std::move(path)), wake_write_(std::move(wake_write)) {}
  ChildrenService(const ChildrenService&) = delete;
  ChildrenService& operator=(const ChildrenService&) = delete;

  // The data folder joined with "children.sock".
  const std::string& path() const { return path_; }

  // Passes the loop has made; tests watch the wake rate with it.
  uint64_t passes_for_test() const { return passes_.load(std::memory_order_relaxed); }
  // The CPU-time clock of the service thread (waits for the thread to name it).
  clockid_t thread_cpu_clock_for_test() const;
  // Ends the service thread, after killing the process groups of every child still running and
  // reaping them: a test's service leaves no process behind (the keeper's leaves its children to
  // its own shutdown or to the keeper that took them over).
  void stop_for_test();

  // Used by send_children_command and the service thread.
  Guarded<std::vector<ChildrenCommand>>& queue() { return queue_; }
  void wake() const;
  std::atomic<uint64_t>& passes() { return passes_; }
  bool quit_requested() const { return quit_.load(std::memory_order_acquire); }
  OwnedThreads& thread() { return thread_; }
  void set_thread_cpu_clock(clockid_t clock);

 private:
  std::string path_;
  Guarded<std::vector<ChildrenCommand>> queue_;
  UniqueFd wake_write_;
  std::atomic<uint64_t> passes_{0};
  std::atomic<bool> quit_{false};
  std::atomic<bool> clock_known_{false};
  std::atomic<clockid_t> clock_{};
  // The service thread; last, so that it is joined before anything it uses goes.
  OwnedThreads thread_;
};

// The data folder joined with "children.sock".
std::string children_socket_path(const std::string& data_dir);

// Binds children.sock in data_dir (mode 0600 whatever the umask; a leftover file is replaced)
// and starts the service thread. Call while the process is still single-threaded apart from
// threads that never create files: the umask is switched for the bind.
Result<std::shared_ptr<ChildrenService>> start_children_service(const std::string& data_dir,
                                                                ChildrenOptions options = {});

// Ends the service thread where it is and joins it, up to `limit`; true when no service thread is
// left (or the caller is that thread). Nothing more is done to the children, the connections, the
// socket file or the descriptors: after a stop the shutdown has done what had to be done, and
// after a hand-over they are the new keeper's. The service serves nothing afterwards.
bool end_children_service(ChildrenService& service, std::chrono::milliseconds limit);

// Queues the command and wakes the service. False (the command and its reply channel dropped)
// when there is no service or its queue lock is poisoned.
bool send_children_command(const std::shared_ptr<ChildrenService>& service,
                           ChildrenCommand command);

// ReapNow, waited for up to `wait` (2 s in the keeper); empty on time-out or without a service.
std::vector<ReapedChild> collect_reaped_children(
    const std::shared_ptr<ChildrenService>& service,
    std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

// ---- Taking the service over from an older keeper --------------------------------------------

// The descriptors and byte blobs received with a hand-over, each addressed by its position from 0
// and taken at most once. The table owns every entry not yet taken: dropping it closes those
// descriptors. The take-over takes its own entries from the same table.
struct HandoffTable {
  std::vector<UniqueFd> descriptors;              // a taken entry is left empty
  std::vector<std::optional<std::string>> blobs;  // a taken entry is left empty
};

// The descriptor at position, now owned by the caller; "descriptor {position} is missing or used
// twice" when the position is past the end or was taken before.
Result<UniqueFd> take_descriptor(HandoffTable& table, size_t position);
// Likewise for a blob: "blob {position} is missing or used twice".
Result<std::string> take_blob(HandoffTable& table, size_t position);

// A children service rebuilt from an older keeper's snapshot and not yet running: nothing is
// polled, read or reaped until start_adopted_children. Dropping it closes everything it took
// (the children keep running).
class AdoptedChildren {
 public:
  AdoptedChildren(std::shared_ptr<ChildrenService> service,
                  std::unique_ptr<children::Reactor> reactor);
  AdoptedChildren(AdoptedChildren&&) noexcept;
  AdoptedChildren& operator=(AdoptedChildren&&) noexcept;
  ~AdoptedChildren();

  const std::shared_ptr<ChildrenService>& service() const { return service_; }
  // The rebuilt state (tests look into it; the take-over does not need it).
  children::Reactor& reactor() { return *reactor_; }

 private:
  friend Result<std::shared_ptr<ChildrenService>> start_adopted_children(
      AdoptedChildren, const std::vector<ReapedChild>&);
  std::shared_ptr<ChildrenService> service_;
  std::unique_ptr<children::Reactor> reactor_;
};

// Rebuilds the children service that the snapshot's "state" describes, with its listener,
// children (same pids, buffers at the same offsets, queued input, readers), connections (role,
// unread and unsent bytes) and pending sweeps. Its descriptors and blobs are taken from table at
// their indexes + snap.fd_base / + snap.blob_base, each made non-blocking. The socket file in
// data_dir is not touched. Errors: "child table: {reading error}", "descriptor {} is missing or
// used twice", "blob {} is missing or used twice" (absolute positions) or a system error's text;
// on any error every descriptor taken so far is closed, and entries not yet taken stay in table.
// Call before the keeper starts its threads; nothing is logged.
Result<AdoptedChildren> adopt_children_service(const std::string& data_dir, HandoffTable& table,
                                               const ChildrenSnap& snap,
                                               ChildrenOptions options = {});

// Once the hand-over is committed: records the exits the old keeper collected last (reaped, a
// later entry for a pid replacing an earlier one) for the service's next reaping, starts the
// thread "keeper-children" and logs "took over {socket path} from the previous keeper" with the
// children tag. On error (the thread could not start) the adopted state is dropped and the text
// returned; the caller logs it and goes on without a children service.
Result<std::shared_ptr<ChildrenService>> start_adopted_children(
    AdoptedChildren adopted, const std::vector<ReapedChild>& reaped);

}  // namespace nv
