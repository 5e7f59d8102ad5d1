// The threads that serve keeper.sock connections, one connection per thread. A thread that has
// finished with its connection waits a while, ready for the next one, instead of ending: a
// request then does not pay for a new thread (the clone, its stack and the set-up of every
// thread-local block), which is most of a short request's cost. A connection never waits for a
// busy thread: when no thread is ready a new one is started, so an attached window that keeps its
// thread holds up nobody. The threads have an owner: a stop ends the ready ones and joins every
// thread whose job ends in time (the jobs watch the keeper's own end signal). Any thread may call
// any member.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/owned_threads.h"
#include "base/result.h"

namespace nv {

class ConnectionThreads {
 public:
  struct Limits {
    // Threads kept ready at most; one that finishes while this many wait ends instead.
    size_t max_ready = 4;
    // A ready thread that gets no connection for this long ends.
    std::chrono::milliseconds ready_for{std::chrono::seconds(30)};
  };

  ConnectionThreads() : ConnectionThreads(Limits{}) {}
  explicit ConnectionThreads(Limits limits);
  // Ready threads end; the others are joined when their jobs end (a job's own thread may drop the
  // owner: it is left to end by itself).
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs the job on a ready thread, else on a new one. Fails, with the job not run and destroyed,
  // when no thread could be started or the threads have been stopped.
  Result<void> run(std::function<void()> job);

  // Takes no more jobs, ends the ready threads and joins every thread that ends within `limit`
  // (the calling thread aside); true when none is left running but the caller.
  bool stop_and_join(std::chrono::milliseconds limit);

  // Threads started and not yet joined.
  size_t count() const { return threads_.count(); }

  // Threads waiting for a job now.
  size_t ready_count_for_test() const;

 private:
  struct Core;
  // A thread's life: the job, then more while jobs come within the ready wait.
  static void serve(std::shared_ptr<Core> core, std::function<void()> job);

  std::shared_ptr<Core> core_;
  OwnedThreads threads_;
};

}  // namespace nv
