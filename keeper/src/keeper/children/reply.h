// One-shot reply channels between the children service's thread and the keeper's threads: the
// service sends at most once; the keeper waits with a deadline. A receiver that gave up (deadline
// passed or dropped) makes later sends fail, so the service knows its answer reached nobody and
// the value (descriptors included) is destroyed at once. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nv {

namespace reply_detail {
template <typename T>
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;      // guarded by mutex
  bool closed = false;         // the sender has sent or gone; guarded by mutex
  bool receiver_gone = false;  // guarded by mutex
};
}  // namespace reply_detail

// The answer of a command that has nothing to carry.
struct Done {};

template <typename T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<reply_detail::State<T>> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~ReplySender() { close(); }

  // False when the receiver has gone; value is then destroyed here.
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->closed = true;
    if (s->receiver_gone) {
      s->changed.notify_all();
      return false;
    }
    s->value.emplace(std::move(value));
    s->changed.notify_all();
    return true;
  }

 private:
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->closed = true;
    s->changed.notify_all();
  }
  std::shared_ptr<reply_detail::State<T>> s_;
};

template <typename T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<reply_detail::State<T>> s) : s_(std::move(s)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver() { give_up(); }

  // The answer, or nothing when the deadline passed or the sender went without answering. Either
  // way the receiver has then gone: a later send fails.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (!s_) return std::nullopt;
    auto s = std::move(s_);
    std::unique_lock<std::mutex> lock(s->mutex);
    s->changed.wait_until(lock, deadline, [&] { return s->closed; });
    s->receiver_gone = true;
    if (!s->value) return std::nullopt;
    T value = std::move(*s->value);
    s->value.reset();
    return value;
  }
  // Whether the sender has answered or gone, without waiting or giving up.
  bool answered() const {
    if (!s_) return false;
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->closed;
  }
  std::optional<T> wait_for(std::chrono::milliseconds timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }

 private:
  void give_up() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->receiver_gone = true;
    s_->value.reset();
  }
  std::shared_ptr<reply_detail::State<T>> s_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto s = std::make_shared<reply_detail::State<T>>();
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

}  // namespace nv
