/*
 * Queues lines for one window and sends them from a writer thread, so a poster never waits for the
 * socket. Posting adds to a bounded queue under the mutex; the writer takes one line at a time and
 * sends it with the mutex released. Shutting and stopping both set `ended_`, which is never
 * cleared, and drop the queued lines, but only stopping also wakes a writer that waits for room in
 * the socket.
 */
#include "keeper/server/window_outbox.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stop_token>

#include "base/os_error.h"
#include "base/syscall.h"

namespace nv {

WindowOutbox::WindowOutbox(UniqueFd fd, size_t capacity)
    : capacity_(capacity),
      fd_(std::move(fd)),
      stop_wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// False means that the queue is full or ended, and the line is dropped. A line being sent no
// longer counts towards the capacity.
bool WindowOutbox::post(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
  }
  wake_.notify_one();
  return true;
}

void WindowOutbox::shut() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    lines_.clear();
  }
  ::shutdown(fd_.get(), SHUT_WR);
  wake_.notify_one();
}

void WindowOutbox::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    lines_.clear();
  }
  // The counter is never read back, so the descriptor stays readable and a writer that reaches
  // poll later still sees the stop.
  if (stop_wake_.valid()) {
    uint64_t one = 1;
    ssize_t ignored = ::write(stop_wake_.get(), &one, sizeof one);
    (void)ignored;
  }
  wake_.notify_one();
}

Result<void> WindowOutbox::write_line(std::string_view bytes) {
  // The socket's send time-out bounds each wait for room, as a blocking send would.
  timeval tv{};
  socklen_t len = sizeof tv;
  int wait_ms = -1;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len) == 0 &&
      (tv.tv_sec != 0 || tv.tv_usec != 0)) {
    // Rounded up, so that a time-out of 1 microsecond becomes 1 ms and not 0, which would mean no
    // wait at all.
    wait_ms = static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
  }
  while (!bytes.empty()) {
    // Does not block, so the waiting happens in poll, where a stop can cut it short; a closed peer
    // gives an error instead of SIGPIPE.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Error("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return last_os_error();
    pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {stop_wake_.get(), POLLIN, 0}};
    int ready = retry_eintr([&] { return ::poll(p, 2, wait_ms); });
    if (ready < 0) return last_os_error();
    if (p[1].revents != 0) return Error("the window's writer was stopped");
    if (ready == 0) return os_error(EAGAIN);
  }
  return {};
}

void WindowOutbox::run_writer(const std::function<void()>& on_failure) {
  for (;;) {
    std::string line;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return ended_ || !lines_.empty(); });
      if (ended_) return;
      line = std::move(lines_.front());
      lines_.pop_front();
    }
    if (write_line(line)) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return;  // shut or stopped by the keeper: nothing more to do
    }
    // Ends the queue first, so posts are already refused when the callback runs, and runs the
    // callback without the mutex.
    shut();
    on_failure();
    return;
  }
}

Result<std::shared_ptr<WindowOutbox>> start_window_outbox(
    OwnedThreads& threads, UniqueFd fd, std::function<void(WindowOutbox*)> on_failure,
    size_t capacity) {
  auto outbox = std::make_shared<WindowOutbox>(std::move(fd), capacity);
  auto started = threads.start([outbox, on_failure = std::move(on_failure)](std::stop_token stop) {
    // Calls stop() at once if the stop was requested before this line, so an early request is not
    // lost.
    std::stop_callback stopped(stop, [&outbox] { outbox->stop(); });
    outbox->run_writer([&] { on_failure(outbox.get()); });
  });
  if (!started) return Error("cannot start a window's writer: " + started.message());
  return outbox;
}

}  // namespace nv
