// The owned thread set: a stop reaches every thread and joins those that end, a thread of the
// set may run the stop itself, and one that does not end within the bound is reported.
#include "base/owned_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace nv {
namespace {

using namespace std::chrono_literals;

// Waits until asked to stop, as the keeper's watchers do.
void wait_for_stop(std::stop_token stop, std::atomic<int>& ended) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock held(m);
  cv.wait(held, stop, [] { return false; });
  ended.fetch_add(1);
}

TEST(OwnedThreads, AStopEndsAndJoinsEveryThread) {
  std::atomic<int> ended{0};
  OwnedThreads threads;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(threads.start([&](std::stop_token stop) { wait_for_stop(stop, ended); }).ok());
  }
  EXPECT_EQ(threads.count(), 5u);
  EXPECT_TRUE(threads.stop_and_join(60s));
  EXPECT_EQ(ended.load(), 5);
  EXPECT_EQ(threads.count(), 0u);
}

TEST(OwnedThreads, FinishedThreadsAreJoinedAsNewOnesStart) {
  OwnedThreads threads;
  std::promise<void> first_done;
  auto done = first_done.get_future();
  ASSERT_TRUE(threads.start([&](std::stop_token) { first_done.set_value(); }).ok());
  done.wait();
  // The first may still be between its body and its end mark: the count settles at one.
  for (int i = 0; i < 1000 && threads.count() > 1; ++i) {
    ASSERT_TRUE(threads.start([](std::stop_token) {}).ok());
  }
  EXPECT_TRUE(threads.stop_and_join(60s));
  EXPECT_EQ(threads.count(), 0u);
}

TEST(OwnedThreads, AThreadOfTheSetMayRunTheStop) {
  std::atomic<int> ended{0};
  OwnedThreads threads;
  ASSERT_TRUE(threads.start([&](std::stop_token stop) { wait_for_stop(stop, ended); }).ok());
  std::promise<bool> joined;
  auto result = joined.get_future();
  ASSERT_TRUE(threads
                  .start([&](std::stop_token) {
                    // Joins the other and leaves itself out.
                    joined.set_value(threads.stop_and_join(60s));
                  })
                  .ok());
  EXPECT_TRUE(result.get());
  EXPECT_EQ(ended.load(), 1);
}

TEST(OwnedThreads, AThreadThatDoesNotEndInTimeIsReported) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  OwnedThreads threads;
  ASSERT_TRUE(threads
                  .start([&](std::stop_token) {
                    // Deaf to the stop until released.
                    std::unique_lock held(m);
                    cv.wait(held, [&] { return release; });
                  })
                  .ok());
  EXPECT_FALSE(threads.stop_and_join(10ms));
  EXPECT_EQ(threads.count(), 1u);
  {
    std::lock_guard held(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(threads.stop_and_join(60s));
}

TEST(OwnedThreads, AThreadMayDropTheLastReferenceToItsOwner) {
  auto owner = std::make_shared<OwnedThreads>();
  auto keep = std::make_shared<std::shared_ptr<OwnedThreads>>(owner);
  std::promise<void> gone;
  auto done = gone.get_future();
  std::promise<void> go;
  auto start = go.get_future().share();
  ASSERT_TRUE(owner
                  ->start([keep, start, &gone](std::stop_token) {
                    start.wait();
                    // The owner goes on this thread, inside its body.
                    keep->reset();
                    gone.set_value();
                  })
                  .ok());
  owner.reset();
  go.set_value();
  done.wait();
  // Under the sanitizers a thread that touched its freed owner on its way out is reported.
}

}  // namespace
}  // namespace nv
