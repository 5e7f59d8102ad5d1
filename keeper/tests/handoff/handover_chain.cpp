// Many hand-overs in a row against one keeper's data folder (see handover_fixture.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "handover_fixture.h"
#include "support/test_paths.h"

namespace nv::test {

void run_handover_chain(int rounds) {
  KeeperRun k;
  KeeperOptions options;
  options.env = {{"STANDIN_RAW_ECHO", "1"}};
  ASSERT_TRUE(k.start(options).ok());
  auto view = k.wait_ready_view();
  ASSERT_TRUE(view.ok()) << view.message() << k.log();
  uint16_t door = (*view)["status"]["port"].get<uint16_t>();
  pid_t host = (*view)["hostPid"].get<pid_t>();
  auto w1 = Window::attach(k.sock());
  auto w2 = Window::attach(k.sock());
  ASSERT_TRUE(w1.ok() && w2.ok());
  auto stream = EchoStream::open(door);
  ASSERT_TRUE(stream.ok()) << stream.message();

  pid_t current = k.pid();
  std::optional<size_t> baseline_fds;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE((*stream)->wait_progress(1024, 10s)) << k.log();
    auto answer = request_upgrade(k, keeper_program());
    ASSERT_TRUE(answer.ok()) << answer.message();
    ASSERT_EQ((*answer)["ok"], true) << answer->dump();
    auto next = wait_new_keeper_pid(k, current, 20s);
    ASSERT_TRUE(next.ok()) << next.message() << k.log();
    // The first old keeper is this test's child: its exit status is known.
    if (round == 1) {
      EXPECT_EQ(k.wait_exit(10s), 0);
    }
    ASSERT_TRUE(wait_process_gone(current, 10s)) << "the old keeper did not exit";
    EXPECT_EQ(k.count_in_log("this keeper (pid " + std::to_string(current) + ") exits"), 1u);
    current = static_cast<pid_t>(*next);

    // Each window sees the new keeper's status once something changes.
    bool on = round % 2 == 1;
    auto changed = k.request({{"op", "set_background"}, {"on", on}});
    ASSERT_TRUE(changed.ok()) << changed.message();
    for (Window* w : {&*w1, &*w2}) {
      auto event = w->event_where([&](const nlohmann::json& e) {
        return e.value("/view/keeper/pid"_json_pointer, 0u) == static_cast<uint32_t>(current) &&
               e.value("/view/background"_json_pointer, !on) == on;
      });
      ASSERT_TRUE(event.ok()) << event.message() << k.log();
    }
    auto status = k.request({{"op", "status"}});
    ASSERT_TRUE(status.ok());
    EXPECT_EQ((*status)["view"]["hostPid"], host);
    EXPECT_EQ((*status)["view"]["status"]["port"], door);

    // No new keeper holds more descriptors than the second one did once it settled (the first,
    // started fresh, holds different ones; requests in flight add a few for a moment).
    if (round >= 2) {
      size_t fds = descriptor_count(current);
      if (baseline_fds) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (fds > *baseline_fds && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(20ms);
          fds = descriptor_count(current);
        }
        EXPECT_LE(fds, *baseline_fds) << "descriptors of keeper " << current;
      } else {
        std::this_thread::sleep_for(200ms);
        baseline_fds = descriptor_count(current);
      }
    }
  }
  EXPECT_EQ(::kill(host, 0), 0);
  auto finished = (*stream)->finish(10s);
  EXPECT_TRUE(finished.ok()) << finished.message();
  stop_current_keeper(k);
}

}  // namespace nv::test
