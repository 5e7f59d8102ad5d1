/*
 * Turns the host's output pipe into lines for one reading thread, while other threads pause,
 * resume or close it through the shared state. Each pass of read_host_line first handles close,
 * pause, buffered lines and the end under the lock, then polls and reads without it, and locks
 * again to append. A pause or close sets its flag and writes to the eventfd, which interrupts the
 * poll; the condition variable carries the acknowledgement and the resume.
 */
#include "host_proc/reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/syscall.h"
#include "base/utf8.h"

namespace nv {
namespace {

constexpr size_t kReadChunk = 16384;
constexpr int kPollSliceMs = 100;

// Drops what has been given out once it is worth the copy, so a chatty host costs one move per
// chunk instead of one per line.
void compact(HostReaderState& s) {
  if (s.start == s.buffer.size()) {
    s.buffer.clear();
    s.start = s.scanned = 0;
  } else if (s.start >= kReadChunk) {
    s.buffer.erase(0, s.start);
    // Both offsets shift by the amount erased; the callers set scanned equal to start first, so
    // this cannot wrap.
    s.scanned -= s.start;
    s.start = 0;
  }
}

// Drops the rest of a line that was cut short, up to and including its "\n"; true once it has
// all gone.
bool skip_rest_of_line(HostReaderState& s) {
  size_t nl = s.buffer.find('\n', s.start);
  if (nl == std::string::npos) {
    // Without a newline everything held belongs to the unwanted line, so it is dropped and
    // skipping stays set for the bytes to come.
    s.buffer.clear();
    s.start = s.scanned = 0;
    return false;
  }
  s.start = s.scanned = nl + 1;
  s.skipping = false;
  compact(s);
  return true;
}

// The next whole line out of the buffer, if there is one; the head of a line that has grown past
// kMaxHostLine counts as one.
std::optional<std::string> take_line(HostReaderState& s, bool& cut) {
  if (s.skipping && !skip_rest_of_line(s)) return std::nullopt;
  // Resumes where the last search stopped, so a long line arriving in many chunks is not searched
  // from its beginning each time.
  size_t nl = s.buffer.find('\n', std::max(s.scanned, s.start));
  // A newline after exactly 1048576 bytes still gives the whole line. After 1048577, the first
  // 1048576 are given out and the last byte is dropped with the newline.
  if (nl == std::string::npos || nl - s.start > kMaxHostLine) {
    if (s.buffer.size() - s.start <= kMaxHostLine) {
      s.scanned = s.buffer.size();
      return std::nullopt;
    }
    // The cut counts bytes and may split a UTF-8 character, whose remnant utf8_lossy replaces.
    std::string head = utf8_lossy(std::string_view(s.buffer).substr(s.start, kMaxHostLine));
    s.start = s.scanned = s.start + kMaxHostLine;
    s.skipping = true;
    (void)skip_rest_of_line(s);
    cut = true;
    return head;
  }
  size_t end = nl;
  // The test against start keeps an empty line from looking at a byte of the line before it.
  if (end > s.start && s.buffer[end - 1] == '\r') --end;
  std::string line = utf8_lossy(std::string_view(s.buffer).substr(s.start, end - s.start));
  s.start = s.scanned = nl + 1;
  compact(s);
  return line;
}

// Reading an eventfd resets its counter to zero; as it is nonblocking, a read with nothing pending
// returns at once.
void drain_pause_wake(HostReader& reader) {
  if (!reader.pause_wake.valid()) return;
  uint64_t count;
  ssize_t ignored = ::read(reader.pause_wake.get(), &count, sizeof count);
  (void)ignored;
}

class ReaderLineSource final : public LineSource {
 public:
  explicit ReaderLineSource(std::shared_ptr<HostReader> reader) : reader_(std::move(reader)) {}
  std::optional<std::string> next_line() override {
    auto line = read_host_line(*reader_);
    // No deadline is passed, so an error here means closed, not timed out.
    if (!line) return std::nullopt;
    return std::move(line).value();
  }

