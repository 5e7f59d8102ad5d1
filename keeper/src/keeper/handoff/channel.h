// The hand-over channel between an old and a new keeper: one frame carries a JSON message, an
// ordered list of byte strings (blobs) and an ordered list of open descriptors over a connected
// Unix stream socket. Wire format: a big-endian u32 header length, the compact header
// {"blobs":n,"fds":m,"h":message}, each blob as a big-endian u64 length and its bytes, then the
// descriptors in batches of at most 64, each batch one sendmsg of the marker byte "F" with an
// SCM_RIGHTS message. Both keepers use the same code; each side uses its end from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace nv {

// The category of a channel failure; the old keeper's explanation of a failed hand-over looks at
// it (a closed channel makes it ask whether the new keeper has exited).
enum class IoKind {
  kWouldBlock,
  kUnexpectedEof,
  kConnectionReset,
  kConnectionAborted,
  kBrokenPipe,
  kInvalidData,
  kInvalidInput,
  kWriteZero,
  kNotConnected,
  kOther,  // any other system error; os_code holds it
};

struct IoError {
  IoKind kind = IoKind::kOther;
  std::string text;
  int os_code = 0;

  const std::string& message() const { return text; }
};

// The category a system error falls in, and the error itself with the system's text.
IoKind io_kind_of_errno(int err);
IoError io_error_from_errno(int err);

template <typename T>
using IoResult = Result<T, IoError>;

// One received frame. Dropping it closes every descriptor it still holds.
struct HandoffFrame {
  nlohmann::json h;
  std::vector<std::string> blobs;
  std::vector<UniqueFd> fds;
};

inline constexpr size_t kMaxHeaderBytes = 16'777'216;
inline constexpr size_t kMaxBlobs = 65'536;
inline constexpr size_t kMaxFrameFds = 16'384;
inline constexpr uint64_t kMaxBlobBytes = 134'217'728;
inline constexpr size_t kFdsPerBatch = 64;

struct SendOptions {
  // How long one descriptor batch may wait for room on the channel.
  std::chrono::milliseconds room_deadline{30'000};
};

// Sends one frame; the descriptors stay the caller's.
IoResult<void> send_frame(int sock, const nlohmann::json& message,
                          const std::vector<std::string>& blobs, const std::vector<int>& fds,
                          const SendOptions& options = {});

// Receives one frame; each single read waits at most `timeout` (SO_RCVTIMEO, left set on the
// socket). Every received descriptor is close-on-exec; on failure every one is closed.
IoResult<HandoffFrame> recv_frame(int sock, std::chrono::milliseconds timeout);

// The "op" text of the message, or "" when there is none.
std::string frame_op(const HandoffFrame& frame);

}  // namespace nv
