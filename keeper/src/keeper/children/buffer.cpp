#include "keeper/children/buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace nv::children {

namespace {

// Chunks freed on this thread, kept for the next ones it needs: a stream that runs through a
// buffer steadily takes and gives back chunks at the same pace, and reuses them instead of
// mapping fresh pages each time. Bounded (1 MiB of 64 KiB chunks, two 1 MiB chunks), so a burst
// that drained leaves at most this much behind.
constexpr size_t kPoolChunks = 16;
constexpr size_t kPoolLargeChunks = 2;

thread_local bool pool_gone = false;

struct ChunkPool {
  std::vector<char*> free;
  std::vector<char*> large;
  // Reserved up front: giving a chunk back never allocates.
  ChunkPool() {
    free.reserve(kPoolChunks);
    large.reserve(kPoolLargeChunks);
  }
  ~ChunkPool() {
    pool_gone = true;
    for (char* c : free) delete[] c;
    for (char* c : large) ::munmap(c, ByteQueue::kLargeChunk);
  }
};

thread_local ChunkPool pool;

// Where a read lands when the queue is still small (it is then copied into a chunk sized to it).
// Allocated on first use, so threads that never read into a queue carry none.
thread_local std::unique_ptr<char[]> scratch_chunk;

char* scratch() {
  if (!scratch_chunk) scratch_chunk = std::make_unique_for_overwrite<char[]>(ByteQueue::kChunk);
  return scratch_chunk.get();
}

char* allocate_chunk(size_t cap) {
  std::vector<char*>* spares = nullptr;
  if (!pool_gone) {
    if (cap == ByteQueue::kChunk) spares = &pool.free;
    if (cap == ByteQueue::kLargeChunk) spares = &pool.large;
  }
  if (spares != nullptr && !spares->empty()) {
    char* c = spares->back();
    spares->pop_back();
    return c;
  }
  if (cap == ByteQueue::kLargeChunk) {
    // A mapping of its own, so that giving it back returns the memory to the system whatever
    // else the allocator holds around it.
    void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
  }
  return new char[cap];
}

void free_chunk(char* data, size_t cap) {
  if (data == nullptr) return;
  if (cap == ByteQueue::kLargeChunk) {
    if (!pool_gone && pool.large.size() < kPoolLargeChunks) {
      pool.large.push_back(data);
    } else {
      ::munmap(data, cap);
    }
  } else if (cap == ByteQueue::kChunk && !pool_gone && pool.free.size() < kPoolChunks) {
    pool.free.push_back(data);
  } else {
    delete[] data;
  }
}

}  // namespace

ByteQueue::ByteQueue(ByteQueue&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      head_(other.head_),
      size_(other.size_),
      grow_(other.grow_) {
  other.chunks_.clear();
  other.head_ = 0;
  other.size_ = 0;
}

ByteQueue& ByteQueue::operator=(ByteQueue&& other) noexcept {
  if (this != &other) {
    release_all();
    chunks_ = std::move(other.chunks_);
    head_ = other.head_;
    size_ = other.size_;
    grow_ = other.grow_;
    other.chunks_.clear();
    other.head_ = 0;
    other.size_ = 0;
  }
  return *this;
}

ByteQueue::~ByteQueue() {
  release_all();
}

ByteQueue::Chunk ByteQueue::new_chunk(size_t want) {
  size_t cap = std::min(kChunk, std::max(grow_, std::bit_ceil(std::max<size_t>(want, 1))));
  grow_ = std::min(kChunk, cap * 2);
  if (cap == kChunk && size_ >= kLargeFrom) cap = kLargeChunk;
  Chunk c;
  c.data = allocate_chunk(cap);
  c.cap = cap;
  return c;
}

void ByteQueue::release(Chunk& c) {
  free_chunk(c.data, c.cap);
  c = Chunk{};
}

void ByteQueue::release_all() {
  for (Chunk& c : chunks_) release(c);
  chunks_.clear();
  head_ = 0;
  size_ = 0;
}

void ByteQueue::append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (chunks_.empty() || chunks_.back().used == chunks_.back().cap)
      chunks_.push_back(new_chunk(bytes.size()));
    Chunk& last = chunks_.back();
    size_t n = std::min(bytes.size(), last.cap - last.used);
    std::memcpy(last.data + last.used, bytes.data(), n);
    last.used += n;
    size_ += n;
    bytes.remove_prefix(n);
  }
}

void ByteQueue::append_from(const ByteQueue& other, size_t from, size_t len) {
  iovec runs[16];
  while (len > 0) {
    size_t count = other.gather(from, len, runs, std::size(runs));
    for (size_t i = 0; i < count; ++i) {
      append({static_cast<const char*>(runs[i].iov_base), runs[i].iov_len});
      from += runs[i].iov_len;
      len -= runs[i].iov_len;
    }
  }
}

void ByteQueue::consume(size_t n) {
  if (n == 0) return;
  size_ -= n;
  if (size_ == 0) {
    release_all();
    return;
  }
  head_ += n;
  while (head_ >= chunks_.front().used) {
    head_ -= chunks_.front().used;
    release(chunks_.front());
    chunks_.pop_front();
  }
}

