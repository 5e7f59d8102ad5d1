// The host swap: moves the agent host to another build without a gap in service. A standby host of
// the new build starts next to the running one and must pass its start check; then the old host
// drains, the front door relays to it are cut, the standby takes over and a fresh supervisor gets
// it. Every step is published as the keeper's swap view; a failure before the drain leaves the old
// host untouched, a failure after it restarts the old build.
//
// Threads: start_switch runs on its caller's thread (a keeper.sock connection, a hand-over or an
// adoption); the swap itself on a detached thread of its own. The swap takes the keeper-state
// lock, the host handle's lock, the front door lock and the copy registry lock one at a time,
// never two together.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "host_proc/reader.h"
#include "keeper/build_source.h"
#include "keeper/host_status.h"

namespace nv {

struct KeeperState;
struct HostHandle;
class CopyClaim;

// The drain time of QV_KEEPER_DRAIN_MS's value: an unsigned decimal number of milliseconds after
// trimming white space, one leading "+" allowed; 10000 otherwise (also for a missing value).
uint64_t drain_time_ms(const char* value);

// Decides whether a swap is possible and starts it, or records the target as the desired build
// and restarts the host from it. With a reply connection (reply_fd >= 0) the build-switch slot is
// checked and taken here and the reply written; a caller without one holds the slot already.
void start_switch(const std::shared_ptr<KeeperState>& state, const BuildSource& target,
                  std::optional<std::string> keeper_message, int reply_fd);

// Logs "swap to <copy name>: <Phase>" (with " (<message>)" when the view has one) and makes the
// view the keeper's swap view, broadcast to the windows; a view that cannot be stored is dropped.
void publish_swap(KeeperState& state, const SwapView& view);

// The swap thread's body; releases the build-switch slot when it ends.
void run_swap(const std::shared_ptr<KeeperState>& state, const BuildSource& target,
              const std::optional<std::string>& keeper_message);

// The elements of an array of strings in order; an error for any other value.
Result<std::vector<std::string>> json_string_list(const nlohmann::json& value);

// The last non-blank lines a standby printed that were not what was awaited (at most 6).
using KeptLines = std::deque<std::string>;

// The reason, and when lines were kept, "\n" and the kept lines joined with "\n".
std::string start_check_failure_text(const std::string& reason, const KeptLines& kept);

// Reads the standby's output until a line that `accept` takes; every other line is logged with
// the host's tag to log_fd and, when not blank, kept. Fails with the failure text: "no answer
// within {}s" (the wait in whole seconds) or "it exited", and the kept lines.
Result<nlohmann::json> read_awaited_line(HostReader& reader, std::chrono::milliseconds wait,
                                         bool (*accept)(const nlohmann::json&), int log_fd);

}  // namespace nv
