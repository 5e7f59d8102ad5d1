// The keeper program's waits that run in real time for more than a few seconds: no window within
// a minute, and a lock holder that does not answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <filesystem>

#include "base/unique_fd.h"
#include "keeper_harness.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;

TEST(KeeperProcessSlow, NoWindowWithinAMinuteStopsTheKeeper) {
  KeeperRun k;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(k.start().ok());
  EXPECT_EQ(k.wait_exit(90s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_NE(k.log().find("stopping: no window attached since the keeper started"),
            std::string::npos);
}

TEST(KeeperProcessSlow, ALockHeldByAKeeperThatDoesNotAnswerGivesUpAfter15s) {
  KeeperRun k;
  fs::create_directories(k.data());
  UniqueFd lock(::open((k.data() + "/keeper.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock.valid());
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(k.start().ok());
  EXPECT_EQ(k.wait_exit(60s), 4);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_NE(k.log().find("keeper.lock is held by a keeper that does not answer; giving up after "
                         "15s"),
            std::string::npos)
      << k.log();
}

}  // namespace
}  // namespace nv::test
