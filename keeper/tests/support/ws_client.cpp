#include "support/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/io.h"
#include "base/os_error.h"
#include "base/syscall.h"

namespace nv {

namespace {

using Clock = std::chrono::steady_clock;

// SHA-1 is needed only for the handshake's accept key, and libsodium has none.
std::array<uint8_t, 20> sha1(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(data);
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bits >> (i * 8)) & 0xff));
  auto rol = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(msg.data() + off + i * 4);
      w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::array<uint8_t, 20> out{};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<uint8_t>(h[i] >> (24 - j * 8));
  }
  return out;
}

std::string base64(const uint8_t* data, size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::mt19937& rng() {
  thread_local std::mt19937 r{std::random_device{}()};
  return r;
}

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string ws_accept_key(std::string_view key) {
  auto digest = sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  return base64(digest.data(), digest.size());
}

Result<WsClient> WsClient::connect(uint16_t port, std::chrono::milliseconds timeout,
                                   std::string_view path) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_os_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (retry_eintr([&] {
        return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      }) != 0) {
    return last_os_error("connect to 127.0.0.1:" + std::to_string(port));
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return handshake(std::move(fd), "127.0.0.1:" + std::to_string(port), path, timeout);
}

Result<WsClient> WsClient::handshake(UniqueFd fd, std::string_view host_header,
                                     std::string_view path, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  uint8_t raw_key[16];
  for (auto& b : raw_key) b = static_cast<uint8_t>(rng()());
  std::string key = base64(raw_key, sizeof raw_key);
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " +
                        std::string(host_header) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  NV_TRY(write_all_fd(fd.get(), request));
  WsClient client(std::move(fd));
  size_t end;
  while ((end = client.in_.find("\r\n\r\n")) == std::string::npos) {
    if (!NV_TRY(client.fill(deadline))) {
      return Error(client.eof_ ? "connection closed during the WebSocket handshake: " + client.in_
                               : std::string("timed out waiting for the WebSocket handshake"));
    }
  }
  std::string head = client.in_.substr(0, end);
  client.in_.erase(0, end + 4);
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    return Error("WebSocket upgrade refused: " + head.substr(0, head.find("\r\n")));
  }
  std::string expected = "sec-websocket-accept: " + ws_accept_key(key);
  std::string lower = head;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string expected_lower = expected;
  for (auto& ch : expected_lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.find(expected_lower) == std::string::npos) {
    return Error("WebSocket upgrade without the right Sec-WebSocket-Accept: " + head);
  }
  return client;
}

Result<bool> WsClient::fill(Clock::time_point deadline) {
  if (eof_) return false;
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    int r = retry_eintr([&] { return ::poll(&p, 1, ms_left(deadline)); });
    if (r < 0) return last_os_error("poll");
    if (r == 0) return false;
    char buf[65536];
    ssize_t n = retry_eintr([&] { return ::recv(fd_.get(), buf, sizeof buf, 0); });
    if (n < 0) {
      if (errno == ECONNRESET) {
        eof_ = true;
        return false;
      }
      return last_os_error("recv");
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

Result<void> WsClient::send_frame(uint8_t first_byte, std::string_view payload, bool masked) {
  std::string frame;
  frame.push_back(static_cast<char>(first_byte));
  uint8_t mask_bit = masked ? 0x80 : 0;
  size_t len = payload.size();
  if (len < 126) {
    frame.push_back(static_cast<char>(mask_bit | len));
  } else if (len < 65536) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(len >> 8));
    frame.push_back(static_cast<char>(len & 0xff));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((uint64_t{len} >> (i * 8)) & 0xff));
  }
  if (masked) {
    uint8_t mask[4];
    for (auto& b : mask) b = static_cast<uint8_t>(rng()());
    frame.append(reinterpret_cast<const char*>(mask), 4);
    size_t start = frame.size();
    frame.append(payload);
    for (size_t i = 0; i < len; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i & 3]);
  } else {
    frame.append(payload);
  }
  return write_all_fd(fd_.get(), frame);
}

