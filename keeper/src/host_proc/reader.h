// The reader of the agent host's standard output: splits the pipe into lines for the supervisor
// thread and can be paused between reads by another thread (the hand-over), which then owns the
// bytes read but not yet delivered and may duplicate the descriptor. The reader's lock guards only
// its own state and is never held during poll or read, nor together with the host handle's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace nv {

struct HostReaderState {
  // Bytes read from the pipe and not yet given out as lines: pending_bytes() of this.
  std::string buffer;
  size_t start = 0;    // everything before start has been given out
  size_t scanned = 0;  // no "\n" in [start, scanned)
  bool pause_requested = false;
  bool paused = false;
  bool ended = false;   // the pipe reached its end or failed
  bool closed = false;  // close_host_reader ran: nothing more is read
  // The head of an over-long line has been given out; its rest is dropped up to its "\n".
  bool skipping = false;

  std::string_view pending_bytes() const { return std::string_view(buffer).substr(start); }
};

// The longest line the reader gives out; a longer one is cut to this, its rest skipped.
inline constexpr size_t kMaxHostLine = size_t{1} << 20;

struct HostReader {
  HostReader(UniqueFd read_end, std::string initial, int log_fd = 2);

  Guarded<HostReaderState> state;
  // Notified when the reader acknowledges a pause and when a pause request is withdrawn.
  std::condition_variable wake;
  // The read end of the host's stdout; closed when the last reference goes.
  const UniqueFd fd;
  // Readable while a pause request waits for the reader: it wakes the reader from its wait on
  // the pipe at once (an eventfd; without one the reader sees the request within its poll slice).
  const UniqueFd pause_wake;
  // Where the reader says that it cut a line short.
  const int log_fd;
};

// initial: output an older keeper read but had not delivered yet (empty from the supervisor).
std::shared_ptr<HostReader> new_host_reader(UniqueFd read_end, std::string initial = {},
                                            int log_fd = 2);

inline constexpr std::string_view kReadTimedOut = "timed out";
inline constexpr std::string_view kReadClosed = "closed";

// The next line without its "\n" (and one "\r" before it), invalid UTF-8 replaced; at the end of
// the pipe the last unterminated bytes as they are. A line longer than kMaxHostLine gives its first
// kMaxHostLine bytes; the rest of it is read and dropped, and one log line says so, so a host that
// never ends a line cannot grow the keeper's memory. Fails with "timed out" once the deadline has
// passed, or "closed" at the end or when the reader's lock is poisoned. Blocks while paused.
Result<std::string> read_host_line(
    HostReader& reader,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Asks the reader to pause and waits until it has, up to `timeout` in all; gives a copy of the
// pending bytes. Fails with "the host has exited", "the host's output reader did not pause in
// time" (the request is withdrawn in both cases) or "host reader poisoned".
Result<std::string> pause_host_reader(
    HostReader& reader, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// Lets a paused reader go on.
void resume_host_reader(HostReader& reader);

// Ends the reader for good: its reads end with "closed", and a paused reader reads not another
// byte (another process that has the pipe reads on); one that is not paused ends at its next
// wait.
void close_host_reader(HostReader& reader);

// The supervisor's view of the host's output: one line at a time until the end.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual std::optional<std::string> next_line() = 0;
};

// A line source over a reader, without a deadline; a closed reader is the end.
std::unique_ptr<LineSource> reader_line_source(std::shared_ptr<HostReader> reader);

}  // namespace nv
