// Threads with an owner. Each thread started here is kept until it is joined: a finished one is
// joined when the next one starts, and the owner's stop asks every thread to end (through its
// stop token) and joins each that does within a bound. A thread is never joined from itself, so
// a thread of the set may run the stop. Destroying the owner stops and joins everything without a
// bound. Any thread may call any member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.h"

namespace nv {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads() {
    request_stop();
    std::list<Slot> all;
    {
      std::lock_guard held(lock_);
      all.swap(slots_);
    }
    for (Slot& slot : all) {
      if (slot.thread.joinable() && slot.thread.get_id() != std::this_thread::get_id()) {
        slot.thread.join();
      } else if (slot.thread.joinable()) {
        slot.thread.detach();  // only a thread destroying its own owner gets here
      }
    }
  }

  // Starts `body` on a thread of the set; fails, with body not run, when no thread can be had.
  Result<void> start(std::function<void(std::stop_token)> body) {
    reap_finished();
    std::lock_guard held(lock_);
    slots_.emplace_back();
    Slot& slot = slots_.back();
    auto id = slot.serial = next_serial_++;
    try {
      slot.thread = std::jthread([this, id, body = std::move(body)](std::stop_token stop) {
        body(stop);
        {
          std::lock_guard done(lock_);
          for (Slot& s : slots_) {
            if (s.serial == id) s.finished = true;
          }
        }
        ended_.notify_all();
      });
    } catch (const std::system_error& e) {
      slots_.pop_back();
      return Error(std::string("cannot start a thread: ") + e.what(), e.code().value());
    }
    return {};
  }

  // Asks every thread to end.
  void request_stop() {
    std::lock_guard held(lock_);
    for (Slot& slot : slots_) slot.thread.request_stop();
  }

  // Asks every thread to end and joins each that ends within `limit` (the calling thread aside);
  // true when none is left running but the caller.
  bool stop_and_join(std::chrono::milliseconds limit) {
    request_stop();
    const auto self = std::this_thread::get_id();
    std::unique_lock held(lock_);
    ended_.wait_for(held, limit, [&] {
      for (const Slot& slot : slots_) {
        if (!slot.finished && slot.thread.get_id() != self) return false;
      }
      return true;
    });
    bool all = true;
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->finished) {
        it->thread.join();  // its body has returned: the join is immediate
        it = slots_.erase(it);
      } else {
        if (it->thread.get_id() != self) all = false;
        ++it;
      }
    }
    return all;
  }

  // Threads started and not yet joined.
  size_t count() const {
    std::lock_guard held(lock_);
    return slots_.size();
  }

 private:
  struct Slot {
    std::jthread thread;
    unsigned long long serial = 0;
    bool finished = false;
  };

  void reap_finished() {
    std::list<Slot> done;
    {
      std::lock_guard held(lock_);
      for (auto it = slots_.begin(); it != slots_.end();) {
        auto next = std::next(it);
        if (it->finished) done.splice(done.end(), slots_, it);
        it = next;
      }
    }
    for (Slot& slot : done) slot.thread.join();
  }

  mutable std::mutex lock_;
  std::condition_variable ended_;
  std::list<Slot> slots_;
  unsigned long long next_serial_ = 1;
};

}  // namespace nv
