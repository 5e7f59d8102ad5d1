// The keeper's handle on the children service and the only way the keeper talks to it: commands
// put on the handle's queue with one wake byte, each answered (except Thaw) on a one-shot reply
// channel that the keeper's thread awaits with a deadline. The service itself runs on one thread
// named "keeper-children" that owns every child, connection and buffer (see loop.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/process.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "keeper/children/reply.h"
#include "keeper/children/snapshot.h"

namespace nv {

// Every wait of the service, with its production value; tests shorten them.
struct ChildrenTimings {
  std::chrono::milliseconds idle_poll{1000};        // poll time-out with nothing pending
  std::chrono::milliseconds busy_poll{100};         // while something needs checking by time
  std::chrono::milliseconds poll_error_pause{50};   // after a failed poll
  std::chrono::milliseconds accept_backoff{100};    // after running out of descriptors or memory
  std::chrono::milliseconds sweep_delay{2000};      // TERM to a leftover group, then KILL
  std::chrono::milliseconds shutdown_step{1000};    // TERM -> KILL -> give up, in a shutdown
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
  // The CPU-time clock of the service thread.
  clockid_t thread_cpu_clock_for_test();
  // Ends the service thread (test only: in the keeper it runs until the process exits), after
  // killing the process groups of every child still running and reaping them.
  void stop_for_test();

  // Used by send_children_command and the service thread.
  Guarded<std::vector<ChildrenCommand>>& queue() { return queue_; }
  void wake() const;
  std::atomic<uint64_t>& passes() { return passes_; }
  bool quit_requested() const { return quit_.load(std::memory_order_acquire); }
  void set_thread(std::thread t) { thread_ = std::move(t); }

 private:
  std::string path_;
  Guarded<std::vector<ChildrenCommand>> queue_;
  UniqueFd wake_write_;
  std::atomic<uint64_t> passes_{0};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// Binds children.sock in data_dir (mode 0600 whatever the umask; a leftover file is replaced)
// and starts the service thread. Call while the process is still single-threaded apart from
// threads that never create files: the umask is switched for the bind.
Result<std::shared_ptr<ChildrenService>> start_children_service(const std::string& data_dir,
                                                                 ChildrenOptions options = {});

// Queues the command and wakes the service. False (the command and its reply channel dropped)
// when there is no service or its queue lock is poisoned.
bool send_children_command(const std::shared_ptr<ChildrenService>& service,
                           ChildrenCommand command);

// ReapNow, waited for up to `wait` (2 s in the keeper); empty on time-out or without a service.
std::vector<ReapedChild> collect_reaped_children(
    const std::shared_ptr<ChildrenService>& service,
    std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

}  // namespace nv
