// The keeper's pushed status on the attached connection: the event reader thread, and the
// application of each status view to the `LinkState` with the "host-status" and "host-build"
// events for every change. The reader runs on a thread of its own; apply_keeper_view also runs on
// the link thread (the attach answer's view).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "keeper/keeper_view.h"
#include "keeper/wire.h"
#include "webview/outbound.h"

namespace nv {

struct LinkState;

// Whether `next` differs from `last` in what the front end is told about (everything but the
// host's pid and the number of attached windows).
bool keeper_view_changed(const KeeperView& last, const KeeperView& next);

// Applies a status view (nothing for a missing or undecodable value); emits "host-status" and
// "host-build" when it changed.
void apply_keeper_view(LinkState& link, const webview::Emitter& emitter,
                       const nlohmann::json* view);

// Starts the reader thread on the buffered reader: it applies each status event and ends when the
// stream ends or fails. The caller joins it. Nothing when the thread cannot be created.
std::optional<std::thread> start_event_reader(std::unique_ptr<ConnectionReader> reader,
                                              webview::Emitter emitter,
                                              std::shared_ptr<LinkState> link);

}  // namespace nv
