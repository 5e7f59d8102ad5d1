// Host swaps in the real norvanta-keeper with its own waits: a standby that never answers its
// start check, and an old host that ignores the drain, SIGTERM and the end of its input.
#include <gtest/gtest.h>

#include "swap_fixture.h"

namespace nv::swap_test {
namespace {

using namespace std::chrono_literals;
using test::Window;

TEST(HostSwapSlow, AStandbyThatNeverAnswersFailsAfterAMinute) {
  Swapping s;
  ASSERT_NO_FATAL_FAILURE(s.start({}, {}, {}, test::keeper_program()));
  std::string b_dir = script_build(s.keeper.root() + "/build-b", "bbbb",
                                   "console.log('warming up');\nsetInterval(() => {}, 1000);\n");
  auto window = Window::attach(s.keeper.sock());
  ASSERT_TRUE(window.ok()) << window.message();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(s.switch_to(b_dir), "ok");
  auto [phases, end] = s.watch(*window, "bbbb", 120s);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(end["message"],
            "the new build did not pass its start check: no answer within 60s\nwarming up");
  EXPECT_EQ(s.status_view()["hostPid"], s.a_pid);
}

TEST(HostSwapSlow, AnOldHostThatWillNotGoIsStoppedAfterTheDrainTimeAndFifteenSeconds) {
  Swapping s;
  ASSERT_NO_FATAL_FAILURE(s.start({}, {{"QV_KEEPER_DRAIN_MS", "200"}},
                                  script_build(s.keeper.root() + "/build-a", "aaaa", kStubbornHost),
                                  test::keeper_program()));
  std::string b_dir = standin_build(s.keeper.root() + "/build-b", "bbbb");
  auto window = Window::attach(s.keeper.sock());
  ASSERT_TRUE(window.ok()) << window.message();
  // Each wait is timed from an instant before the keeper's line that starts it, and up to an
  // instant after the line or event that ends it: a line is seen up to a poll after it is written.
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(s.switch_to(b_dir), "ok");
  auto draining = s.keeper.wait_log("swap to bbbb: Draining");
  ASSERT_TRUE(draining.ok()) << draining.message();
  auto stopping = s.keeper.wait_log("the old host did not finish draining in time", 60s);
  ASSERT_TRUE(stopping.ok()) << stopping.message();
  EXPECT_GE(std::chrono::steady_clock::now() - std::max(asked, *draining), 15s);
  auto [phases, end] = s.watch(*window, "bbbb", 60s);
  EXPECT_EQ(end["phase"], "done") << end.dump();
  // The grace after SIGTERM and the wait for the supervisor came before the kill.
  EXPECT_GE(std::chrono::steady_clock::now() - *stopping, 8s);
  EXPECT_TRUE(wait_gone(s.a_pid, 10s));
  EXPECT_EQ(s.commit_behind_door(), "bbbb");
}

}  // namespace
}  // namespace nv::swap_test
