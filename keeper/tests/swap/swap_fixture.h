// Host swap tests' fixture: host folders of their own commit (the stand-in with knobs that reach
// only that build, or a script of the test's own), and a real keeper program run on build A with
// an attached window's view of the swap's phases.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "keeper_harness.h"

namespace nv::swap_test {

using test::wait_gone;
using Json = nlohmann::json;

// What a host (Node under a sanitizer build's keeper) takes to connect, answer or end on a
// machine loaded many times over: tens of seconds at times, so only a host that never does
// reaches it. Each wait returns as soon as its condition holds.
inline constexpr std::chrono::milliseconds kHostWait = std::chrono::seconds(90);

// The test keeper program's waits for a swap, shortened.
extern const char* const kShortWaits;

// A host that listens and says it is ready, then ignores drain lines, the end of its input and
// SIGTERM: only SIGKILL ends it.
extern const char* const kStubbornHost;

void write_file(const std::string& path, const std::string& text);

// A host folder of its own commit that runs the stand-in with the given knobs set, so that the
// knobs reach only this build's hosts.
std::string standin_build(const std::string& dir, const std::string& commit,
                          const std::map<std::string, std::string>& knobs = {});

// A host folder whose main.mjs is the given script.
std::string script_build(const std::string& dir, const std::string& commit,
                         const std::string& script);

bool exists(const std::string& path);

struct Swapping {
  test::KeeperRun keeper{"swap"};
  std::string a_dir;
  Json view;  // the first ready view
  uint16_t door = 0;
  std::string token;
  pid_t a_pid = -1;

  // Build A is the stand-in with a_knobs, or the host folder given; program empty: the test
  // keeper program with kShortWaits. Fails the test when the host never becomes ready.
  void start(const std::map<std::string, std::string>& a_knobs,
             std::vector<std::pair<std::string, std::string>> env = {},
             std::string host_folder = {}, std::string program = {});

  // "ok" for {"ok":true}, else the refusal's text (the keeper client's error).
  std::string switch_to(const std::string& host_dir);

  // The phases a window sees of the swap to `commit` until it ends, each once, and the end view.
  std::pair<std::vector<std::string>, Json> watch(
      test::Window& window, const std::string& commit,
      std::chrono::milliseconds timeout = std::chrono::seconds(40));

  // The commit in the hello_ok of a client through the front door, or what went wrong.
  std::string commit_behind_door();

  Json status_view();

  // The pid of the supervised host once the status view names one, or -1 after the timeout.
  pid_t wait_host_pid(std::chrono::milliseconds timeout = kHostWait);

  // The status view once the host of `commit` is ready with a process (the view stays ready from
  // before during a swap, with no process while none is supervised).
  Result<Json> wait_ready_on(const std::string& commit,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));
};

}  // namespace nv::swap_test
