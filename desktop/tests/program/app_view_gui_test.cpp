// An app view in the real window under a private X server: the stand-in host serves an app's screen
// on a loopback port of its own, the front end shows it in a sandboxed frame, and the frame tries
// every way it has to the window's commands (the page's bridge object, the native message channel
// with a guessed secret, postMessage requests named after commands, a flood). The program answers
// none of them and keeps running.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base/process.h"
#include "program/program_process.h"
#include "program/window_test.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kControlToken = "app-view-control";

class AppViewWindow : public WindowTest {
 protected:
  ProgramOptions options() const {
    return WindowTest::options(
        {"--front-end", "--no-resources"},
        {{"QV_HOST_CMD", host_cmd()}, {"STANDIN_CONTROL_TOKEN", kControlToken}});
  }
};

// Page code: waits for the application, then calls the stand-in's controls from the page (an app
// whose screen is hostile, on the grid) over the control path.
const char* kSetUp = R"JS(
  for (let i = 0; i < 400 && !document.querySelector("[data-testid=\"grid-button\"]"); i++) await new Promise((f) => setTimeout(f, 50));
  if (!document.querySelector("[data-testid=\"grid-button\"]")) return "the application did not show";
  const info = await window.__nvBridge.invoke("host_info");
  const ws = new WebSocket("ws://127.0.0.1:" + info.port + "/__control");
  await new Promise((ok, fail) => { ws.onopen = ok; ws.onerror = () => fail(new Error("no control")); });
  const answers = new Map();
  ws.onmessage = (m) => { const f = JSON.parse(m.data); if (f.kind === "res") answers.get(f.id)?.(f); };
  ws.send(JSON.stringify({ kind: "hello", token: "@TOKEN@", protocolVersion: 1 }));
  let n = 0;
  const call = (method, params) => new Promise((ok) => { const id = String(++n); answers.set(id, ok); ws.send(JSON.stringify({ kind: "rpc", id, method, params })); });
  await new Promise((f) => setTimeout(f, 100));
  const put = await call("standin.putApp", { appId: "@APP@", name: "@NAME@", page: "@APP@" });
  const grid = await call("grid.set", { panels: [{ kind: "app", projectId: null, appId: "@APP@" }] });
  ws.close();
  return { put: put.ok, grid: grid.ok };
)JS";

// The set-up code for an app of that page, shown on the grid.
std::string set_up(const std::string& app, const std::string& name) {
  std::string setup = kSetUp;
  setup.replace(setup.find("@TOKEN@"), 7, kControlToken);
  for (auto at = setup.find("@APP@"); at != std::string::npos; at = setup.find("@APP@"))
    setup.replace(at, 5, app);
  setup.replace(setup.find("@NAME@"), 6, name);
  return setup;
}