void ByteQueue::clear() {
  release_all();
}

size_t ByteQueue::prepare(size_t want, iovec room[2]) {
  want = std::min(want, kChunk);
  size_t count = 0;
  size_t tail = 0;
  if (!chunks_.empty()) {
    Chunk& last = chunks_.back();
    tail = std::min(want, last.cap - last.used);
    if (tail > 0) room[count++] = iovec{last.data + last.used, tail};
  }
  size_t rest = want - tail;
  pending_scratch_ = false;
  if (rest > 0) {
    if (grow_ == kChunk) {
      // A busy queue: the read goes straight into its next chunk.
      pending_ = new_chunk(kChunk);
      room[count++] = iovec{pending_.data, rest};
    } else {
      pending_scratch_ = true;
      room[count++] = iovec{scratch(), rest};
    }
  }
  return count;
}

void ByteQueue::commit(size_t n) {
  size_t tail = 0;
  if (!chunks_.empty()) {
    Chunk& last = chunks_.back();
    tail = std::min(n, last.cap - last.used);
    last.used += tail;
    size_ += tail;
  }
  size_t rest = n - tail;
  if (pending_scratch_) {
    pending_scratch_ = false;
    append({scratch(), rest});
    return;
  }
  if (pending_.data == nullptr) return;
  if (rest > 0 || !chunks_.empty()) {
    // An untouched new chunk stays as room for the next read (a queue holding nothing holds no
    // memory, though).
    pending_.used = rest;
    size_ += rest;
    chunks_.push_back(pending_);
    pending_ = Chunk{};
  } else {
    release(pending_);
  }
}

std::pair<size_t, size_t> ByteQueue::locate(size_t i) const {
  size_t pos = i + head_;
  size_t k = 0;
  while (pos >= chunks_[k].used) {
    pos -= chunks_[k].used;
    ++k;
  }
  return {k, pos};
}

size_t ByteQueue::gather(size_t from, size_t len, iovec* out, size_t max) const {
  if (len == 0 || max == 0) return 0;
  auto [k, pos] = locate(from);
  size_t count = 0;
  while (len > 0 && count < max) {
    const Chunk& c = chunks_[k];
    size_t n = std::min(len, c.used - pos);
    out[count++] = iovec{c.data + pos, n};
    len -= n;
    ++k;
    pos = 0;
  }
  return count;
}

size_t ByteQueue::find(char ch, size_t from, size_t to) const {
  if (from >= to) return npos;
  auto [k, pos] = locate(from);
  size_t index = from;
  while (index < to) {
    const Chunk& c = chunks_[k];
    size_t n = std::min(to - index, c.used - pos);
    const char* p = c.data + pos;
    if (const void* hit = std::memchr(p, ch, n))
      return index + static_cast<size_t>(static_cast<const char*>(hit) - p);
    index += n;
    ++k;
    pos = 0;
  }
  return npos;
}

size_t ByteQueue::rfind(char ch, size_t from, size_t to) const {
  if (from >= to) return npos;
  auto [k, pos] = locate(to - 1);
  // Queue index of byte 0 of chunk k (negative for the first chunk's consumed bytes).
  int64_t chunk_start = static_cast<int64_t>(to - 1) - static_cast<int64_t>(pos);
  size_t hi = pos + 1;
  for (;;) {
    const Chunk& c = chunks_[k];
    int64_t floor = k == 0 ? static_cast<int64_t>(head_) : 0;
    int64_t lo = std::max(floor, static_cast<int64_t>(from) - chunk_start);
    size_t first = static_cast<size_t>(lo);
    if (first < hi) {
      const char* p = c.data;
      if (const void* hit = ::memrchr(p + first, ch, hi - first)) {
        return static_cast<size_t>(chunk_start + (static_cast<const char*>(hit) - p));
      }
    }
    if (lo > floor || k == 0) return npos;
    --k;
    chunk_start -= static_cast<int64_t>(chunks_[k].used);
    hi = chunks_[k].used;
  }
}

std::string_view ByteQueue::peek(size_t from, size_t len, std::string& spare) const {
  if (len == 0) return {};
  auto [k, pos] = locate(from);
  const Chunk& c = chunks_[k];
  if (pos + len <= c.used) return {c.data + pos, len};
  spare = copy(from, len);
  return spare;
}

std::string ByteQueue::copy(size_t from, size_t len) const {
  std::string out;
  out.reserve(len);
  iovec runs[16];
  while (len > 0) {
    size_t count = gather(from, len, runs, std::size(runs));
    for (size_t i = 0; i < count; ++i) {
      out.append(static_cast<const char*>(runs[i].iov_base), runs[i].iov_len);
      from += runs[i].iov_len;
      len -= runs[i].iov_len;
    }
  }
  return out;
}

size_t ByteQueue::memory() const {
  size_t total = 0;
  for (const Chunk& c : chunks_) total += c.cap;
  return total;
}

