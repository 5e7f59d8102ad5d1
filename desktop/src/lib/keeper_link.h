// The keeper link: one background thread per `LinkState` that makes sure a keeper serves the
// window's data folder (starting one in a session of its own when none answers), attaches the
// window to it over keeper.sock, hands the connection to the status mirror, and attaches again
// with a growing pause whenever the connection ends, until the application exits or six short
// attempts in a row fail.
//
// Threads: the link thread, one event reader per attached connection, one reaper per started
// keeper. The main thread calls start_keeper_link.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/launch_plan.h"
#include "webview/outbound.h"

namespace nv {

struct LinkState;

// Starts the link thread unless one runs, the link was stopped or the lock is poisoned; clears
// last_error.
void start_keeper_link(const std::shared_ptr<LinkState>& link, webview::Emitter emitter);

// The plan kind for the stored facts, with whether a keeper answers and whether a separate
// keeper program sits beside the current executable filled in.
PlanKind current_launch_plan(const LinkState& link, bool keeper_answers);

// The copy of the keeper program and host folder this window carries, in the data folder (see
// keeper/carried.h) beside exe, the current executable unless given: the copy folder, or nothing
// with the reason logged.
std::optional<std::string> prepare_keeper_copy(const LinkState& link, bool may_replace,
                                               std::optional<std::string> exe = std::nullopt);

// One attach on the link's socket: the connection (served by our own user only), the attach line
// and its answer, then the event reader until the connection ends. The error text of an attach
// that did not happen; nothing once an attached connection has ended.
std::optional<std::string> attach_keeper(const std::shared_ptr<LinkState>& link,
                                         const webview::Emitter& emitter);

// The environment a keeper the window starts runs with: the window's, less what is the window's
// own.
std::vector<std::string> keeper_environment(const LinkState& link);

// The texts the link reports.
std::string keeper_launch_failed_text(const std::string& cause);
std::string keeper_no_answer_text(unsigned secs);
inline constexpr std::string_view kLostConnectionText = "lost the connection to the keeper";

}  // namespace nv
