// The page side of the command channel and the wire format between it and the layer.
//
// The bridge script is injected into the top frame only (never into frames) and holds a secret
// that is new for every process in a closure; every call carries it, so a frame, which can reach
// the message handler but not the bridge, cannot make a call the layer accepts. Calls travel as
// JSON text {id, cmd, args, secret}; replies and events come back as one JSON array of messages
// handed, as data, to a fixed dispatch function of the bridge: {kind:"reply", id, ok, value|error}
// and {kind:"event", event, payload}. Pure, any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "webview/command_args.h"
#include "webview/json_text.h"

namespace nv::webview {

// The name under which the page posts calls (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kMessageHandlerName = "nvBridge";
// The global function the layer calls with a batch of messages (a JSON array text).
inline constexpr std::string_view kDispatchFunction = "__nvBridgeDispatch";

// 32 lower-case hex digits from the system's random source.
std::string new_bridge_secret();

// The user script for a secret (hex digits only).
std::string bridge_script(std::string_view secret);

struct InboundCall {
  uint64_t id = 0;
  std::string cmd;
  nlohmann::json args;  // null when absent
  Payload payload = Payload::kJson;
};

enum class InboundRefusal {
  kMalformed,  // not a call the bridge sends
  kBadSecret,  // well formed, but without this process's secret
};

// Reads one posted call; refuses it unless it is well formed and carries the secret.
struct InboundResult {
  bool ok = false;
  InboundRefusal refusal = InboundRefusal::kMalformed;
  InboundCall call;
};
InboundResult parse_inbound_call(std::string_view text, std::string_view secret);

// Outbound message texts (each one element of a dispatched batch). Strings that are not valid
// UTF-8 are written with U+FFFD in place of the bad bytes. A value given as text goes in as it is:
// the caller has checked it with is_json_text.
std::string reply_message(uint64_t id, const CommandResult& result);
std::string event_message(std::string_view event, const nlohmann::json& payload);
std::string event_message(std::string_view event, const JsonText& payload);

}  // namespace nv::webview
