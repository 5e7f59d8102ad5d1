#include "keeper/server/connection_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace nv {

// Shared by the owner and every thread, so a thread that outlives the owner still has it.
struct ConnectionThreads::Core {
  explicit Core(Limits l) : limits(l) {}

  const Limits limits;
  std::mutex mu;
  std::condition_variable wake;
  // Guarded by mu: jobs handed to ready threads and not yet taken (never more than `ready`),
  // the threads waiting for one, and whether the owner is gone.
  std::deque<std::function<void()>> jobs;
  size_t ready = 0;
  bool closed = false;
};

ConnectionThreads::ConnectionThreads(Limits limits) : core_(std::make_shared<Core>(limits)) {}

ConnectionThreads::~ConnectionThreads() {
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
  }
  core_->wake.notify_all();
}

bool ConnectionThreads::stop_and_join(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
  }
  core_->wake.notify_all();
  return threads_.stop_and_join(limit);
}

Result<void> ConnectionThreads::run(std::function<void()> job) {
  {
    std::unique_lock lock(core_->mu);
    if (core_->closed) return Error("the keeper's threads are ending");
    if (core_->ready > core_->jobs.size()) {
      core_->jobs.push_back(std::move(job));
      lock.unlock();
      core_->wake.notify_one();
      return {};
    }
  }
  return threads_.start([core = core_, job = std::move(job)](std::stop_token) mutable {
    serve(core, std::move(job));
  });
}

size_t ConnectionThreads::ready_count_for_test() const {
  std::lock_guard lock(core_->mu);
  return core_->ready;
}

void ConnectionThreads::serve(std::shared_ptr<Core> core, std::function<void()> job) {
  for (;;) {
    job();
    // What the connection held (its state reference, its descriptor) goes before the wait.
    job = nullptr;
    std::unique_lock lock(core->mu);
    if (core->closed || core->ready >= core->limits.max_ready) return;
    ++core->ready;
    core->wake.wait_for(lock, core->limits.ready_for,
                        [&] { return !core->jobs.empty() || core->closed; });
    --core->ready;
    if (core->jobs.empty()) return;  // the wait ran out, or the owner is gone
    job = std::move(core->jobs.front());
    core->jobs.pop_front();
  }
}

}  // namespace nv
