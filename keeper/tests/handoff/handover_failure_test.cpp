// Hand-overs that fail: a new keeper that gives up, crashes, speaks another protocol or never
// answers. Each time the old keeper must kill it, undo its freeze and go on serving everything as
// before: keeper.sock, the front door stream, the windows' events, its descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "handover_fixture.h"
#include "support/test_paths.h"

namespace nv::test {
namespace {

struct Case {
  std::string mode;
  std::string reason;
};

const std::string kClosed = "; its reason, if it gave one, is in the keeper log";

std::optional<pid_t> new_keeper_pid_in_log(const std::string& log) {
  static const std::regex kLine("handing over to keeper pid ([0-9]+) from ");
  std::smatch m;
  if (!std::regex_search(log, m, kLine)) return std::nullopt;
  return static_cast<pid_t>(std::stol(m[1]));
}

std::optional<std::string> failed_keeper_message(const nlohmann::json& event) {
  static const nlohmann::json::json_pointer kSwap("/view/swap");
  if (!event.contains(kSwap)) return std::nullopt;
  const auto& swap = event.at(kSwap);
  if (!swap.is_object() || swap.value("phase", "") != "failed") return std::nullopt;
  return swap.value("keeperMessage", "");
}

// One failure of the kind `c.mode` names, and everything the old keeper serves checked after it.
void check_the_old_keeper_serves_on(const Case& c) {
  KeeperRun k;
  std::filesystem::create_directories(k.data() + "/children.sock/blocked");
  KeeperOptions options;
  options.program = test_keeper_program();
  options.env = {{"STANDIN_RAW_ECHO", "1"},
                 {"FAKE_NEW_KEEPER", c.mode},
                 {"NV_TEST_KEEPER_TIMING", "handover_hello_ms=2000,handover_ready_ms=2000"}};
  ASSERT_TRUE(k.start(options).ok());
  auto view = k.wait_ready_view();
  ASSERT_TRUE(view.ok()) << view.message() << k.log();
  auto window = Window::attach(k.sock());
  ASSERT_TRUE(window.ok()) << window.message();
  auto stream = EchoStream::open((*view)["status"]["port"].get<uint16_t>());
  ASSERT_TRUE(stream.ok()) << stream.message();
  ASSERT_TRUE((*stream)->wait_progress(2048, 10s));
  size_t fds_before = descriptor_count(k.pid());

  auto answer = request_upgrade(k, NV_FAKE_NEW_KEEPER);
  ASSERT_TRUE(answer.ok()) << answer.message();
  ASSERT_EQ((*answer)["ok"], true) << answer->dump();
  auto failed = window->event_where(
      [](const nlohmann::json& e) { return failed_keeper_message(e).has_value(); }, 20s);
  ASSERT_TRUE(failed.ok()) << failed.message() << k.log();
  EXPECT_EQ(*failed_keeper_message(*failed), c.reason);
  EXPECT_EQ((*failed)["view"]["swap"]["message"],
            "could not hand over to the new build's keeper: " + c.reason);

  EXPECT_TRUE(k.running());
  EXPECT_EQ(k.count_in_log("[keeper] handoff: rolled back: " + c.reason), 1u) << k.log();
  EXPECT_EQ(k.count_in_log("[keeper] the keeper stays on its build: " + c.reason), 1u);
  auto fake = new_keeper_pid_in_log(k.log());
  ASSERT_TRUE(fake.has_value()) << k.log();
  EXPECT_TRUE(wait_process_gone(*fake, 5s)) << "the new keeper was left running";

  // Requests other than status are served again, and their changes reach the window.
  auto bg = k.request({{"op", "set_background"}, {"on", true}});
  ASSERT_TRUE(bg.ok());
  EXPECT_EQ((*bg)["ok"], true) << bg->dump();
  auto event = window->event_where(
      [](const nlohmann::json& e) { return e.value("/view/background"_json_pointer, false); });
  EXPECT_TRUE(event.ok()) << event.message();
  EXPECT_TRUE((*stream)->wait_progress(2048, 10s)) << "the front door stream stalled";

  // Every duplicate the hand-over made is gone again. The count taken before may include a
  // descriptor the keeper was still closing then (a finished request's connection), so fewer
  // is fine; more is a leak.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (descriptor_count(k.pid()) > fds_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(descriptor_count(k.pid()), fds_before);

  // The build-switch slot is free again.
  auto again = request_upgrade(k, "/nonexistent/keeper");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["ok"], true) << again->dump();
  auto refused = window->event_where([](const nlohmann::json& e) {
    auto message = failed_keeper_message(e);
    return message && *message == "the new build's executable is not at /nonexistent/keeper";
  });
  EXPECT_TRUE(refused.ok()) << refused.message();

  auto finished = (*stream)->finish(10s);
  EXPECT_TRUE(finished.ok()) << finished.message();
}

// Each kind of failure is its own case, so that they run side by side.
TEST(HandoverFailure, ANewKeeperThatGivesUpIsRolledBack) {
  check_the_old_keeper_serves_on(
      {"exit7",
       "the new keeper exited before it started (exit code 7: it gave the handoff up)" + kClosed});
}
TEST(HandoverFailure, ANewKeeperThatCrashesIsRolledBack) {
  check_the_old_keeper_serves_on(
      {"segv",
       "the new keeper exited before it finished taking over (killed by signal 11 (SIGSEGV))" +
           kClosed});
}
TEST(HandoverFailure, ANewKeeperOfAnotherHandoffFormatIsRolledBack) {
  check_the_old_keeper_serves_on(
      {"protocol0", "the new keeper reads handoff format 0, this one writes 1"});
}
TEST(HandoverFailure, ANewKeeperThatSaysSomethingElseIsRolledBack) {
  check_the_old_keeper_serves_on({"other-op", "the new keeper said \"howdy\" instead of hello"});
}
TEST(HandoverFailure, ANewKeeperThatCannotTakeOverIsRolledBack) {
  check_the_old_keeper_serves_on({"fail", "the new keeper could not take over: no reason given"});
}
TEST(HandoverFailure, ANewKeeperThatNeverAnswersIsRolledBack) {
  check_the_old_keeper_serves_on(
      {"silent", "the new keeper did not start: Resource temporarily unavailable (os error 11)"});
}
// Gone between ready and the commit: nobody would serve if this keeper left.
TEST(HandoverFailure, ANewKeeperGoneBeforeTheCommitIsRolledBack) {
  check_the_old_keeper_serves_on(
      {"ready-gone", "the new keeper exited before it took the commit (exit code 0)"});
}

}  // namespace
}  // namespace nv::test
