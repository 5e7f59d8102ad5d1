// `LinkState`: everything the window knows about its keeper in keeper mode. The fixed inputs of the
// keeper link, and under one lock the keeper's last status view, the host's address for the front
// end, the last failure text, the attached connection and the link's flags. Shared by the
// supervisor's link slot, the link thread, the event reader thread and the commands.
//
// Threads: the lock is taken for short reads and writes only, never across a blocking read, a
// sleep, a keeper request or an event emission.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/owned_threads.h"
#include "keeper/build_source.h"
#include "keeper/host_status.h"
#include "keeper/keeper_view.h"
#include "lib/launch_plan.h"

namespace nv {

using namespace std::chrono_literals;

// The link's waits; tests shorten them.
struct LinkTiming {
  std::chrono::milliseconds backoff_base = 200ms;  // doubled per attempt, up to 2^5
  std::chrono::milliseconds backoff_cap = 5000ms;
  std::chrono::milliseconds keeper_start_wait = 25000ms;
  std::chrono::milliseconds keeper_probe_pause = 100ms;
  std::chrono::seconds stable_connection = 30s;  // earns a new series of attempts
  unsigned attach_read_timeout_secs = 10;
  unsigned attach_write_timeout_secs = 5;
};

struct LinkGuarded {
  std::optional<HostInfo> host_endpoint;
  std::optional<std::string> last_error;
  std::optional<KeeperView> last_view;
  int attached_fd = -1;  // owned; closed when the connection ends or on the final exit
  bool was_relaunched = false;
  bool link_running = false;
  bool stop_requested = false;
  std::optional<bool> attach_same_build;
};

struct LinkState {
  LinkState(std::string data_dir, BuildSource window_build, std::optional<std::string> host_source,
            LaunchFacts facts, bool no_installed_host, LinkTiming timing = {})
      : data_dir(data_dir),
        sock_path(data_dir + "/keeper.sock"),
        window_build(std::move(window_build)),
        host_source(std::move(host_source)),
        facts(facts),
        no_installed_host(no_installed_host),
        timing(timing) {}
  ~LinkState();
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;

  const std::string data_dir;
  const std::string sock_path;
  const BuildSource window_build;
  const std::optional<std::string> host_source;
  const LaunchFacts facts;
  const bool no_installed_host;
  const LinkTiming timing;

  Guarded<LinkGuarded> guarded;

  // Notified when a stop is requested, so that the link's pauses end at once.
  std::mutex wake_mu;
  std::condition_variable wake;
  // The link thread, started by start_keeper_link and joined at the final exit (or, once it has
  // ended, when the next one starts). Last, so it is joined before the rest goes.
  OwnedThreads thread;
};

// True when the link must end: stop_requested set, or the lock poisoned.
bool link_stop_requested(LinkState& link);

// Sets stop_requested and ends the link's pauses: the link attaches no more and starts no keeper.
void request_link_stop(LinkState& link);

// Waits for the pause, or less when a stop is requested; true when it was.
bool pause_unless_stopped(LinkState& link, std::chrono::milliseconds pause);

// The final exit's part: stop the link, close the attached connection in both directions (which
// ends the event reader) and join the link thread. Not from the link thread.
void close_link_for_exit(LinkState& link);

}  // namespace nv
