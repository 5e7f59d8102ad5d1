// The commit of a hand-over: a new keeper that ends right after "ready", or right after reading
// the commit, has taken nothing over, so the old keeper must serve on. Round after round on one
// keeper, whose keeper.sock, children.sock, front door and keeper.json must all still be its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "../children/harness.h"
#include "base/io.h"
#include "handover_fixture.h"
#include "support/test_paths.h"

namespace nv::test {
namespace {

constexpr int kRounds = 20;

std::optional<pid_t> last_new_keeper_pid(const std::string& log) {
  static const std::regex kLine("handing over to keeper pid ([0-9]+) from ");
  std::optional<pid_t> last;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine); it != std::sregex_iterator();
       ++it) {
    last = static_cast<pid_t>(std::stol((*it)[1]));
  }
  return last;
}

std::optional<uint32_t> keeper_json_pid(KeeperRun& k) {
  auto text = read_file(k.data() + "/keeper.json");
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object() || !value["pid"].is_number_unsigned()) return std::nullopt;
  return value["pid"].get<uint32_t>();
}

void old_keeper_serves_on(const std::string& mode, const std::string& reason) {
  KeeperRun k;
  KeeperOptions options;
  options.program = test_keeper_program();
  options.env = {{"STANDIN_RAW_ECHO", "1"},
                 {"FAKE_NEW_KEEPER", mode},
                 {"NV_TEST_KEEPER_TIMING", "handover_hello_ms=5000,handover_ready_ms=5000"}};
  ASSERT_TRUE(k.start(options).ok());
  auto view = k.wait_ready_view();
  ASSERT_TRUE(view.ok()) << view.message() << k.log();
  uint16_t door = (*view)["status"]["port"].get<uint16_t>();
  auto window = Window::attach(k.sock());
  ASSERT_TRUE(window.ok()) << window.message();
  auto stream = EchoStream::open(door);
  ASSERT_TRUE(stream.ok()) << stream.message();
  std::string children_sock = k.data() + "/children.sock";
  auto control = children_test::control(children_sock);
  ASSERT_TRUE(control);

  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto answer = request_upgrade(k, NV_FAKE_NEW_KEEPER);
    ASSERT_TRUE(answer.ok()) << answer.message();
    ASSERT_EQ((*answer)["ok"], true) << answer->dump();
    // Events of the round before still carry its failed swap: this round's start comes first.
    auto phase_is = [](const char* phase) {
      return [phase](const nlohmann::json& e) {
        return e.value("/view/swap/phase"_json_pointer, std::string()) == phase;
      };
    };
    ASSERT_TRUE(window->event_where(phase_is("handing_over"), 20s).ok()) << k.log();
    auto failed = window->event_where(phase_is("failed"), 20s);
    ASSERT_TRUE(failed.ok()) << failed.message() << k.log();
    ASSERT_EQ((*failed)["view"]["swap"]["keeperMessage"], reason) << k.log();

    // Nobody else can serve: the new keeper is gone.
    ASSERT_TRUE(k.running()) << k.log();
    auto fake = last_new_keeper_pid(k.log());
    ASSERT_TRUE(fake.has_value()) << k.log();
    ASSERT_TRUE(wait_process_gone(*fake, 5s)) << "the new keeper was left running";

    // keeper.sock: served, by this keeper, which keeper.json and keeper.lock still name.
    auto status = k.request({{"op", "status"}});
    ASSERT_TRUE(status.ok()) << status.message() << k.log();
    ASSERT_EQ((*status)["view"]["keeper"]["pid"], static_cast<uint32_t>(k.pid()));
    ASSERT_EQ(keeper_json_pid(k), static_cast<uint32_t>(k.pid()));
    auto lock = read_file(k.data() + "/keeper.lock");
    ASSERT_TRUE(lock.ok());
    ASSERT_EQ(*lock, std::to_string(k.pid()) + "\n");
    auto bg = k.request({{"op", "set_background"}, {"on", round % 2 == 1}});
    ASSERT_TRUE(bg.ok() && (*bg)["ok"] == true) << (bg.ok() ? bg->dump() : bg.message());

    // children.sock: the old control connection and a new one are answered.
    auto list = control->request({{"op", "list"}});
    ASSERT_TRUE(list["children"].is_array()) << list.dump() << k.log();
    auto fresh = children_test::control(children_sock);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->request({{"op", "list"}})["children"].is_array());

    // The front door: the running relay goes on and a new connection is relayed.
    ASSERT_TRUE((*stream)->wait_progress(1024, 10s)) << "the front door stream stalled" << k.log();
    auto next = EchoStream::open(door);
    ASSERT_TRUE(next.ok()) << next.message();
    ASSERT_TRUE((*next)->wait_progress(1024, 10s)) << "a new front door connection is not relayed";
    auto finished = (*next)->finish(10s);
    ASSERT_TRUE(finished.ok()) << finished.message();
  }
  EXPECT_EQ(k.count_in_log("[keeper] handoff: rolled back: " + reason),
            static_cast<size_t>(kRounds));
  auto finished = (*stream)->finish(10s);
  EXPECT_TRUE(finished.ok()) << finished.message();
}

// One case per test, so that they can run side by side.
TEST(HandoverCommit, NewKeeperExitsRightAfterReady) {
  old_keeper_serves_on("ready-exit",
                       "the new keeper exited before it took the commit (exit code 0)");
}

TEST(HandoverCommit, NewKeeperKilledRightAfterReady) {
  old_keeper_serves_on(
      "ready-kill",
      "the new keeper exited before it took the commit (killed by signal 9 (SIGKILL))");
}

TEST(HandoverCommit, NewKeeperExitsRightAfterReadingTheCommit) {
  old_keeper_serves_on("commit-exit",
                       "the new keeper exited before it took the commit (exit code 0)");
}

TEST(HandoverCommit, NewKeeperKilledRightAfterReadingTheCommit) {
  old_keeper_serves_on(
      "commit-kill",
      "the new keeper exited before it took the commit (killed by signal 9 (SIGKILL))");
}

}  // namespace
}  // namespace nv::test
