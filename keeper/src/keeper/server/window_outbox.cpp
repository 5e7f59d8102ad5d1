#include "keeper/server/window_outbox.h"

#include <sys/socket.h>

#include <system_error>
#include <thread>

#include "base/io.h"

namespace nv {

WindowOutbox::WindowOutbox(UniqueFd fd, size_t capacity)
    : capacity_(capacity), fd_(std::move(fd)) {}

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
    if (write_all_fd(fd_.get(), line)) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return;  // shut by the keeper: nothing more to do
    }
    shut();
    on_failure();
    return;
  }
}

Result<std::shared_ptr<WindowOutbox>> start_window_outbox(
    UniqueFd fd, std::function<void(WindowOutbox*)> on_failure, size_t capacity) {
  auto outbox = std::make_shared<WindowOutbox>(std::move(fd), capacity);
  try {
    std::thread([outbox, on_failure = std::move(on_failure)] {
      outbox->run_writer([&] { on_failure(outbox.get()); });
    }).detach();
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start a window's writer: ") + e.what());
  }
  return outbox;
}

}  // namespace nv
