// The line protocol of keeper.sock as both ends speak it: the buffered request line reader, the
// same-user check of a socket peer, Unix socket addresses that refuse over-long paths, socket
// time-outs, and JSON lines. Used by the keeper's connection threads and by the keeper client;
// each object is used by one thread at a time.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace nv {

inline constexpr size_t kLineReaderBuffer = 8192;
inline constexpr size_t kMaxRequestLine = 262144;  // "\n" included

// A buffered reader over one connection. Bytes received past a returned line stay buffered for
// the next read (an attached window's connection hands them on).
class ConnectionReader {
 public:
  // Takes the descriptor (the keeper reads from a duplicate of the connection). A valid `end_fd`
  // (borrowed; it must outlive the reader) ends every read once it is readable, without reading.
  explicit ConnectionReader(UniqueFd fd, int end_fd = -1);

  int fd() const { return fd_.get(); }
  // The received bytes not yet returned by a read.
  std::string_view buffered() const { return {buf_.get() + pos_, end_ - pos_}; }

 private:
  friend Result<std::optional<std::string>> read_request_line(ConnectionReader& reader);
  UniqueFd fd_;
  int end_fd_ = -1;
  // Left uninitialised: only the received bytes [pos_, end_) are ever read.
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// One line, its "\n" included (a last line cut by the end of the stream comes without one);
// nothing at the end of the stream before any byte; or an error: the receive error's text (a
// time-out included), "stream did not contain valid UTF-8", "line too long" when 262,144 bytes
// came without a "\n", or kReadEnded when the reader's end descriptor is readable while the
// connection has nothing to read.
Result<std::optional<std::string>> read_request_line(ConnectionReader& reader);

inline constexpr std::string_view kReadEnded = "the keeper's threads are ending";

// Passes when the peer of a connected Unix socket runs under our own user id. Fails with
// "Ok(<uid>)" for another user, "Err(<system error>)" when the credentials cannot be read.
Result<void> check_peer_same_user(int fd);

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The address of a filesystem socket path. A path that does not fit is refused with
// ENAMETOOLONG (never cut short into another path); a NUL inside it with EINVAL.
Result<UnixAddress> unix_address(const std::string& path);

// A close-on-exec stream socket connected to path.
Result<UniqueFd> connect_unix(const std::string& path);

// Sets the receive time-out, then the send time-out; fails with the system error.
Result<void> set_socket_timeouts(int fd, unsigned seconds);

// Sets the receive time-out alone; 0 is no limit.
Result<void> set_receive_timeout(int fd, unsigned seconds);

// Compact JSON (object keys in byte order) followed by "\n", all of it sent; a vanished peer is
// an error, never a signal.
Result<void> write_json_line(int fd, const nlohmann::json& value);

}  // namespace nv