 private:
  std::shared_ptr<HostReader> reader_;
};

}  // namespace

HostReader::HostReader(UniqueFd read_end, std::string initial, int log_fd)
    : fd(std::move(read_end)),
      pause_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      log_fd(log_fd) {
  // Goes ahead of anything read from the pipe, so the earlier output is delivered first.
  state.lock_ignoring_poison()->buffer = std::move(initial);
}

std::shared_ptr<HostReader> new_host_reader(UniqueFd read_end, std::string initial, int log_fd) {
  return std::make_shared<HostReader>(std::move(read_end), std::move(initial), log_fd);
}

Result<std::string> read_host_line(HostReader& reader,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  const Error closed{std::string(kReadClosed)};
  char chunk[kReadChunk];
  for (;;) {
    {
      auto lock = reader.state.lock();
      if (!lock) return closed;
      HostReaderState& s = **lock;
      if (s.closed) return closed;
      // Tested before lines are taken, so a pause holds back even complete lines and leaves them
      // among the pending bytes.
      if (s.pause_requested) {
        // Drained before the wait, or the eventfd would still be readable after the resume and
        // poll would keep returning at once.
        drain_pause_wake(reader);
        s.paused = true;
        reader.wake.notify_all();
        lock->wait(reader.wake,
                   [](HostReaderState& st) { return !st.pause_requested || st.closed; });
        if (reader.state.poisoned() || s.closed) return closed;
        s.paused = false;
      }
      bool cut = false;
      if (auto line = take_line(s, cut)) {
        // Logging runs without the lock, so a slow log cannot hold up a pause or close.
        lock->unlock();
        if (cut) {
          log_line_to(reader.log_fd, kTagAgentHost,
                      "an output line longer than " + std::to_string(kMaxHostLine) +
                          " bytes was cut short; the rest of it was skipped");
        }
        return std::move(*line);
      }
      // Reached only when no whole line is left. The unterminated rest goes out once; the next
      // call finds the buffer empty and returns closed.
      if (s.ended) {
        if (s.start == s.buffer.size()) return closed;
        std::string last = utf8_lossy(s.pending_bytes());
        s.buffer.clear();
        s.start = s.scanned = 0;
        return last;
      }
    }

    int timeout_ms = kPollSliceMs;
    if (deadline) {
      auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) return Error(std::string(kReadTimedOut));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
      timeout_ms = static_cast<int>(std::min<int64_t>(left + 1, kPollSliceMs));
    }
    pollfd p[2] = {{reader.fd.get(), POLLIN, 0}, {reader.pause_wake.get(), POLLIN, 0}};
    // A wake alone goes back to the top, where the pause or close is seen; only an event on the
    // pipe itself leads to a read.
    if (::poll(p, 2, timeout_ms) <= 0 || (p[0].revents == 0)) continue;
    // This lock lasts only for the if statement, so the read below runs without it.
    if (auto lock = reader.state.lock(); !lock || (*lock)->closed) return closed;

    ssize_t n = ::read(reader.fd.get(), chunk, sizeof chunk);
    // Saved before locking, which may change errno.
    int err = errno;
    auto lock = reader.state.lock();
    if (!lock) return closed;
    HostReaderState& s = **lock;
    if (n > 0) {
      // Appended before the next pass can acknowledge a pause, so the pausing thread's copy
      // includes these bytes.
      s.buffer.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || (err != EINTR && err != EAGAIN)) {
      s.ended = true;
      // A pause request waits for either an acknowledgement or the end.
      reader.wake.notify_all();
    }
  }
}

Result<std::string> pause_host_reader(HostReader& reader, std::chrono::milliseconds timeout) {
  // Taken before the lock, so time spent waiting for the lock counts towards the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto lock = reader.state.lock();
  if (!lock) return Error("host reader poisoned");
  HostReaderState& s = **lock;
  if (!s.ended) {
    s.pause_requested = true;
    if (reader.pause_wake.valid()) {
      uint64_t one = 1;
      ssize_t ignored = ::write(reader.pause_wake.get(), &one, sizeof one);
      (void)ignored;
    }
    lock->wait_until(reader.wake, deadline,
                     [](HostReaderState& st) { return st.paused || st.ended; });
    if (reader.state.poisoned()) return Error("host reader poisoned");
    // pause_requested stays set on success, which keeps the reader asleep until it is resumed or
    // closed.
    if (s.paused && !s.ended) return std::string(s.pending_bytes());
    s.pause_requested = false;
    // Withdrawn before the reader took it: the wake must not stay readable and spin its poll.
    drain_pause_wake(reader);
    reader.wake.notify_all();
  }
  if (s.ended) return Error("the host has exited");
  return Error("the host's output reader did not pause in time");
}

void resume_host_reader(HostReader& reader) {
  {
    // Works on a poisoned state too, so a sleeping reader is still woken; it then finds the
    // poisoning and returns closed.
    auto lock = reader.state.lock_ignoring_poison();
    lock->pause_requested = false;
  }
  reader.wake.notify_all();
}

void close_host_reader(HostReader& reader) {
  {
    auto lock = reader.state.lock_ignoring_poison();
    // Nothing here clears this flag, so closing is final, unlike a pause.
    lock->closed = true;
  }
  if (reader.pause_wake.valid()) {
    // Wakes a reader that waits on the pipe; it finds `closed` before it reads.
    uint64_t one = 1;
    ssize_t ignored = ::write(reader.pause_wake.get(), &one, sizeof one);
    (void)ignored;
  }
  reader.wake.notify_all();
}

std::unique_ptr<LineSource> reader_line_source(std::shared_ptr<HostReader> reader) {
  return std::make_unique<ReaderLineSource>(std::move(reader));
}

}  // namespace nv
