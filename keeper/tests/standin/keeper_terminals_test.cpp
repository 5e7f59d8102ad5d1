// The stand-in host under a real keeper runs its terminals in the keeper's children service: a
// terminal made through one host, and the output it printed, are still there for the host the
// keeper starts after the first one ended, and the terminal still takes input.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "keeper_harness.h"
#include "support/ws_client.h"

namespace nv::test {
namespace {

using json = nlohmann::json;

// How long a call, a host's start and a shell's output may take. Node.js and a login shell start
// slowly on a busy machine; only a host or a shell that is stuck reaches these.
constexpr auto kCallLimit = 30s;
constexpr auto kWaitLimit = 90s;

struct HostLink {
  WsClient ws;
  int next = 1;

  Result<json> call(const std::string& method, const json& params) {
    auto res = host_call(ws, std::to_string(next++), method, params, kCallLimit);
    if (!res) return res.error();
    if (!(*res)["ok"].get<bool>()) return Error(method + " failed: " + res->dump());
    return (*res)["result"];
  }
};

Result<HostLink> link(uint16_t door, const std::string& token) {
  auto ws = WsClient::connect(door, kCallLimit);
  if (!ws) return ws.error();
  auto hello = host_hello(*ws, token, kCallLimit);
  if (!hello) return hello.error();
  return HostLink{std::move(*ws)};
}

// The project's last run of the command once it has ended with text in its output.
Result<json> wait_run(HostLink& host, const std::string& project, const std::string& command,
                      const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  json last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto log = host.call("commands.log", {{"projectId", project}, {"command", command}});
    if (!log) return log.error();
    last = *log;
    const json& run = (*log)["run"];
    if (run.is_object() && run["running"] == false &&
        run["history"].get<std::string>().find(text) != std::string::npos) {
      return run;
    }
    std::this_thread::sleep_for(20ms);
  }
  return Error("the run of " + command + " did not end with " + text + "; last " + last.dump());
}

// The project's terminal list once a terminal's history holds text.
Result<json> wait_history(HostLink& host, const std::string& project, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  json last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = host.call("terminal.list", {{"projectId", project}});
    if (!list) return list.error();
    last = *list;
    for (const json& t : (*list)["terminals"]) {
      if (t["history"].get<std::string>().find(text) != std::string::npos) return t;
    }
    std::this_thread::sleep_for(20ms);
  }
  return Error("no terminal printed " + text + "; last list " + last.dump());
}

TEST(KeeperTerminals, ATerminalOutlivesItsHostWithItsOutput) {
  KeeperRun k;
  ASSERT_TRUE(k.start().ok());
  auto view = k.wait_ready_view(kWaitLimit);
  ASSERT_TRUE(view.ok()) << view.message();
  uint16_t door = (*view)["status"]["port"].get<uint16_t>();
  std::string token = (*view)["status"]["token"].get<std::string>();
  pid_t first_host = (*view)["hostPid"].get<pid_t>();

  auto host = link(door, token);
  ASSERT_TRUE(host.ok()) << host.message();
  auto project = host->call("projects.add", {{"path", k.root()}});
  ASSERT_TRUE(project.ok()) << project.message();
  std::string project_id = (*project)["id"].get<std::string>();
  auto made = host->call("terminal.create", {{"projectId", project_id}});
  ASSERT_TRUE(made.ok()) << made.message();
  std::string terminal = (*made)["terminalId"].get<std::string>();
  // The shell computes the marker, so the typed line alone never matches it.
  ASSERT_TRUE(
      host->call("terminal.input", {{"terminalId", terminal}, {"data", "echo hello-$((6*7))-k\n"}})
          .ok());
  auto typed = wait_history(*host, project_id, "hello-42-k");
  ASSERT_TRUE(typed.ok()) << typed.message();
  const std::string command = "echo ran-$((2+3)); exit 3";
  ASSERT_TRUE(host->call("commands.run", {{"projectId", project_id}, {"command", command}}).ok());
  auto ran = wait_run(*host, project_id, command, "ran-5");
  ASSERT_TRUE(ran.ok()) << ran.message();
  EXPECT_EQ((*ran)["exitCode"], 3);

  // The host ends as it does on a restart; the keeper starts the next one.
  ASSERT_EQ(::kill(first_host, SIGTERM), 0);
  json next_view;
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = k.request({{"op", "status"}});
    if (status.ok() && (*status)["view"]["status"]["state"] == "ready" &&
        (*status)["view"].contains("hostPid") && (*status)["view"]["hostPid"] != first_host) {
      next_view = (*status)["view"];
      break;
    }
    if (status.ok() && (*status)["view"]["status"]["state"] != "ready")
      (void)k.request({{"op", "restart"}});
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(next_view.is_null()) << "no second host; log:\n" << k.log();

  auto again = link(door, next_view["status"]["token"].get<std::string>());
  ASSERT_TRUE(again.ok()) << again.message();
  auto found = wait_history(*again, project_id, "hello-42-k");
  ASSERT_TRUE(found.ok()) << found.message() << "\n" << k.log();
  EXPECT_EQ((*found)["terminalId"], terminal);
  EXPECT_EQ((*found)["alive"], true);
  // A run that had ended is known to the next host too, with its output and exit code.
  auto ran_again = wait_run(*again, project_id, command, "ran-5");
  ASSERT_TRUE(ran_again.ok()) << ran_again.message();
  EXPECT_EQ((*ran_again)["exitCode"], 3);
  EXPECT_EQ((*ran_again)["runId"], (*ran)["runId"]);
  ASSERT_TRUE(
      again->call("terminal.input", {{"terminalId", terminal}, {"data", "echo again-$((1+1))-k\n"}})
          .ok());
  auto typed_again = wait_history(*again, project_id, "again-2-k");
  EXPECT_TRUE(typed_again.ok()) << typed_again.message();
  // The page's size reaches the keeper's pty, where the shell reads it.
  ASSERT_TRUE(
      again->call("terminal.resize", {{"terminalId", terminal}, {"cols", 91}, {"rows", 33}}).ok());
  ASSERT_TRUE(
      again->call("terminal.input", {{"terminalId", terminal}, {"data", "stty size\n"}}).ok());
  auto size = wait_history(*again, project_id, "33 91");
  EXPECT_TRUE(size.ok()) << size.message();

  // Closing it ends the shell in the keeper.
  ASSERT_TRUE(again->call("terminal.close", {{"terminalId", terminal}}).ok());
  auto list = again->call("terminal.list", {{"projectId", project_id}});
  ASSERT_TRUE(list.ok()) << list.message();
  EXPECT_TRUE((*list)["terminals"].empty()) << list->dump();
  auto stopped = k.request({{"op", "stop"}});
  EXPECT_TRUE(stopped.ok()) << stopped.message();
}

}  // namespace
}  // namespace nv::test