Result<void> WsClient::send_text(std::string_view text) { return send_frame(0x81, text); }
Result<void> WsClient::send_binary(std::string_view bytes) { return send_frame(0x82, bytes); }
Result<void> WsClient::send_ping(std::string_view payload) { return send_frame(0x89, payload); }

Result<void> WsClient::send_close(uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason);
  return send_frame(0x88, payload);
}

Result<WsMessage> WsClient::receive(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::optional<WsOpcode> message_opcode;
  std::string message;
  for (;;) {
    // Parse one whole frame from in_, reading more as needed.
    auto need = [&](size_t n) -> Result<bool> {
      while (in_.size() < n) {
        if (!NV_TRY(fill(deadline))) return false;
      }
      return true;
    };
    auto fail_read = [&]() -> Error {
      return Error(eof_ ? "connection closed" : "timed out waiting for a WebSocket message");
    };
    if (!NV_TRY(need(2))) return fail_read();
    auto b0 = static_cast<uint8_t>(in_[0]);
    auto b1 = static_cast<uint8_t>(in_[1]);
    if (b1 & 0x80) return Error("the server sent a masked frame");
    uint64_t len = b1 & 0x7f;
    size_t head = 2;
    if (len == 126) {
      if (!NV_TRY(need(4))) return fail_read();
      len = (uint64_t{static_cast<uint8_t>(in_[2])} << 8) | static_cast<uint8_t>(in_[3]);
      head = 4;
    } else if (len == 127) {
      if (!NV_TRY(need(10))) return fail_read();
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(in_[2 + i]);
      head = 10;
    }
    if (!NV_TRY(need(head + len))) return fail_read();
    std::string payload = in_.substr(head, len);
    in_.erase(0, head + len);
    bool fin = (b0 & 0x80) != 0;
    auto opcode = static_cast<WsOpcode>(b0 & 0x0f);
    switch (opcode) {
      case WsOpcode::kPing:
        NV_TRY(send_frame(0x8a, payload));
        continue;
      case WsOpcode::kPong:
        return WsMessage{WsOpcode::kPong, std::move(payload), std::nullopt};
      case WsOpcode::kClose: {
        WsMessage m{WsOpcode::kClose, {}, std::nullopt};
        if (payload.size() >= 2) {
          m.close_code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                               static_cast<uint8_t>(payload[1]));
          m.data = payload.substr(2);
        }
        return m;
      }
      case WsOpcode::kText:
      case WsOpcode::kBinary:
        if (message_opcode) return Error("the server started a message inside a fragmented one");
        message_opcode = opcode;
        message = std::move(payload);
        break;
      case WsOpcode::kContinuation:
        if (!message_opcode) return Error("the server sent a continuation without a message");
        message += payload;
        break;
      default:
        return Error("the server sent an unknown opcode");
    }
    if (fin) return WsMessage{*message_opcode, std::move(message), std::nullopt};
  }
}

Result<nlohmann::json> WsClient::receive_json(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::milliseconds(ms_left(deadline));
    WsMessage m = NV_TRY(receive(left));
    if (m.opcode == WsOpcode::kPong) continue;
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
}

bool WsClient::wait_eof(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    in_.clear();
    auto r = fill(deadline);
    if (!r.ok()) return false;
    if (!*r) return eof_;
  }
}

Result<nlohmann::json> host_hello(WsClient& ws, std::string_view token,
                                  std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  nlohmann::json hello = {{"kind", "hello"}, {"token", token}, {"protocolVersion", 1}};
  NV_TRY(ws.send_text(hello.dump()));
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
    if (frame.is_object() && frame.value("kind", "") == "res" && frame.value("id", "") == id) {
      return frame;
    }
  }
}

}  // namespace nv
