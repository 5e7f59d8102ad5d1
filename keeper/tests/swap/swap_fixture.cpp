/*
 * Builds host folders, starts a keeper on build A and follows a swap to another build from
 * outside. Swapping::start must succeed first, since it fills the port, token and pid that later
 * checks use. After that switch_to asks for the swap, watch follows it through an attached
 * window's events, and the status polls and the front door show which host is serving.
 */
#include "swap_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/test_paths.h"
#include "support/ws_client.h"

namespace nv::swap_test {

using namespace std::chrono_literals;

// Adjacent literals join into a single string, so each piece but the last must end with its comma.
// start hands it over in NV_TEST_KEEPER_TIMING.
const char* const kShortWaits =
    "swap_start_check_ms=20000,swap_ready_wait_ms=20000,swap_drain_extra_ms=300,"
    "swap_after_stop_ms=500,swap_stop_grace_ms=300,host_stop_grace_ms=300,"
    "host_backoff_base_ms=20";

// A SIGTERM listener replaces Node's default of ending the process. The data listener keeps input
// flowing, without which the end event would not fire, and the listening server keeps the process
// alive after input ends. Port 0 lets the system choose, and the ready line reports the choice.
const char* const kStubbornHost = R"(
import net from 'node:net';
process.on('SIGTERM', () => console.error('stubborn: SIGTERM ignored'));
process.stdin.on('data', () => {});
process.stdin.on('end', () => console.error('stubborn: input ended'));
const server = net.createServer((c) => c.end('stubborn'));
server.listen(0, '127.0.0.1', () => {
  console.log(JSON.stringify({ready: true, port: server.address().port,
                              token: process.env.QV_HOST_TOKEN}));
});
)";

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string standin_build(const std::string& dir, const std::string& commit,
                          const std::map<std::string, std::string>& knobs) {
  ::mkdir(dir.c_str(), 0700);
  write_file(dir + "/bundle-info.json",
             Json{{"commit", commit}, {"builtAt", "1700000000"}, {"protocolVersion", 1}}.dump());
  // Starts as an object so that no knobs gives {} in the script, not null.
  Json env = Json::object();
  for (const auto& [k, v] : knobs) env[k] = v;
  write_file(dir + "/main.mjs", "Object.assign(process.env, " + env.dump() + ");\nawait import(" +
                                    Json("file://" + standin_host_main()).dump() + ");\n");
  return dir;
}

std::string script_build(const std::string& dir, const std::string& commit,
                         const std::string& script) {
  ::mkdir(dir.c_str(), 0700);
  write_file(dir + "/bundle-info.json", Json{{"commit", commit}, {"builtAt", "1"}}.dump());
  write_file(dir + "/main.mjs", script);
  return dir;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void Swapping::start(const std::map<std::string, std::string>& a_knobs,
                     std::vector<std::pair<std::string, std::string>> env, std::string host_folder,
                     std::string program) {
  // a_knobs has no effect when a host folder is given.
  a_dir = host_folder.empty() ? standin_build(keeper.root() + "/build-a", "aaaa", a_knobs)
                              : host_folder;
  // A program named by the caller runs without the shortened waits, which is how the slow tests
  // get the real ones.
  if (program.empty()) {
    program = test::test_keeper_program();
    env.emplace_back("NV_TEST_KEEPER_TIMING", kShortWaits);
  }
  env.emplace_back("STANDIN_CONTROL", "1");
  test::KeeperOptions options;
  options.program = program;
  options.env = env;
  options.host_source = a_dir;
  // A failed ASSERT only leaves this function, so callers wrap start in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  ASSERT_TRUE(keeper.start(options).ok());
  auto ready = keeper.wait_ready_view(60s);
  ASSERT_TRUE(ready.ok()) << ready.message();
  view = *ready;
  door = static_cast<uint16_t>(view["status"]["port"].get<int>());
  token = view["status"]["token"].get<std::string>();
  a_pid = view["hostPid"].get<pid_t>();
}

std::string Swapping::switch_to(const std::string& host_dir) {
  // The commit sent is always "x"; watch and wait_ready_on are given the commit written in the
  // folder's bundle-info.json instead.
  auto answer =
      keeper.request({{"op", "switch"}, {"source", {{"commit", "x"}, {"hostDir", host_dir}}}});
  if (!answer) return answer.message();
  return *answer == Json{{"ok", true}} ? "ok" : answer->dump();
}

std::pair<std::vector<std::string>, Json> Swapping::watch(test::Window& window,
                                                          const std::string& commit,
                                                          std::chrono::milliseconds timeout) {
  std::vector<std::string> phases;
  Json end;
  auto last = window.event_where(
      [&](const Json& ev) {
        if (!ev.contains("view") || !ev["view"].contains("swap")) return false;
        const Json& swap = ev["view"]["swap"];
        // Views of a swap to another commit are passed over, so an earlier swap's end does not
        // finish this wait.
        if (swap["target"]["commit"] != commit) return false;
        std::string phase = swap["phase"].get<std::string>();
        // Several events can carry the same phase, and only a change is recorded: p, p, done
        // becomes p, done.
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
        return phase == "done" || phase == "failed";
      },
      timeout);
  // EXPECT, because ASSERT cannot be used in a function that returns a value. After a timeout the
  // caller gets the phases seen so far and a null end.
  EXPECT_TRUE(last.ok()) << last.message() << "\n" << keeper.log();
  if (last.ok()) end = (*last)["view"]["swap"];
  return {phases, end};
}

std::string Swapping::commit_behind_door() {
  auto ws = WsClient::connect(door, kHostWait);
  // Failures come back as text, so a test comparing the result with a commit prints the cause.
  if (!ws) return "connect: " + ws.message();
  auto hello = host_hello(*ws, token, kHostWait);
  if (!hello) return "hello: " + hello.message();
  return (*hello)["build"]["commit"].get<std::string>();
}

Json Swapping::status_view() {
  auto answer = keeper.request({{"op", "status"}});
  // A failed request gives null, which the polling loops below treat as not ready yet.
  return answer.ok() ? (*answer)["view"] : Json();
}

pid_t Swapping::wait_host_pid(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // This local hides the member view, which keeps the first ready view.
    Json view = status_view();
    if (view.contains("hostPid")) return view["hostPid"].get<pid_t>();
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

Result<Json> Swapping::wait_ready_on(const std::string& commit, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Json view = status_view();
    // Indexing a missing hostPid adds a null to this copy, so is_number is simply false while no
    // host is supervised. The commit check keeps the old host's ready view from counting.
    if (view.is_object() && view["status"]["state"] == "ready" && view["hostPid"].is_number() &&
        view["source"]["commit"] == commit) {
      return view;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("no ready host of " + commit + "; last view " + view.dump() + "\n" +
                   keeper.log());
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace nv::swap_test
