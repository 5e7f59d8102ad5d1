#include "keeper/children/buffer.h"

#include <cstring>

namespace nv::children {

void shrink_bytes(std::vector<char>& v) {
  size_t c = v.capacity();
  size_t l = v.size();
  if (c <= kShrinkFloor || 4 * l >= c) return;
  size_t target = std::max(2 * l, kShrinkFloor);
  if (target >= c) return;
  std::vector<char> smaller;
  smaller.reserve(target);
  smaller.insert(smaller.end(), v.begin(), v.end());
  v.swap(smaller);
}

void ByteQueue::consume(size_t n) {
  head_ += n;
  if (head_ == bytes_.size()) {
    // Nothing left to move: start over at the front.
    bytes_.clear();
    head_ = 0;
    shrink_bytes(bytes_);
    return;
  }
  if (head_ > kCompactAfter && bytes_.size() < 2 * head_) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    shrink_bytes(bytes_);
  }
}

std::vector<char> ByteQueue::take() {
  std::vector<char> out;
  if (head_ == 0) {
    out.swap(bytes_);
  } else {
    out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), bytes_.end());
    bytes_.clear();
    bytes_.shrink_to_fit();
  }
  head_ = 0;
  return out;
}

void OutputBuffer::rescan_newlines() {
  last_newline_end = 0;
  if (policy != BufPolicy::kLines || held() == 0) return;
  const void* nl = ::memrchr(bytes.data(), '\n', held());
  if (nl != nullptr) {
    last_newline_end = base + static_cast<uint64_t>(static_cast<const char*>(nl) - bytes.data()) + 1;
  }
}

void append_output(OutputBuffer& b, std::string_view data) {
  if (data.empty()) return;
  uint64_t old_end = b.end();
  b.bytes.append(data);
  if (b.policy == BufPolicy::kLines) {
    // Never loses bytes; the read gate stops the child instead.
    const void* nl = ::memrchr(data.data(), '\n', data.size());
    if (nl != nullptr) {
      b.last_newline_end = old_end + static_cast<uint64_t>(static_cast<const char*>(nl) - data.data()) + 1;
    }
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

std::string_view buffer_pending_slice(const OutputBuffer& b, bool detaching) {
  uint64_t start = b.start();
  size_t avail = static_cast<size_t>(b.available());
  const char* p = b.bytes.data() + (start - b.base);
  if (b.policy != BufPolicy::kLines) {
    if (detaching) return {};
    return {p, avail};
  }
  bool has_newline = b.last_newline_end > start;
  // A line longer than the whole buffer is handed out in pieces, else the child would wait
  // forever on a buffer that can never make room; once a reader is inside such a line, the rest
  // of it follows as it comes.
  bool partial_ok = b.eof || b.full() || b.mid_line;
  if (!detaching) {
    if (has_newline) return {p, static_cast<size_t>(b.last_newline_end - start)};
    return partial_ok ? std::string_view(p, avail) : std::string_view();
  }
  // A departing reader only gets the rest of the line it is inside of.
  if ((b.cursor == b.line_start && !b.mid_line) || avail == 0) return {};
  if (has_newline) {
    const void* nl = std::memchr(p, '\n', avail);
    return {p, static_cast<size_t>(static_cast<const char*>(nl) - p) + 1};
  }
  return partial_ok ? std::string_view(p, avail) : std::string_view();
}

void buffer_delivered(OutputBuffer& b, uint64_t start, std::string_view slice, size_t w) {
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
  std::string_view sent = slice.substr(0, w);
  const void* nl = ::memrchr(sent.data(), '\n', sent.size());
  if (nl != nullptr) {
    b.line_start = start + static_cast<uint64_t>(static_cast<const char*>(nl) - sent.data()) + 1;
    b.mid_line = false;
  }
  if (b.eof && b.cursor == b.end()) {
    b.line_start = b.cursor;
    b.mid_line = false;
  } else if (!b.eof && std::memchr(slice.data(), '\n', slice.size()) == nullptr) {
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