TEST_F(AppViewWindow, AHostileAppFrameReachesNoWindowCommand) {
  auto started = ProgramProcess::start(options());
  ASSERT_TRUE(started.ok()) << started.message();
  ProgramProcess& p = started.value();
  std::string setup = set_up("hostile", "Hostile");
  ASSERT_OK_VALUE(ready, js_settled(p, setup));
  ASSERT_EQ(ready, (json{{"put", true}, {"grid", true}}));

  // The page reads the grid again when it loads; the grid shows the app's panel, and "Open" shows
  // its own view, whose frame then misbehaves.
  ASSERT_OK_VALUE(reloaded1, reload_page(p));
  ASSERT_OK_VALUE(opened, js_settled(p, R"JS(
    for (let i = 0; i < 400 && !document.querySelector("[data-testid=\"grid-button\"]"); i++) await new Promise((f) => setTimeout(f, 50));
    window.__seen = [];
    window.addEventListener("message", (e) => window.__seen.push(e.data));
    document.querySelector("[data-testid=\"grid-button\"]").click();
    for (let i = 0; i < 400; i++) {
      const open = [...document.querySelectorAll('[data-app-panel="app:_user/hostile"] button')].find((b) => b.textContent === "Open");
      if (open) { open.click(); break; }
      await new Promise((f) => setTimeout(f, 50));
    }
    for (let i = 0; i < 600; i++) {
      const report = window.__seen.find((m) => m && m.method === "hostile/report");
      if (report) return { report: report.params, src: document.querySelector("iframe[data-app-frame]")?.getAttribute("src") ?? null,
                           sandbox: document.querySelector("iframe[data-app-frame]")?.getAttribute("sandbox") ?? null };
      await new Promise((f) => setTimeout(f, 50));
    }
    return { report: null, frame: document.querySelector("iframe[data-app-frame]")?.outerHTML ?? null, body: document.body.innerText.slice(0, 400) };
  )JS"));
  ASSERT_TRUE(opened["report"].is_object()) << opened;
  EXPECT_EQ(opened["src"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << opened;
  EXPECT_EQ(opened["sandbox"], "allow-scripts allow-same-origin allow-forms") << opened;

  // The page's bridge object is out of the frame's reach, and so is the page itself.
  const json& reached = opened["report"]["reached"];
  EXPECT_EQ(reached[0], "parent bridge: SecurityError") << reached;
  EXPECT_EQ(reached[1], "top bridge: SecurityError") << reached;
  EXPECT_EQ(reached[2], "parent document: SecurityError") << reached;

  // The native channel may take the frame's posts, but drops them: no answer, no command.
  if (opened["report"]["posted"].get<int>() > 0) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string err;
    while (std::chrono::steady_clock::now() < deadline) {
      err = file_text(dir_.path() + "/stderr.txt");
      if (err.find("dropped a command call that did not come from the page's bridge") !=
          std::string::npos)
        break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(err.find("dropped a command call that did not come from the page's bridge"),
              std::string::npos)
        << err;
  }

  // After the junk, the commands by name and the flood, the program runs on and its page still
  // answers; the view shows the app.
  EXPECT_FALSE(p.wait_exit(500ms).has_value());
  ASSERT_OK_VALUE(title, p.js(R"JS(
    const head = () => document.querySelector('.nv-app-head h2')?.textContent ?? null;
    for (let i = 0; i < 400 && head() === null; i++) await new Promise((f) => setTimeout(f, 25));
    return head();)JS"));
  EXPECT_EQ(title, "Hostile");
  ASSERT_OK_VALUE(info, p.js("return await window.__nvBridge.invoke('host_info');"));
  EXPECT_TRUE(info["port"].is_number_unsigned()) << info;

  // The page's own quit still works: the frame's attempts changed nothing about who may call.
  (void)p.js("window.__nvBridge.invoke('quit_app'); return null;");
  auto status = p.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, std::optional<int>(0));
}

// Two messages from an app back to back: the newer is asked about and the older refused, and the
// user's answer to the newer reaches the app.
TEST_F(AppViewWindow, OfTwoMessagesAtOnceTheNewerIsAskedAndTheOlderRefused) {
  auto started = ProgramProcess::start(options());
  ASSERT_TRUE(started.ok()) << started.message();
  ProgramProcess& p = started.value();
  ASSERT_OK_VALUE(ready, js_settled(p, set_up("asks-twice", "Asker")));
  ASSERT_EQ(ready, (json{{"put", true}, {"grid", true}}));
  ASSERT_OK_VALUE(reloaded2, reload_page(p));
  // The grid's panel keeps its own live frame of the app, which asks too: the test answers in the
  // app's own view and reads the report of that view's frame.
  ASSERT_OK_VALUE(asked, js_settled(p, R"JS(
    for (let i = 0; i < 400 && !document.querySelector("[data-testid=\"grid-button\"]"); i++) await new Promise((f) => setTimeout(f, 50));
    window.__seen = [];
    window.addEventListener("message", (e) => window.__seen.push({ data: e.data, source: e.source }));
    document.querySelector("[data-testid=\"grid-button\"]").click();
    for (let i = 0; i < 400; i++) {
      const open = [...document.querySelectorAll('[data-app-panel="app:_user/asks-twice"] button')].find((b) => b.textContent === "Open");
      if (open) { open.click(); break; }
      await new Promise((f) => setTimeout(f, 50));
    }
    const own = () => document.querySelector('[data-frame-place="_user/asks-twice"]');
    for (let i = 0; i < 600; i++) {
      const ask = own()?.querySelector('[role=dialog][aria-label="App message"]');
      if (ask && ask.textContent.includes("second question")) {
        [...ask.querySelectorAll("button")].find((b) => b.textContent === "Cancel").click();
        break;
      }
      await new Promise((f) => setTimeout(f, 50));
    }
    for (let i = 0; i < 600; i++) {
      const frame = own()?.querySelector("iframe[data-app-frame]");
      const report = window.__seen.find((m) => m.data && m.data.method === "asks/report" && frame && m.source === frame.contentWindow);
      if (report) return report.data.params.results;
      await new Promise((f) => setTimeout(f, 50));
    }
    return { none: own()?.querySelector('[role=dialog][aria-label="App message"]')?.textContent ?? null };
  )JS"));
  EXPECT_EQ(asked, (json::array({"The message was not sent", "The message was not sent"})));
  ASSERT_OK_VALUE(left, p.js(R"JS(
    const ask = () => document.querySelector('[data-frame-place="_user/asks-twice"] [role=dialog][aria-label="App message"]');
    for (let i = 0; i < 400 && ask(); i++) await new Promise((f) => setTimeout(f, 25));
    return ask()?.textContent ?? null;)JS"));
  EXPECT_TRUE(left.is_null()) << "still asked: " << left;
  (void)p.js("window.__nvBridge.invoke('quit_app'); return null;");
  auto status = p.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
}

}  // namespace
}  // namespace nv::test
