// The lines on their way to one attached window: a bounded queue, written in order by a thread of
// the window's own. Status events and the "attach" reply are queued while the keeper state mutex
// is held (so every window sees the changes in order) and written after it is released, so a
// window that stops reading never holds up the requests, the supervisor or the host's output.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/owned_threads.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace nv {

// Lines a window may have waiting; a window further behind is dropped.
inline constexpr size_t kWindowQueueLines = 64;

class WindowOutbox {
 public:
  // Takes the keeper's duplicate of the window's socket.
  explicit WindowOutbox(UniqueFd fd, size_t capacity = kWindowQueueLines);

  // Queues a line behind the others; false when the queue is full or the outbox has ended.
  bool post(std::string line);

  // Ends the outbox: what is queued is dropped, and the keeper's sending side of the socket is
  // shut, so that a write in progress stops and the window sees the end of its events.
  void shut();

  // Ends the outbox without touching the socket (which a hand-over may have passed on): what is
  // queued is dropped and a write in progress stops where it is.
  void stop();

  // The writer's body: writes the queued lines in order (each wait for room bounded by the
  // socket's send time-out) until the outbox ends. When a write fails the outbox ends and the
  // writer calls on_failure (without any lock held).
  void run_writer(const std::function<void()>& on_failure);

  int fd() const { return fd_.get(); }

 private:
  Result<void> write_line(std::string_view bytes);

  std::mutex mutex_;  // guards lines_ and ended_
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  const size_t capacity_;
  const UniqueFd fd_;
  // Readable once stop() has run: wakes a writer that waits for room in the socket.
  const UniqueFd stop_wake_;
};

// An outbox for the descriptor with its writer started on a thread of `threads`; asking that
// thread to stop stops the outbox. on_failure gets the outbox whose write failed. Fails when no
// thread can be started.
Result<std::shared_ptr<WindowOutbox>> start_window_outbox(
    OwnedThreads& threads, UniqueFd fd, std::function<void(WindowOutbox*)> on_failure,
    size_t capacity = kWindowQueueLines);

}  // namespace nv