void OutputBuffer::rescan_newlines() {
  last_newline_end = 0;
  if (policy != BufPolicy::kLines) return;
  size_t nl = bytes.rfind('\n', 0, held());
  if (nl != ByteQueue::npos) last_newline_end = base + nl + 1;
}

size_t OutputBuffer::read_room(bool reader_attached, size_t want) const {
  switch (policy) {
    case BufPolicy::kLines:
      return full() ? 0 : want;
    case BufPolicy::kRing: {
      if (!reader_attached) return want;
      uint64_t waiting = available();
      if (waiting >= cap) return 0;
      uint64_t room = cap - waiting;
      return room < want ? static_cast<size_t>(room) : want;
    }
    case BufPolicy::kTail:
      break;
  }
  return want;
}

void append_output(OutputBuffer& b, std::string_view data) {
  b.bytes.append(data);
  buffer_appended(b, data.size());
}

void buffer_appended(OutputBuffer& b, size_t n) {
  if (n == 0) return;
  if (b.policy == BufPolicy::kLines) {
    // Never loses bytes; the read gate stops the child instead. Only the new bytes are searched.
    size_t nl = b.bytes.rfind('\n', b.held() - n, b.held());
    if (nl != ByteQueue::npos) b.last_newline_end = b.base + nl + 1;
    return;
  }
  if (b.held() > b.cap) {
    uint64_t excess = b.held() - b.cap;
    uint64_t start = b.start();
    if (b.base + excess > start) b.dropped += b.base + excess - start;
    consume_buffer(b, static_cast<size_t>(excess));
    if (b.cursor < b.base) b.cursor = b.base;
  }
}

PendingRun buffer_pending_slice(const OutputBuffer& b, bool detaching) {
  uint64_t start = b.start();
  size_t avail = static_cast<size_t>(b.available());
  if (b.policy != BufPolicy::kLines) return {start, detaching ? 0 : avail};
  bool has_newline = b.last_newline_end > start;
  // A line longer than the whole buffer is handed out in pieces, else the child would wait
  // forever on a buffer that can never make room; once a reader is inside such a line, the rest
  // of it follows as it comes.
  bool partial_ok = b.eof || b.full() || b.mid_line;
  if (!detaching) {
    if (has_newline) return {start, static_cast<size_t>(b.last_newline_end - start)};
    return {start, partial_ok ? avail : 0};
  }
  // A departing reader only gets the rest of the line it is inside of.
  if ((b.cursor == b.line_start && !b.mid_line) || avail == 0) return {start, 0};
  if (has_newline) {
    size_t from = static_cast<size_t>(start - b.base);
    size_t nl = b.bytes.find('\n', from, b.held());
    return {start, nl - from + 1};
  }
  return {start, partial_ok ? avail : 0};
}

void buffer_delivered(OutputBuffer& b, PendingRun p, size_t w) {
  uint64_t start = p.start;
  // The run holds a newline exactly when one is held past its start (a run with a newline ends
  // at one), so nothing is searched for runs without.
  bool run_has_newline = b.last_newline_end > start;
  b.cursor = start + w;
  switch (b.policy) {
    case BufPolicy::kTail:
      consume_buffer(b, static_cast<size_t>(b.cursor - b.base));
      return;
    case BufPolicy::kRing:
      return;
    case BufPolicy::kLines:
      break;
  }
  if (run_has_newline) {
    size_t from = static_cast<size_t>(start - b.base);
    size_t nl = b.bytes.rfind('\n', from, from + w);
    if (nl != ByteQueue::npos) {
      b.line_start = b.base + nl + 1;
      b.mid_line = false;
    }
  }
  if (b.eof && b.cursor == b.end()) {
    b.line_start = b.cursor;
    b.mid_line = false;
  } else if (!b.eof && !run_has_newline) {
    // A piece of a line longer than the buffer: keeping it for a rewind would keep the buffer
    // full and the child stopped for good, so the delivered head is given up.
    b.line_start = b.cursor;
    b.mid_line = true;
  }
  if (b.line_start > b.base) consume_buffer(b, static_cast<size_t>(b.line_start - b.base));
}

void consume_buffer(OutputBuffer& b, size_t n) {
  if (n == 0) return;
  b.bytes.consume(n);
  b.base += n;
}

void buffer_reader_attached(OutputBuffer& b) {
  if (b.policy == BufPolicy::kRing) b.cursor = b.base;
}

void buffer_reader_lost(OutputBuffer& b) {
  if (b.policy == BufPolicy::kLines) b.cursor = b.line_start;
}

IdleDelivery buffer_idle_delivery(const OutputBuffer& b, bool detaching) {
  bool finished = b.eof && b.start() >= b.end();
  if (detaching) {
    if (b.policy != BufPolicy::kLines) return IdleDelivery::kClose;
    if (b.cursor == b.line_start && !b.mid_line) return IdleDelivery::kClose;
  }
  return finished ? IdleDelivery::kClose : IdleDelivery::kWait;
}

}  // namespace nv::children
