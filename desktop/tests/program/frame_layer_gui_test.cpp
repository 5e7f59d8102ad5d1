// App frames in the real window under a private X server: an app on the grid and the app's own view
// keep one frame element each, and moving from the grid to the app's view and back neither makes a
// new frame nor loads its page again; a frame out of sight is inert and hidden, and a frame stands
// exactly over its slot.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "program/program_process.h"
#include "program/window_test.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kControlToken = "frame-layer-control";

class FrameLayerWindow : public WindowTest {
 protected:
  ProgramOptions options() const {
    return WindowTest::options(
        {"--front-end", "--no-resources"},
        {{"QV_HOST_CMD", host_cmd()}, {"STANDIN_CONTROL_TOKEN", kControlToken}});
  }
};

// Page code: a well-behaved user app, on the grid, through the stand-in's control path.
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
  const put = await call("standin.putApp", { appId: "board", name: "Board" });
  const grid = await call("grid.set", { panels: [{ kind: "app", projectId: null, appId: "board" }] });
  ws.close();
  return { put: put.ok, grid: grid.ok };
)JS";

// Page code: the grid, the app's own view, the grid again. Every page load of a frame starts the
// app, which asks the page to initialise; the count of those asks is the count of loads. The grid's
// frame lives in the layer from the page's start and may have loaded before this code runs, so the
// count starts once that frame is ready.
const char* kMoves = R"JS(
  for (let i = 0; i < 400 && !document.querySelector("[data-testid=\"grid-button\"]"); i++) await new Promise((f) => setTimeout(f, 50));
  window.__starts = 0;
  window.addEventListener("message", (e) => { if (e.data && e.data.method === "ui/initialize") window.__starts++; });
  const until = async (what, test) => {
    for (let i = 0; i < 600; i++) { const v = test(); if (v) return v; await new Promise((f) => setTimeout(f, 50)); }
    throw new Error("waited in vain for " + what);
  };
  const place = (k) => document.querySelector(`[data-frame-place="${k}"]`);
  const offSlot = (k) => {
    const a = place(k).getBoundingClientRect();
    const b = document.querySelector(`[data-frame-slot="${k}"]`).getBoundingClientRect();
    return Math.max(Math.abs(a.left - b.left), Math.abs(a.top - b.top), Math.abs(a.width - b.width), Math.abs(a.height - b.height));
  };
  const out = {};
  document.querySelector("[data-testid=\"grid-button\"]").click();
  const gridFrame = await until("the grid's frame", () => place("grid:_user/board")?.querySelector("iframe"));
  await until("the grid's app to start", () => place("grid:_user/board").querySelector('[data-phase="ready"]'));
  window.__starts = 0;
  gridFrame.nvMark = "grid";
  const gridSrc = gridFrame.getAttribute("src");
  await until("the grid's frame over its slot", () => offSlot("grid:_user/board") < 1);

  await until("the Open button", () => [...document.querySelectorAll('[data-app-panel="app:_user/board"] button')].find((b) => b.textContent === "Open")).then((b) => b.click());
  await until("the app's own frame", () => place("_user/board")?.querySelector("iframe"));
  await until("the own app to start", () => window.__starts >= 1);
  await until("the own frame over its slot", () => place("_user/board").dataset.frameMode === "full" && offSlot("_user/board") < 1);
  const hidden = place("grid:_user/board");
  out.hidden = { mode: hidden.dataset.frameMode, inert: hidden.inert, visibility: getComputedStyle(hidden).visibility };

  document.querySelector("[data-testid=\"grid-button\"]").click();
  await until("the grid's frame in its slot again", () => place("grid:_user/board").dataset.frameMode === "slot" && offSlot("grid:_user/board") < 1);
  const again = place("grid:_user/board").querySelector("iframe");
  out.sameElement = again === gridFrame && again.nvMark === "grid";
  out.sameSrc = again.getAttribute("src") === gridSrc;
  out.starts = window.__starts;
  return out;
)JS";

TEST_F(FrameLayerWindow, MovingBetweenTheGridAndTheAppsViewKeepsItsFrame) {
  auto started = ProgramProcess::start(options());
  ASSERT_TRUE(started.ok()) << started.message();
  ProgramProcess& p = started.value();
  std::string setup = kSetUp;
  setup.replace(setup.find("@TOKEN@"), 7, kControlToken);
  ASSERT_OK_VALUE(ready, js_settled(p, setup));
  ASSERT_EQ(ready, (json{{"put", true}, {"grid", true}}));

  // The page reads the grid again when it loads.
  ASSERT_OK_VALUE(reloaded, reload_page(p));
  ASSERT_OK_VALUE(moved, js_settled(p, kMoves));
  EXPECT_EQ(moved["hidden"], (json{{"mode", "hidden"}, {"inert", true}, {"visibility", "hidden"}}))
      << moved;
  EXPECT_EQ(moved["sameElement"], true) << moved;
  EXPECT_EQ(moved["sameSrc"], true) << moved;
  // One load for the app's own view; the grid's frame does not load again after the moves.
  EXPECT_EQ(moved["starts"], 1) << moved;

  (void)p.js("window.__nvBridge.invoke('quit_app'); return null;");
  auto status = p.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, std::optional<int>(0));
}

}  // namespace
}  // namespace nv::test
