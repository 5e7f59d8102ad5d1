// A blocking WebSocket client for tests: connect and handshake (the accept key is checked), send
// text, binary, ping and close frames (or any raw frame, for protocol tests), and receive whole
// messages with a deadline. Plus the agent host's greeting and call on top of it. One thread at a
// time per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/unique_fd.h"

namespace nv {

enum class WsOpcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

struct WsMessage {
  WsOpcode opcode = WsOpcode::kText;  // kText, kBinary, kPong or kClose
  std::string data;                   // the payload (a close frame's reason for kClose)
  std::optional<uint16_t> close_code; // kClose with a status code
};

class WsClient {
 public:
  // Connects to 127.0.0.1:port and completes the upgrade for path.
  static Result<WsClient> connect(uint16_t port, std::chrono::milliseconds timeout,
                                  std::string_view path = "/");
  // Completes the upgrade on an already connected stream; takes fd.
  static Result<WsClient> handshake(UniqueFd fd, std::string_view host_header, std::string_view path,
                                    std::chrono::milliseconds timeout);

  Result<void> send_text(std::string_view text);
  Result<void> send_binary(std::string_view bytes);
  Result<void> send_ping(std::string_view payload);
  Result<void> send_close(uint16_t code, std::string_view reason = {});
  // One frame with the given first byte (FIN, RSV and opcode bits) and payload, masked unless
  // masked is false: fragments and deliberately broken frames.
  Result<void> send_frame(uint8_t first_byte, std::string_view payload, bool masked = true);

  // The next message: text or binary (fragments joined), a pong or a close frame. Pings are
  // answered with a pong and not returned. Fails on the deadline ("timed out waiting for a
  // WebSocket message") or when the stream ends without a close frame ("connection closed").
  Result<WsMessage> receive(std::chrono::milliseconds timeout);
  // The next text message parsed as JSON; a close frame is an error "closed (code N)".
  Result<nlohmann::json> receive_json(std::chrono::milliseconds timeout);
  // Whether the peer ends the TCP stream within the timeout; anything received is discarded.
  bool wait_eof(std::chrono::milliseconds timeout);

  int fd() const { return fd_.get(); }

 private:
  explicit WsClient(UniqueFd fd) : fd_(std::move(fd)) {}
  // Reads more bytes into in_ until the deadline; false on the deadline or at the end of stream.
  Result<bool> fill(std::chrono::steady_clock::time_point deadline);

  UniqueFd fd_;
  std::string in_;
  bool eof_ = false;
};

// Greets an agent host: sends {"kind":"hello","token":..,"protocolVersion":1} and gives the
// "hello_ok" frame. Frames other than hello_ok before it are skipped.
Result<nlohmann::json> host_hello(WsClient& ws, std::string_view token,
                                  std::chrono::milliseconds timeout);
// Calls a method and gives the "res" frame with that id (events and other answers are skipped).
Result<nlohmann::json> host_call(WsClient& ws, std::string_view id, std::string_view method,
                                 const nlohmann::json& params, std::chrono::milliseconds timeout);

// The Sec-WebSocket-Accept value for a key (exposed for tests of the handshake itself).
std::string ws_accept_key(std::string_view key);

}  // namespace nv
