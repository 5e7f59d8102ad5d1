// A mutex bound to the record it guards, which becomes poisoned when an exception unwinds through a
// held lock and stays poisoned for the rest of the process. Callers take the path their design
// gives for a poisoned lock (an error text, no reply, nothing done) instead of crashing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace nv {

template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

    // For condition-variable waits on this lock.
    std::unique_lock<std::mutex>& native() { return lock_; }

    // Waits on cv until pred holds or the deadline passes; returns pred's last value.
    template <typename Clock, typename Dur, typename Pred>
    bool wait_until(std::condition_variable& cv, std::chrono::time_point<Clock, Dur> deadline,
                    Pred pred) {
      return cv.wait_until(lock_, deadline, [&] { return pred(owner_->value_); });
    }
    template <typename Pred>
    void wait(std::condition_variable& cv, Pred pred) {
      cv.wait(lock_, [&] { return pred(owner_->value_); });
    }

    void unlock() { lock_.unlock(); }
    void relock() { lock_.lock(); }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Guarded* owner, std::try_to_lock_t)
        : owner_(owner),
          lock_(owner->mutex_, std::try_to_lock),
          exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  template <typename... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // The lock, or nothing when the mutex is poisoned.
  std::optional<Lock> lock() {
    Lock l(this);
    if (poisoned()) return std::nullopt;
    return std::optional<Lock>(std::move(l));
  }

  // The lock even when poisoned, for the paths that recover the value anyway.
  Lock lock_ignoring_poison() { return Lock(this); }

  // The same without waiting: nothing while another thread holds the lock.
  std::optional<Lock> try_lock_ignoring_poison() {
    Lock l(this, std::try_to_lock);
    if (!l.lock_.owns_lock()) return std::nullopt;
    return std::optional<Lock>(std::move(l));
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  void poison_for_test() { poisoned_.store(true, std::memory_order_release); }

  // Whether another thread holds the mutex right now (never call it while holding it).
  bool held_for_test() {
    if (!mutex_.try_lock()) return true;
    mutex_.unlock();
    return false;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace nv
