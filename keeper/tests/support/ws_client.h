// A blocking WebSocket client for tests: Node.js 22's own WebSocket client run as a helper process
// (ws_client.mjs) and driven over pipes, so the tests speak through a well-kept implementation
// instead of one of our own. Connect, send text, binary and close frames, and receive whole
// messages with a deadline; plus the agent host's greeting and call on top of it. One thread at a
// time per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "support/standin_process.h"

namespace nv {

enum class WsOpcode : uint8_t {
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
};

struct WsMessage {
  WsOpcode opcode = WsOpcode::kText;   // kText, kBinary or kClose
  std::string data;                    // the payload (a close frame's reason for kClose)
  std::optional<uint16_t> close_code;  // kClose with a status code
};

class WsClient {
 public:
  // Connects to ws://127.0.0.1:port<path>; fails when the upgrade does not complete in time.
  static Result<WsClient> connect(uint16_t port, std::chrono::milliseconds timeout,
                                  std::string_view path = "/");

  Result<void> send_text(std::string_view text);
  Result<void> send_binary(std::string_view bytes);
  Result<void> send_close(uint16_t code, std::string_view reason = {});

  // The next message: text or binary, or the close frame. Fails on the deadline ("timed out
  // waiting for a WebSocket message") or when the connection ended without a closing handshake
  // or was already reported closed ("connection closed").
  Result<WsMessage> receive(std::chrono::milliseconds timeout);
  // The next text message parsed as JSON; a close frame is an error "closed (code N)".
  Result<nlohmann::json> receive_json(std::chrono::milliseconds timeout);
  // Whether the connection ends within the timeout; anything received is discarded.
  bool wait_eof(std::chrono::milliseconds timeout);

 private:
  explicit WsClient(StandinProcess helper) : helper_(std::move(helper)) {}
  Result<void> command(const nlohmann::json& cmd);

  StandinProcess helper_;
  bool closed_ = false;
};

// Greets an agent host: sends {"kind":"hello","token":..,"protocolVersion":1} and gives the
// "hello_ok" frame. Frames other than hello_ok before it are skipped.
Result<nlohmann::json> host_hello(WsClient& ws, std::string_view token,
                                  std::chrono::milliseconds timeout);
// Calls a method and gives the "res" frame with that id (events and other answers are skipped).
Result<nlohmann::json> host_call(WsClient& ws, std::string_view id, std::string_view method,
                                 const nlohmann::json& params, std::chrono::milliseconds timeout);

}  // namespace nv
