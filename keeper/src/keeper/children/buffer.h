// Byte queues and the output buffers of the children service: a child's stdout and stderr held
// under a policy (Lines, Ring, Tail) until its reader takes them, and the queues of every
// connection and child input. Pure bookkeeping, no I/O; used on the service thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "keeper/children/snapshot.h"

namespace nv::children {

// A queue of bytes kept in chunks, consumed from the front.
//
// Consumed bytes never move the rest: a chunk is given back as soon as its last byte is
// consumed, so a queue that once held megabytes and now holds little holds little memory (at
// most one partly used chunk at each end beyond its bytes), without copying what remains.
// Chunks grow from 1 KiB to 64 KiB as a queue is used. Once a queue holds 1 MiB or more, further
// chunks are 1 MiB mappings of their own, returned to the system the moment they are consumed,
// whatever else the allocator holds. Freed whole chunks are kept for reuse in a small per-thread
// pool (at most 3 MiB), so a busy stream does not go back and forth to the system.
// Readers fill the queue in place (prepare/commit) and writers send from it in place (gather), so
// a byte that passes through is copied only by the kernel.
class ByteQueue {
 public:
  static constexpr size_t kChunk = 65536;
  static constexpr size_t kLargeChunk = 1048576;
  static constexpr size_t kLargeFrom = 1048576;  // held bytes from which chunks are large
  static constexpr size_t npos = static_cast<size_t>(-1);

  ByteQueue() = default;
  ByteQueue(ByteQueue&& other) noexcept;
  ByteQueue& operator=(ByteQueue&& other) noexcept;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::string_view bytes);
  // Copies len bytes of other, starting at from, to the end.
  void append_from(const ByteQueue& other, size_t from, size_t len);
  // Removes n (<= size()) bytes from the front.
  void consume(size_t n);
  void clear();

  // Room for up to want (<= kChunk) bytes at the end, as at most two runs, for a read straight
  // into the queue; commit(n) then makes the first n bytes of that room part of the queue.
  // Nothing may be done to the queue between the two calls.
  size_t prepare(size_t want, iovec room[2]);
  void commit(size_t n);

  // The runs holding bytes [from, from + len), at most max of them; returns how many were
  // written. Fewer than needed when max is reached.
  size_t gather(size_t from, size_t len, iovec* out, size_t max) const;
  // Index of the first (find) or last (rfind) byte c in [from, to), or npos.
  size_t find(char c, size_t from, size_t to) const;
  size_t rfind(char c, size_t from, size_t to) const;
  // Bytes [from, from + len) as one piece: the queue's own memory when they lie in one chunk,
  // else copied into scratch.
  std::string_view peek(size_t from, size_t len, std::string& scratch) const;
  std::string copy(size_t from, size_t len) const;
  std::string to_string() const { return copy(0, size_); }

  // Memory held for the bytes, in bytes (chunk capacities).
  size_t memory() const;

 private:
  struct Chunk {
    char* data = nullptr;  // owned; freed by release()
    size_t cap = 0;
    size_t used =
        0;  // bytes written, from the chunk's start (the first chunk's first head_ are consumed)
  };
  // The chunk and the offset in it of byte i of the queue (i < size_).
  std::pair<size_t, size_t> locate(size_t i) const;
  Chunk new_chunk(size_t want);
  void release(Chunk& c);
  void release_all();

  std::deque<Chunk> chunks_;
  size_t head_ = 0;  // consumed bytes at the front of the first chunk
  size_t size_ = 0;
  // Capacity of the next chunk: small queues stay small, a busy one soon gets whole chunks.
  size_t grow_ = 1024;
  // Room handed out by prepare beyond the last chunk: a new chunk, or else the thread's scratch.
  Chunk pending_;
  bool pending_scratch_ = false;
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
  // How many bytes (at most want) may be read from the child now. A full Lines buffer takes
  // none: its child waits on its pipe. A Ring buffer whose reader is attached takes only what
  // fits without trimming a byte that reader has not received, so a terminal's output is never
  // cut while someone watches it; its child waits on the terminal instead. Without a reader a
  // Ring keeps the newest bytes, and a Tail always does.
  size_t read_room(bool reader_attached, size_t want) const;
  bool stops_reading(bool reader_attached) const { return read_room(reader_attached, 1) == 0; }

  // Recomputes the newline cache from the held bytes (after the buffer was rebuilt).
  void rescan_newlines();
};

// The run the reader may take next: len bytes from stream offset start (len may be zero).
struct PendingRun {
  uint64_t start = 0;
  size_t len = 0;
  bool empty() const { return len == 0; }
};

void append_output(OutputBuffer& b, std::string_view data);
// The accounting of append_output for n bytes already committed to b.bytes (a read straight into
// the buffer).
void buffer_appended(OutputBuffer& b, size_t n);

PendingRun buffer_pending_slice(const OutputBuffer& b, bool detaching);

// The accounting after w bytes of the pending run p reached the reader.
void buffer_delivered(OutputBuffer& b, PendingRun p, size_t w);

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
