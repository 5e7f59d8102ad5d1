// Threads with an owner. Each thread started here is kept until it is joined: a finished one is
// joined when the next one starts, and the owner's stop asks every thread to end (through its
// stop token) and joins each that does within a bound. A thread is never joined from itself, so
// a thread of the set may run the stop, and may even drop the last reference to the owner: what
// the threads share with the owner outlives it. Destroying the owner stops and joins everything
// without a bound. Any thread may call any member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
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
      std::lock_guard held(set_->lock);
      all.swap(set_->slots);
    }
    for (Slot& slot : all) {
      if (slot.thread.joinable() && slot.thread.get_id() != std::this_thread::get_id()) {
        slot.thread.join();
      } else if (slot.thread.joinable()) {
        // Only a thread destroying its own owner gets here; it still holds the shared set, so
        // what it does on its way out touches nothing freed.
        slot.thread.detach();
      }
    }
  }

  // Starts `body` on a thread of the set; fails, with body not run, when no thread can be had.
  Result<void> start(std::function<void(std::stop_token)> body) {
    reap_finished();
    std::lock_guard held(set_->lock);
    set_->slots.emplace_back();
    Slot& slot = set_->slots.back();
    auto id = slot.serial = set_->next_serial++;
    try {
      slot.thread = std::jthread([set = set_, id, body = std::move(body)](std::stop_token stop) {
        body(stop);
        {
          std::lock_guard done(set->lock);
          for (Slot& s : set->slots) {
            if (s.serial == id) s.finished = true;
          }
        }
        set->ended.notify_all();
      });
    } catch (const std::system_error& e) {
      set_->slots.pop_back();
      return Error(std::string("cannot start a thread: ") + e.what(), e.code().value());
    }
    return {};
  }

  // Asks every thread to end.
  void request_stop() {
    std::lock_guard held(set_->lock);
    for (Slot& slot : set_->slots) slot.thread.request_stop();
  }

  // Asks every thread to end and joins each that ends within `limit` (the calling thread aside);
  // true when none is left running but the caller.
  bool stop_and_join(std::chrono::milliseconds limit) {
    request_stop();
    const auto self = std::this_thread::get_id();
    std::unique_lock held(set_->lock);
    set_->ended.wait_for(held, limit, [&] {
      for (const Slot& slot : set_->slots) {
        if (!slot.finished && slot.thread.get_id() != self) return false;
      }
      return true;
    });
    bool all = true;
    for (auto it = set_->slots.begin(); it != set_->slots.end();) {
      if (it->finished) {
        it->thread.join();  // its body has returned: the join is immediate
        it = set_->slots.erase(it);
      } else {
        if (it->thread.get_id() != self) all = false;
        ++it;
      }
    }
    return all;
  }

  // Threads started and not yet joined.
  size_t count() const {
    std::lock_guard held(set_->lock);
    return set_->slots.size();
  }

 private:
  struct Slot {
    std::jthread thread;
    unsigned long long serial = 0;
    bool finished = false;
  };
  struct Set {
    std::mutex lock;
    std::condition_variable ended;
    std::list<Slot> slots;
    unsigned long long next_serial = 1;
  };

  void reap_finished() {
    std::list<Slot> done;
    {
      std::lock_guard held(set_->lock);
      for (auto it = set_->slots.begin(); it != set_->slots.end();) {
        auto next = std::next(it);
        if (it->finished) done.splice(done.end(), set_->slots, it);
        it = next;
      }
    }
    for (Slot& slot : done) slot.thread.join();
  }

  const std::shared_ptr<Set> set_ = std::make_shared<Set>();
};

}  // namespace nv
