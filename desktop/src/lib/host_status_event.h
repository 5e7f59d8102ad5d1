// The event "host-status": where the agent host stands, as the front end receives it. The payload
// is a JSON object with "state" first ({"state":"ready","port":P,"token":T} and so on), or the bare
// string "shutdown" on the final exit. Any thread: emission is posted to the main loop.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "keeper/host_status.h"
#include "webview/outbound.h"

namespace nv {

inline constexpr std::string_view kHostStatusEvent = "host-status";
inline constexpr std::string_view kQuitRequestedEvent = "quit-requested";

// The payload with its keys in the event's order.
nlohmann::ordered_json host_status_payload(const HostStatus& status);

// Emits the payload; a failure to emit is ignored.
void emit_host_status(const webview::Emitter& emitter, const HostStatus& status);

// Emits an event whose payload reaches the page with its keys in the order written; a failure to
// emit is ignored.
void emit_ordered(const webview::Emitter& emitter, std::string_view event,
                  const nlohmann::ordered_json& payload);

}  // namespace nv
