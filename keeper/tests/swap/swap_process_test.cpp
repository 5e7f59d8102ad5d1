// Host swaps in the real keeper program (its test build, for short waits), with the real Node.js 22
// running the stand-in host for build A and for build B, clients connected through the front
// door and an attached window watching the swap's phases in its status events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "support/ws_client.h"
#include "swap_fixture.h"

namespace nv::swap_test {
namespace {

using namespace std::chrono_literals;
using test::KeeperOptions;
using test::Window;

// A client of the current host through the door with a call still running (30 s), which holds
// that host in its drain for the whole drain time.
Result<WsClient> client_with_slow_call(Swapping& s) {
  auto client = WsClient::connect(s.door, kHostWait);
  if (!client) return client.error();
  auto hello = host_hello(*client, s.token, kHostWait);
  if (!hello) return hello.error();
  if ((*hello)["build"]["commit"] != "aaaa") return Error("hello from " + hello->dump());
  auto sent = client->send_text(
      Json{{"kind", "rpc"}, {"id", "slow"}, {"method", "echo"}, {"params", {{"delayMs", 30000}}}}
          .dump());
  if (!sent) return sent.error();
  return client;
}

TEST(HostSwap, MovesTheHostToTheNewBuildBehindTheSameDoor) {
  Swapping s;
  ASSERT_NO_FATAL_FAILURE(s.start({}, {{"QV_KEEPER_DRAIN_MS", " +400 "}}));
  std::string b_dir = standin_build(s.keeper.root() + "/build-b", "bbbb");
  auto window = Window::attach(s.keeper.sock());
  ASSERT_TRUE(window.ok()) << window.message();

  // A client of build A with a call still running when the drain time is up.
  auto old_client = client_with_slow_call(s);
  ASSERT_TRUE(old_client.ok()) << old_client.message();

  EXPECT_EQ(s.switch_to(b_dir), "ok");
  auto [phases, end] = s.watch(*window, "bbbb");
  EXPECT_EQ(phases,
            (std::vector<std::string>{"starting", "standby", "draining", "activating", "done"}));
  EXPECT_EQ(end["cut"], Json::array({"echo"}));
  EXPECT_EQ(end["rolledBack"], false);
  EXPECT_EQ(end["target"]["commit"], "bbbb");
  EXPECT_FALSE(end["target"].contains("copyDir"));
  EXPECT_EQ(end["from"]["commit"], "aaaa");
  EXPECT_FALSE(end.contains("message"));

  // The old client's connection was cut; a new one through the same door reaches build B.
  EXPECT_TRUE(old_client->wait_eof(kHostWait));
  auto ready = s.wait_ready_on("bbbb");
  ASSERT_TRUE(ready.ok()) << ready.message();
  EXPECT_EQ((*ready)["status"]["port"], s.door);
  EXPECT_EQ(s.commit_behind_door(), "bbbb");
  EXPECT_NE((*ready)["hostPid"].get<pid_t>(), s.a_pid);
  EXPECT_EQ((*ready)["source"]["commit"], "bbbb");
  EXPECT_EQ((*ready)["source"]["copyDir"], s.keeper.data() + "/hosts/bbbb");
  EXPECT_TRUE(wait_gone(s.a_pid, kHostWait));
  EXPECT_NE(s.keeper.log().find("[keeper] swap to bbbb: Done"), std::string::npos);
  EXPECT_NE(s.keeper.log().find("[keeper] switching the host to bbbb (from ?)"), std::string::npos);

  // The slot is free again: a switch back to A swaps again.
  EXPECT_EQ(s.switch_to(s.a_dir), "ok");
  auto back = s.watch(*window, "aaaa");
  EXPECT_EQ(back.second["phase"], "done") << back.second.dump();
  EXPECT_EQ(s.commit_behind_door(), "aaaa");
}

// The door waits for the new host with a client that came while the old one drained: the swap's
// cut of the old host's relays leaves it alone, and it reaches the new host.
TEST(HostSwap, AClientThatConnectsDuringTheDrainReachesTheNewHost) {
  Swapping s;
  ASSERT_NO_FATAL_FAILURE(s.start({}, {{"QV_KEEPER_DRAIN_MS", "1500"}}));
  std::string b_dir = standin_build(s.keeper.root() + "/build-b", "bbbb");
  auto window = Window::attach(s.keeper.sock());
  ASSERT_TRUE(window.ok()) << window.message();

  auto old_client = client_with_slow_call(s);
  ASSERT_TRUE(old_client.ok()) << old_client.message();

  EXPECT_EQ(s.switch_to(b_dir), "ok");
  // The door's target is cleared before the old host is asked to drain.
  ASSERT_TRUE(s.keeper.wait_log("[standin] draining, up to 1500 ms", kHostWait).ok())
      << s.keeper.log();
  auto waiting = std::async(std::launch::async, [&] { return WsClient::connect(s.door, 40s); });

  auto [phases, end] = s.watch(*window, "bbbb");
  EXPECT_EQ(end["phase"], "done") << end.dump();
  auto client = waiting.get();
  ASSERT_TRUE(client.ok()) << client.message() << "\n" << s.keeper.log();
  auto hello = host_hello(*client, s.token, kHostWait);
  ASSERT_TRUE(hello.ok()) << hello.message();
  EXPECT_EQ((*hello)["build"]["commit"], "bbbb");
  auto answer = host_call(*client, "after", "echo", {{"text", "still here"}}, kHostWait);
  EXPECT_TRUE(answer.ok()) << answer.message();
  EXPECT_TRUE(old_client->wait_eof(kHostWait));
}

TEST(HostSwap, AFailedStartCheckLeavesTheOldHostUntouched) {
  Swapping s;
  ASSERT_NO_FATAL_FAILURE(s.start({}));
  std::string b_dir = script_build(s.keeper.root() + "/build-b", "bbbb",
                                   "console.log('first words');\nconsole.log('');\n"
                                   "console.log('{\"other\":1}');\nconsole.log('last words');\n"
                                   "process.exit(3);\n");
  auto window = Window::attach(s.keeper.sock());
  ASSERT_TRUE(window.ok()) << window.message();
  auto client = WsClient::connect(s.door, kHostWait);
  ASSERT_TRUE(client.ok()) << client.message();
  ASSERT_TRUE(host_hello(*client, s.token, kHostWait).ok());

  EXPECT_EQ(s.switch_to(b_dir), "ok");
  auto [phases, end] = s.watch(*window, "bbbb");
  EXPECT_EQ(phases, (std::vector<std::string>{"starting", "failed"}));
  EXPECT_EQ(end["message"],
            "the new build did not pass its start check: it exited\nfirst words\n{\"other\":1}\n"
            "last words");
  EXPECT_EQ(end["rolledBack"], false);
  EXPECT_FALSE(end.contains("cut"));

  Json view = s.status_view();
  EXPECT_EQ(view["hostPid"], s.a_pid);
  EXPECT_EQ(view["status"]["state"], "ready");
  EXPECT_EQ(view["source"]["commit"], "aaaa");
  EXPECT_FALSE(exists(s.keeper.data() + "/hosts/bbbb"));
  // The client of build A never noticed.
  auto echoed = host_call(*client, "1", "echo", {{"still", "here"}}, kHostWait);
  ASSERT_TRUE(echoed.ok()) << echoed.message();
  EXPECT_EQ((*echoed)["result"]["still"], "here");
  EXPECT_NE(s.keeper.log().find("[agent-host] first words"), std::string::npos);
}

TEST(HostSwap, ANewHostThatFailsToTakeOverRestartsTheOldBuild) {
  Swapping s;
  ASSERT_NO_FATAL_FAILURE(s.start({}));
  std::string b_dir =
      standin_build(s.keeper.root() + "/build-b", "bbbb", {{"STANDIN_ACTIVATE_EXIT_CODE", "3"}});
  auto window = Window::attach(s.keeper.sock());
  ASSERT_TRUE(window.ok()) << window.message();

  EXPECT_EQ(s.switch_to(b_dir), "ok");
  auto [phases, end] = s.watch(*window, "bbbb");
  EXPECT_EQ(phases,
            (std::vector<std::string>{"starting", "standby", "draining", "activating", "failed"}));
  EXPECT_EQ(end["message"], "the new build failed while taking over: it exited");
  EXPECT_EQ(end["rolledBack"], true);

  // Build A runs again, in a new process, behind the same door.
  auto ready = s.wait_ready_on("aaaa");
  ASSERT_TRUE(ready.ok()) << ready.message();
  EXPECT_EQ((*ready)["source"]["commit"], "aaaa");
  EXPECT_NE((*ready)["hostPid"].get<pid_t>(), s.a_pid);
  EXPECT_EQ(s.commit_behind_door(), "aaaa");
  auto json = s.keeper.wait_keeper_json_state("ready", kHostWait);
  ASSERT_TRUE(json.ok()) << json.message();
}

TEST(HostSwap, AnOldHostThatIgnoresTheDrainAndSigtermIsEndedAndTheSwapGoesOn) {
  Swapping s;
  ASSERT_NO_FATAL_FAILURE(
      s.start({}, {{"QV_KEEPER_DRAIN_MS", "100"}},
              script_build(s.keeper.root() + "/build-a", "aaaa", kStubbornHost)));
  std::string b_dir = standin_build(s.keeper.root() + "/build-b", "bbbb");
  auto window = Window::attach(s.keeper.sock());
  ASSERT_TRUE(window.ok()) << window.message();

  EXPECT_EQ(s.switch_to(b_dir), "ok");
  auto [phases, end] = s.watch(*window, "bbbb");
  EXPECT_EQ(end["phase"], "done") << end.dump() << "\n" << s.keeper.log();
  EXPECT_FALSE(end.contains("cut"));  // no drain report came
  EXPECT_TRUE(wait_gone(s.a_pid, kHostWait));
  EXPECT_EQ(s.commit_behind_door(), "bbbb");
  std::string log = s.keeper.log();
  EXPECT_NE(log.find("swap: the old host did not finish draining in time; stopping it"),
            std::string::npos);
  EXPECT_NE(log.find("swap: the old host is still running; killing it"), std::string::npos);
}

TEST(HostSwap, OneBuildSwitchAtATime) {
  Swapping s;
  ASSERT_NO_FATAL_FAILURE(s.start({}, {{"QV_KEEPER_SWAP_COPY_HOLD_MS", "1500"}}));
  std::string b_dir = standin_build(s.keeper.root() + "/build-b", "bbbb");
  auto window = Window::attach(s.keeper.sock());
  ASSERT_TRUE(window.ok()) << window.message();

  EXPECT_EQ(s.switch_to(b_dir), "ok");
  ASSERT_TRUE(s.keeper.wait_log("ms after copying (QV_KEEPER_SWAP_COPY_HOLD_MS)", kHostWait).ok());
  EXPECT_EQ(s.switch_to(b_dir), "a build switch is already in progress");
  auto restart = s.keeper.request({{"op", "restart"}});
  ASSERT_FALSE(restart.ok());
  EXPECT_EQ(restart.message(), "a build switch is in progress");
  auto [phases, end] = s.watch(*window, "bbbb");
  EXPECT_EQ(end["phase"], "done") << end.dump();
  EXPECT_NE(s.keeper.log().find("swap: holding 1500ms after copying"), std::string::npos);
}

TEST(HostSwap, ASwitchWithoutAReadyHostRestartsTheHostFromTheTarget) {
  Swapping s;
  // A host that fails at once, every time: the supervisor's starts add up to a failed host sooner
  // when each is a bare Node.js start rather than the whole stand-in's.
  std::string a_dir = script_build(s.keeper.root() + "/build-a", "aaaa", "process.exit(1);\n");
  KeeperOptions options;
  options.program = test::test_keeper_program();
  options.env = {{"NV_TEST_KEEPER_TIMING", kShortWaits}};
  options.host_source = a_dir;
  ASSERT_TRUE(s.keeper.start(options).ok());
  ASSERT_TRUE(s.keeper.wait_keeper_json_state("failed", 60s).ok()) << s.keeper.log();

  std::string b_dir = standin_build(s.keeper.root() + "/build-b", "bbbb");
  EXPECT_EQ(s.switch_to(b_dir), "ok");
  auto ready = s.wait_ready_on("bbbb");
  ASSERT_TRUE(ready.ok()) << ready.message();
  EXPECT_EQ((*ready)["source"]["commit"], "bbbb");
  // Nothing was swapped, and no keeper message asked for a view.
  EXPECT_FALSE((*ready).contains("swap"));
}

TEST(HostSwap, ASwitchWhileTheHostIsStillStartingRestartsItFromTheTarget) {
  Swapping s;
  std::string a_dir =
      standin_build(s.keeper.root() + "/build-a", "aaaa", {{"STANDIN_NO_READY", "1"}});
  KeeperOptions options;
  options.program = test::test_keeper_program();
  options.env = {{"NV_TEST_KEEPER_TIMING", kShortWaits}};
  options.host_source = a_dir;
  ASSERT_TRUE(s.keeper.start(options).ok());
  ASSERT_TRUE(s.keeper.wait_log("starting host aaaa", kHostWait).ok()) << s.keeper.log();
  pid_t a_pid = s.wait_host_pid();
  ASSERT_GT(a_pid, 0);

  std::string b_dir = standin_build(s.keeper.root() + "/build-b", "bbbb");
  EXPECT_EQ(s.switch_to(b_dir), "ok");
  EXPECT_TRUE(wait_gone(a_pid, kHostWait));
  auto ready = s.wait_ready_on("bbbb");
  ASSERT_TRUE(ready.ok()) << ready.message();
  EXPECT_EQ((*ready)["source"]["commit"], "bbbb");
  EXPECT_FALSE((*ready).contains("swap"));
}

TEST(HostSwap, AStartingHostThatIgnoresSigtermIsKilledForTheSwitch) {
  Swapping s;
  std::string a_dir = script_build(s.keeper.root() + "/build-a", "aaaa",
                                   "process.on('SIGTERM', () => {});\n"
                                   "process.stdin.on('data', () => {});\n"
                                   "setInterval(() => {}, 1000);\n"
                                   "console.log('deaf from now on');\n");
  KeeperOptions options;
  options.program = test::test_keeper_program();
  options.env = {{"NV_TEST_KEEPER_TIMING", kShortWaits}};
  options.host_source = a_dir;
  ASSERT_TRUE(s.keeper.start(options).ok());
  pid_t a_pid = s.wait_host_pid();
  ASSERT_GT(a_pid, 0) << s.keeper.log();
  // A SIGTERM before the handler is in place would end it all the same.
  ASSERT_TRUE(s.keeper.wait_log("[agent-host] deaf from now on", kHostWait).ok()) << s.keeper.log();

  std::string b_dir = standin_build(s.keeper.root() + "/build-b", "bbbb");
  EXPECT_EQ(s.switch_to(b_dir), "ok");
  EXPECT_TRUE(wait_gone(a_pid, kHostWait));
  auto ready = s.wait_ready_on("bbbb");
  ASSERT_TRUE(ready.ok()) << ready.message();
}

}  // namespace
}  // namespace nv::swap_test
