// Runs the window program as a test child (norvanta-under-test, or the real norvanta) in a private
// temporary folder: a home with a version-manager folder holding the real Node.js 22, a resource
// folder whose installed host is the stand-in agent host, standard error in a file. Drives the
// test page through the driver lines and finds the program's host child. The destructor ends the
// program and anything it left behind, and removes the folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "support/standin_process.h"

namespace nv::test {

using namespace std::chrono_literals;

// A private folder under /tmp with a short name, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// home/.nvm/versions/node/v<version>/bin/node linked to the real Node.js 22 under folder.
std::string make_home_with_node22(const std::string& folder);
// <folder>/res/resources/host linked to the stand-in host; gives <folder>/res.
std::string make_resources_with_standin(const std::string& folder);

std::string under_test_program();  // norvanta-under-test in the build folder
std::string norvanta_program();    // norvanta in the build folder
std::string node22_path();
std::string standin_main();

struct ProgramOptions {
  std::string program;            // empty: norvanta-under-test
  std::vector<std::string> args;  // after the program name
  std::string home;               // HOME
  // Added to the environment, from which QV_, STANDIN_, HOME and SHELL are removed.
  std::vector<std::pair<std::string, std::string>> env;
  std::string stderr_file;  // standard error goes here
  // Processes whose command line contains this text are killed when the program is gone (hosts
  // it may have left behind); usually the temporary folder.
  std::string leftover_marker;
};

class ProgramProcess {
 public:
  static Result<ProgramProcess> start(ProgramOptions options);
  ProgramProcess(ProgramProcess&& other) noexcept;
  ProgramProcess& operator=(ProgramProcess&&) = delete;
  ProgramProcess(const ProgramProcess&) = delete;
  ~ProgramProcess();

  pid_t pid() const { return pid_; }

  // One driver line (an "id" is added) and its answer's value; an error for a failed answer.
  Result<nlohmann::json> request(nlohmann::json line, std::chrono::milliseconds timeout = 30s);
  // Runs body as an async function in the page.
  Result<nlohmann::json> js(const std::string& body, std::chrono::milliseconds timeout = 30s);
  // Waits until the test page's helpers are loaded and listens to the named events.
  Result<void> wait_for_page(const std::vector<std::string>& listen_to = {});
  // A command through the page's bridge: {"ok":true,"value":V} or {"ok":false,"error":E}.
  Result<nlohmann::json> call(const std::string& cmd, const nlohmann::json& args = nullptr);
  // Starts a command in the page without waiting for its answer (which a quit may never send).
  Result<void> call_no_wait(const std::string& cmd);
  // Polls a command in the page until its value is not null; gives that value.
  Result<nlohmann::json> poll_until_set(const std::string& cmd,
                                        std::chrono::milliseconds timeout = 40s);
  // The received events of that name once at least n of them satisfy the JavaScript predicate
  // on `p` (the payload); gives every matching payload.
  Result<nlohmann::json> wait_events(const std::string& event, const std::string& predicate,
                                     size_t n, std::chrono::milliseconds timeout = 40s);
  // Every payload of that name received so far.
  Result<nlohmann::json> events(const std::string& event);

  // The exit status within the timeout.
  std::optional<WaitStatus> wait_exit(std::chrono::milliseconds timeout);

 private:
  ProgramProcess() = default;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  LineReader out_;
  uint64_t next_id_ = 1;
  bool exited_ = false;
  std::string leftover_marker_;
};

// The program's children whose command line names main.mjs (its agent hosts).
std::vector<pid_t> host_children(pid_t parent);
// The program's web content processes (its WebKitWebProcess children).
std::vector<pid_t> web_process_children(pid_t parent);
// Waits for exactly one such child and gives it.
Result<pid_t> wait_host_child(pid_t parent, std::chrono::milliseconds timeout = 40s);
// Whether a process with that id still exists (a zombie counts as gone).
bool process_alive(pid_t pid);
// Waits until the process is gone.
bool wait_gone(pid_t pid, std::chrono::milliseconds timeout = 20s);
// The file's contents, or "" when it cannot be read.
std::string file_text(const std::string& path);
// A process's command line words and its environment entries.
std::vector<std::string> proc_words(pid_t pid, const char* file);
// Prints the end of the program's standard error file, for a test that failed.
void print_stderr_tail(const std::string& path);
// Runs page code again when the page's loading cut the call short (the start-up screen gives way
// to the application), until the deadline.
Result<nlohmann::json> js_settled(ProgramProcess& p, const std::string& body);
// Reloads the page and waits, with short calls, until the new page has loaded. A call made while
// the old page is still there but going is lost with it and would hold its wait for its whole
// limit; one made after this returns reaches the new page.
Result<nlohmann::json> reload_page(ProgramProcess& p, std::chrono::milliseconds timeout = 60s);
// Waits in the page until the expression is truthy and gives its value; a call that the page's
// loading cuts short is made again.
Result<nlohmann::json> wait_in_page(ProgramProcess& p, const std::string& expression,
                                    std::chrono::milliseconds timeout = 20s);

// A small host client in the page: greets the host at the window's host address on a connection of
// its own; window.hostCall(method, params) answers with the call's result, and each frame the host
// sends goes to window.onHostFrame when one is set. The start of a page script: it returns nothing.
inline constexpr const char* kPageHostClient = R"(
  const info = await window.__nvBridge.invoke("host_info");
  const ws = new WebSocket("ws://127.0.0.1:" + info.port);
  const waiting = new Map();
  let next = 1;
  await new Promise((resolve, reject) => {
    ws.onerror = () => reject(new Error("the host connection failed"));
    ws.onmessage = (m) => {
      const f = JSON.parse(m.data);
      if (f.kind === "hello_ok") resolve();
      window.onHostFrame?.(f);
      if (f.kind === "res" && waiting.has(f.id)) {
        waiting.get(f.id)(f);
        waiting.delete(f.id);
      }
    };
    ws.onopen = () => ws.send(JSON.stringify({ kind: "hello", token: info.token, protocolVersion: 1 }));
  });
  window.hostCall = (method, params) => new Promise((resolve, reject) => {
    const id = String(next++);
    waiting.set(id, (f) => (f.ok ? resolve(f.result) : reject(new Error(JSON.stringify(f.error)))));
    ws.send(JSON.stringify({ kind: "rpc", id, method, params }));
  });
)";

// Binds the JSON value of a Result or fails the test with its message.
#define ASSERT_OK_VALUE(var, expr)                \
  auto var##_r = (expr);                          \
  ASSERT_TRUE(var##_r.ok()) << var##_r.message(); \
  nlohmann::json var = var##_r.value()

}  // namespace nv::test
