// Byte queues and the output buffers of the children service: a child's stdout and stderr held
// under a policy (Lines, Ring, Tail) until its reader takes them, and the capacity rule every
// byte queue of the service follows. Pure bookkeeping, no I/O; used on the service thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "keeper/children/snapshot.h"

namespace nv::children {

inline constexpr size_t kCompactAfter = 65536;
inline constexpr size_t kShrinkFloor = 1048576;

// Applies the capacity rule: a vector above 1 MiB of capacity that is less than a quarter used is
// reallocated to twice its length, but never below 1 MiB.
void shrink_bytes(std::vector<char>& v);

// A byte vector consumed from the front. Consumed bytes are only marked and removed in bulk (once
// more than 64 KiB and more than half of the vector), so taking small pieces never moves the
// rest each time.
class ByteQueue {
 public:
  ByteQueue() = default;
  explicit ByteQueue(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  const char* data() const { return bytes_.data() + head_; }
  std::string_view view() const { return {data(), size()}; }
  size_t head() const { return head_; }
  size_t capacity() const { return bytes_.capacity(); }

  void append(std::string_view bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  // Removes n (<= size()) bytes from the front.
  void consume(size_t n);
  void clear() {
    bytes_.clear();
    head_ = 0;
    shrink_bytes(bytes_);
  }
  void shrink() { shrink_bytes(bytes_); }
  // The held bytes as a vector of their own (the queue is left empty).
  std::vector<char> take();

 private:
  std::vector<char> bytes_;
  size_t head_ = 0;
};

inline constexpr size_t kLinesCap = 67108864;
inline constexpr size_t kRingCap = 262144;
inline constexpr size_t kTailCap = 262144;

// One output stream of a child. Stream offsets count every byte the stream ever produced.
struct OutputBuffer {
  BufPolicy policy = BufPolicy::kTail;
  size_t cap = 0;
  ByteQueue bytes;
  uint64_t base = 0;        // offset of the first held byte
  uint64_t cursor = 0;      // offset of the next byte to deliver (below base: deliver from base)
  uint64_t line_start = 0;  // Lines: offset just past the last delivered newline
  uint64_t dropped = 0;     // trimmed before any reader got them
  bool eof = false;
  // Lines: the reader is inside a line longer than cap whose delivered head was already given
  // up to free the buffer (line_start then marks where the rest begins, not a line boundary);
  // the rest of that line is delivered as it arrives.
  bool mid_line = false;
  // Lines: offset just past the newest newline held, 0 when none; kept on append so that finding
  // the last newline never rescans megabytes.
  uint64_t last_newline_end = 0;

  OutputBuffer() = default;
  OutputBuffer(BufPolicy p, size_t c) : policy(p), cap(c) {}

  size_t held() const { return bytes.size(); }
  uint64_t end() const { return base + held(); }
  uint64_t start() const { return cursor > base ? cursor : base; }
  uint64_t available() const { return end() - start(); }
  bool full() const { return held() >= cap; }
  // A full Lines buffer is not read: its child waits on its pipe.
  bool stops_reading() const { return policy == BufPolicy::kLines && full(); }

  // Recomputes the newline cache from the held bytes (after the buffer was rebuilt).
  void rescan_newlines();
};

void append_output(OutputBuffer& b, std::string_view data);

// The run (starting at start()) that the reader may take next; may be empty.
std::string_view buffer_pending_slice(const OutputBuffer& b, bool detaching);

// The accounting after w bytes of slice (taken at stream offset start) reached the reader.
void buffer_delivered(OutputBuffer& b, uint64_t start, std::string_view slice, size_t w);

// Removes n held bytes from the front (base moves on with them).
void consume_buffer(OutputBuffer& b, size_t n);

// A new reader took the stream: a Ring buffer replays every held byte.
void buffer_reader_attached(OutputBuffer& b);
// The reader failed: a Lines buffer rewinds to the start of its unfinished line.
void buffer_reader_lost(OutputBuffer& b);

// What the next step of a delivery is when the pending slice is empty.
enum class IdleDelivery { kWait, kClose };
IdleDelivery buffer_idle_delivery(const OutputBuffer& b, bool detaching);

}  // namespace nv::children
