// The command runner in the real window against the stand-in host: an opaque window that Escape
// closes at once, and a saved command's log that shows a line once when it arrived while the
// stored log was being read (the host holds that read through its test controls).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "program/program_process.h"
#include "program/window_test.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kControlToken = "runner-gui-control";

// window.hostCall(method, params, control): one call on a socket of its own, to the host with the
// window's token or to the host's test controls.
constexpr const char* kHostCall = R"(
  const info = await window.__nvBridge.invoke("host_info");
  window.hostCall = (method, params, control) => new Promise((resolve, reject) => {
    const ws = new WebSocket("ws://127.0.0.1:" + info.port + (control ? "/__control" : ""));
    ws.onerror = () => reject(new Error("the host connection failed"));
    ws.onopen = () => ws.send(JSON.stringify({ kind: "hello", token: control ? "runner-gui-control" : info.token, protocolVersion: 1 }));
    ws.onmessage = (m) => {
      const f = JSON.parse(m.data);
      if (f.kind === "hello_ok") ws.send(JSON.stringify({ kind: "rpc", id: "x", method, params }));
      else if (f.kind === "res" && f.id === "x") {
        ws.close();
        f.ok ? resolve(f.result) : reject(new Error(JSON.stringify(f.error)));
      }
    };
  });
  return true;
)";

class CommandRunnerWindow : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    work_ = dir_.path() + "/work";
    fs::create_directory(work_);
  }

  ProgramOptions options() const {
    return front_end_options({{"STANDIN_CONTROL_TOKEN", kControlToken}});
  }

  std::string work_;
};

std::string escape_js(const std::string& target) {
  return "{ const el = " + target +
         "; el.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, "
         "cancelable: true})); }";
}

bool wait_file(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(CommandRunnerWindow, OpaqueClosedByEscapeAndEachLogLineOnce) {
  auto started = ProgramProcess::start(options());
  ASSERT_TRUE(started) << started.message();
  ProgramProcess& p = started.value();
  ASSERT_OK_VALUE(title, wait_in_page(p, "document.querySelector('.nv-title')?.textContent", 90s));

  // A project with one saved command and a session, made on the host; the page starts over to read
  // them.
  const std::string said = work_ + "/said";
  const std::string go = work_ + "/go";
  const std::string command = "echo first-line; sleep 0.2; touch '" + said + "'; while [ ! -e '" +
                              go + "' ]; do sleep 0.05; done; echo tail-line; sleep 30";
  ASSERT_OK_VALUE(helper, js_settled(p, kHostCall));
  ASSERT_OK_VALUE(made, p.js(R"(
    const project = await window.hostCall("projects.add", { path: )" +
                             json(work_).dump() + R"( });
    const s = await window.hostCall("agents.createSession", { projectId: project.id, cwd: )" +
                             json(work_).dump() + R"(, tool: "standin" });
    await window.hostCall("sessions.rename", { sessionId: s.id, name: "runner road" });
    await window.hostCall("projects.setCommands", { projectId: project.id, commands: [{ command: )" +
                             json(command).dump() + R"(, label: "Twice?" }] });
    return true;)"));
  ASSERT_OK_VALUE(reloaded, reload_page(p));
  ASSERT_OK_VALUE(row, wait_in_page(p, R"((() => {
      const row = [...document.querySelectorAll('.nv-session-row')].find((r) => r.textContent.includes('runner road'));
      row?.click();
      return !!row;
    })())",
                                    60s));
  const std::string open_runner =
      "(() => { const b = document.querySelector('button[aria-label=\"Saved commands\"]'); "
      "b?.click(); return !!b; })()";
  ASSERT_OK_VALUE(opened, wait_in_page(p, open_runner));
  ASSERT_OK_VALUE(
      runner,
      wait_in_page(p, "document.querySelector('[data-testid=\"command-runner\"]') !== null"));

  // Opaque, so nothing of the session or the sidebar shows through it.
  ASSERT_OK_VALUE(background, p.js("return "
                                   "getComputedStyle(document.querySelector('[data-testid="
                                   "\"command-runner\"]')).backgroundColor;"));
  EXPECT_EQ(background.get<std::string>().rfind("rgb(", 0), 0u) << background;
  // Escape right after opening, wherever the focus is, closes it.
  ASSERT_TRUE(p.js(escape_js("document.activeElement || document.body") + " return true;"));
  ASSERT_OK_VALUE(
      closed,
      wait_in_page(p, "!document.querySelector('[data-testid=\"command-runner-backdrop\"]')"));

  // The stored log is held while the command writes its first line (the page started over since
  // the helper was put in).
  ASSERT_OK_VALUE(helper_again, js_settled(p, kHostCall));
  ASSERT_OK_VALUE(
      held,
      p.js(
          R"(await window.hostCall("standin.gate", { method: "commands.log", hold: true }, true); return true;)"));
  ASSERT_OK_VALUE(again, wait_in_page(p, open_runner));
  ASSERT_OK_VALUE(chosen, wait_in_page(p, R"((() => {
      const b = [...document.querySelectorAll('.nv-runner-pick')].find((e) => e.textContent.includes('Twice?'));
      b?.click();
      return !!b;
    })())"));
  ASSERT_OK_VALUE(ran, wait_in_page(p, R"((() => {
      const b = [...document.querySelectorAll('.nv-runner-log-head button')].find((e) => e.textContent === 'Run');
      b?.click();
      return !!b;
    })())"));
  ASSERT_TRUE(wait_file(said, 30s));
  ASSERT_OK_VALUE(
      asked,
      wait_in_page(
          p,
          R"((await window.hostCall("standin.received", {}, true)).some((e) => e.method === "commands.log"))"));
  ASSERT_OK_VALUE(
      released,
      p.js(
          R"(await window.hostCall("standin.gate", { method: "commands.log" }, true); return true;)"));
  const std::string log_text =
      "document.querySelector('.nv-runner-log .xterm-rows')?.innerText ?? ''";
  ASSERT_OK_VALUE(first, wait_in_page(p, "(" + log_text + ").includes('first-line')"));
  std::ofstream(go).put('\n');
  ASSERT_OK_VALUE(tail, wait_in_page(p, "(" + log_text + ").includes('tail-line')"));
  ASSERT_OK_VALUE(count, p.js("return (" + log_text + ").split('first-line').length - 1;"));
  EXPECT_EQ(count, 1);
  (void)p.js(
      R"(const b = [...document.querySelectorAll('.nv-runner-log-head button')].find((e) => e.textContent === 'Stop'); b?.click(); return true;)");
}

}  // namespace
}  // namespace nv::test
