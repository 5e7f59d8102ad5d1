#include "keeper/server/connection_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits, with a generous deadline, until pred holds; false when it never did.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Jobs that record their thread and hold until released.
class Gate {
 public:
  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mu_);
      ids_.push_back(std::this_thread::get_id());
      ++running_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --running_;
      ++done_;
      changed_.notify_all();
    };
  }
  // True once n jobs are running at the same time.
  bool wait_running(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return running_ == n; });
  }
  bool wait_done(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return done_ == n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::thread::id> ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::thread::id> ids_;
  int running_ = 0;
  int done_ = 0;
  bool open_ = false;
};

TEST(ConnectionThreads, JobsNeverWaitForABusyThread) {
  ConnectionThreads threads(ConnectionThreads::Limits{2, 20s});
  // Two threads become ready first (both busy at once, so they are two), so some of the held
  // jobs go to ready threads.
  Gate warm;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(threads.run(warm.job()).ok());
  ASSERT_TRUE(warm.wait_running(2));
  warm.open();
  ASSERT_TRUE(warm.wait_done(2));
  ASSERT_TRUE(eventually([&] { return threads.ready_count_for_test() == 2; }));

  // Eight connections held open at once (attached windows keep their threads) all run.
  Gate held;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(threads.run(held.job()).ok());
  EXPECT_TRUE(held.wait_running(8)) << "a job waited for a busy thread";
  auto ids = held.ids();
  EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 8u);
  held.open();
  EXPECT_TRUE(held.wait_done(8));
}

TEST(ConnectionThreads, AFinishedThreadServesTheNextConnection) {
  ConnectionThreads threads;
  Gate first;
  first.open();
  ASSERT_TRUE(threads.run(first.job()).ok());
  ASSERT_TRUE(first.wait_done(1));
  ASSERT_TRUE(eventually([&] { return threads.ready_count_for_test() == 1; }));

  Gate second;
  second.open();
  ASSERT_TRUE(threads.run(second.job()).ok());
  ASSERT_TRUE(second.wait_done(1));
  EXPECT_EQ(second.ids(), first.ids());
}

TEST(ConnectionThreads, ReadyThreadsAreCappedAndEndAfterTheirWait) {
  ConnectionThreads threads(ConnectionThreads::Limits{2, 100ms});
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(threads.run(gate.job()).ok());
  ASSERT_TRUE(gate.wait_running(5));
  gate.open();
  ASSERT_TRUE(gate.wait_done(5));
  // Of the five, at most two stay ready, and those end once their wait has run out.
  bool over_cap = false;
  EXPECT_TRUE(eventually([&] {
    size_t ready = threads.ready_count_for_test();
    over_cap = over_cap || ready > 2;
    return ready == 0;
  }));
  EXPECT_FALSE(over_cap);
}

TEST(ConnectionThreads, AReadyThreadHoldsNothingOfItsLastJob) {
  std::weak_ptr<int> held_by_job;
  {
    ConnectionThreads threads(ConnectionThreads::Limits{4, 20s});
    auto token = std::make_shared<int>(1);
    held_by_job = token;
    Gate gate;
    gate.open();
    ASSERT_TRUE(threads.run([token, job = gate.job()] { job(); }).ok());
    token.reset();
    ASSERT_TRUE(gate.wait_done(1));
    ASSERT_TRUE(eventually([&] { return threads.ready_count_for_test() == 1; }));
    // A ready thread has let go of what its last job held.
    EXPECT_TRUE(held_by_job.expired());
  }
}

}  // namespace
}  // namespace nv
