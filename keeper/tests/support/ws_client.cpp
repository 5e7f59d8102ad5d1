/*
 * Drives the helper script over its pipes, one JSON object per line in each direction. After
 * connect has read the opening line, all input passes through receive, which also sets closed_;
 * from then on commands and receives fail at once without touching the helper. The JSON read, the
 * wait for the end and the two host calls are built on receive and consume what they read, so a
 * frame one of them skips cannot be read again later.
 */
#include "support/ws_client.h"

#include <sodium.h>

#include <utility>

#include "support/deadline.h"
#include "support/test_paths.h"

namespace nv {

namespace {

using Clock = std::chrono::steady_clock;

std::string to_base64(std::string_view bytes) {
  // The encoded length from libsodium counts a terminating NUL: one byte gives 5, which the resize
  // below cuts to the 4 Base64 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> from_base64(std::string_view text) {
  // Base64 text is never shorter than what it decodes to, so its own length is room enough; "AQI="
  // reserves 4 bytes and is cut to the 2 decoded. With no end pointer passed, trailing characters
  // that are not Base64 make the call fail.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error("the helper sent bad Base64");
  }
  out.resize(len);
  return out;
}

// 1006 is what a client reports for a connection that ended without a closing handshake.
constexpr uint16_t kAbnormalClose = 1006;
// The code a client reports when the close frame carried no status; it is never sent on the wire.
constexpr uint16_t kNoStatus = 1005;

}  // namespace

Result<WsClient> WsClient::connect(uint16_t port, std::chrono::milliseconds timeout,
                                   std::string_view path) {
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return Error("libsodium failed to start");
  StandinOptions options;
  options.script = source_dir() + "/keeper/tests/support/ws_client.mjs";
  options.args = {std::to_string(port), std::string(path)};
  StandinProcess helper = NV_TRY(StandinProcess::start(std::move(options)));
  // The clock starts once the helper has been launched, so the timeout covers Node's startup and
  // the connection, but not the launch.
  auto deadline = Clock::now() + timeout;
  std::string line = NV_TRY(helper.out().read_line(std::chrono::milliseconds(ms_left(deadline))));
  nlohmann::json first = nlohmann::json::parse(line, nullptr, false);
  // Parsing with exceptions off turns a malformed line into a discarded value, which is not an
  // object and so fails here too. Returning early destroys the helper, which kills its process.
  if (!first.is_object() || first.value("open", false) != true) {
    return Error("WebSocket connection to port " + std::to_string(port) + " failed: " + line);
  }
  return WsClient(std::move(helper));
}

Result<void> WsClient::command(const nlohmann::json& cmd) {
  if (closed_) return Error("connection closed");
  return helper_.write_stdin(cmd.dump() + "\n");
}

Result<void> WsClient::send_text(std::string_view text) {
  return command({{"text", std::string(text)}});
}

Result<void> WsClient::send_binary(std::string_view bytes) {
  return command({{"binary", to_base64(bytes)}});
}

Result<void> WsClient::send_close(uint16_t code, std::string_view reason) {
  return command({{"close", code}, {"reason", std::string(reason)}});
}

Result<WsMessage> WsClient::receive(std::chrono::milliseconds timeout) {
  if (closed_) return Error("connection closed");
  auto line = helper_.out().read_line(timeout);
  if (!line.ok()) {
    // A failed read is either the end of the helper's output or a deadline. Only the end is final;
    // after a timeout the client stays usable and receive may be called again.
    if (helper_.out().at_end()) {
      closed_ = true;
      return Error("connection closed");
    }
    return Error("timed out waiting for a WebSocket message");
  }
  nlohmann::json m = nlohmann::json::parse(*line, nullptr, false);
  if (!m.is_object()) return Error("the helper sent: " + *line);
  WsMessage msg;
  if (auto text = m.find("text"); text != m.end() && text->is_string()) {
    msg.data = text->get<std::string>();
    return msg;
  }
  if (auto bin = m.find("binary"); bin != m.end() && bin->is_string()) {
    msg.opcode = WsOpcode::kBinary;
    msg.data = NV_TRY(from_base64(bin->get<std::string>()));
    return msg;
  }
  if (auto close = m.find("close"); close != m.end() && close->is_number_unsigned()) {
    // Set before the code is looked at, so that an abnormal end also stops later commands.
    closed_ = true;
    auto code = close->get<uint16_t>();
    if (code == kAbnormalClose) return Error("connection closed");
    msg.opcode = WsOpcode::kClose;
    // With 1005 the code stays empty, and receive_json then reports "closed (code none)".
    if (code != kNoStatus) msg.close_code = code;
    msg.data = m.value("reason", "");
    return msg;
  }
  return Error("the helper sent: " + *line);
}

Result<nlohmann::json> WsClient::receive_json(std::chrono::milliseconds timeout) {
  WsMessage m = NV_TRY(receive(timeout));
  if (m.opcode == WsOpcode::kClose) {
    return Error("closed (code " + (m.close_code ? std::to_string(*m.close_code) : "none") + ")");
  }
  if (m.opcode != WsOpcode::kText) return Error("expected a text message, got binary");
  try {
    return nlohmann::json::parse(m.data);
  } catch (const std::exception& e) {
    return Error(std::string("text message is not JSON: ") + e.what());
  }
}

bool WsClient::wait_eof(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!closed_) {
    auto m = receive(std::chrono::milliseconds(ms_left(deadline)));
    // A close frame comes back as a message with closed_ set, and a lost connection as an error
    // with closed_ set; both end the loop with true. An error with closed_ still false is a
    // timeout or an unreadable line.
    if (!m.ok() && !closed_) return false;
  }
  return true;
}

Result<nlohmann::json> host_hello(WsClient& ws, std::string_view token,
                                  std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  nlohmann::json hello = {{"kind", "hello"}, {"token", token}, {"protocolVersion", 1}};
  NV_TRY(ws.send_text(hello.dump()));
  // All rounds share one deadline, so a stream of other frames cannot prolong the wait. A close, a
  // binary message or text that is not JSON ends it with an error.
  for (;;) {
    nlohmann::json frame = NV_TRY(ws.receive_json(std::chrono::milliseconds(ms_left(deadline))));
    if (frame.is_object() && frame.value("kind", "") == "hello_ok") return frame;
  }
}

Result<nlohmann::json> host_call(WsClient& ws, std::string_view id, std::string_view method,
                                 const nlohmann::json& params, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  nlohmann::json rpc = {{"kind", "rpc"}, {"id", id}, {"method", method}, {"params", params}};
  NV_TRY(ws.send_text(rpc.dump()));
  for (;;) {
    nlohmann::json frame = NV_TRY(ws.receive_json(std::chrono::milliseconds(ms_left(deadline))));
    // Both kind and id must match. Events and answers to other ids read here are dropped, so a
    // test that needs them has to read the frames itself with receive_json.
    if (frame.is_object() && frame.value("kind", "") == "res" && frame.value("id", "") == id) {
      return frame;
    }
  }
}

}  // namespace nv
