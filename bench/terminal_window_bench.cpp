// Figures of a terminal flood in the real window: norvanta-under-test with the real front end and
// the stand-in host, driven through the window test driver, the project's Terminal tab showing a
// shell. The command `yes | head -c N` (50 MB unless given) from the command line to its last line
// drawn, as MB/s; round trips from the page to the host on a connection of its own and the page's
// frame gaps while the flood runs; the time from a key typed during the flood to its echo on
// screen; and Ctrl+C pressed on the keyboard during a flood that never ends, from the key reaching
// the page to the next command's output on screen. Keys go through the X server as a keyboard's
// would. Needs a display: run it under desktop/tests/run-gui.sh. Prints figures; asserts nothing.
//
//   terminal_window_bench [megabytes] [runs]
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "program/program_process.h"
#include "program/x_keys.h"

namespace nv::test {
namespace {

using nlohmann::json;

// The page's side, beside the host client of the window tests (a host connection of its own, for
// round trips): waits, the terminal's rows as drawn (the window draws a terminal with the DOM
// renderer where WebGL is software), typed text, and the keys the page received.
constexpr const char* kPageHelpers = R"JS(
  window.benchUntil = async (what, cond, ms = 120000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = cond();
      if (v) return v;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await new Promise((f) => setTimeout(f, 5));
    }
  };
  window.benchRows = () => document.querySelector(".nv-ev-terminal .xterm-rows")?.textContent ?? "";
  window.benchField = () => document.querySelector(".nv-ev-terminal .xterm-helper-textarea");
  // Text into the terminal as typed text reaches it (xterm.js takes an input event's text).
  window.benchType = (text) => {
    const field = window.benchField();
    field.focus();
    field.dispatchEvent(new InputEvent("input", { data: text, inputType: "insertText", bubbles: true }));
  };
  // The time the page received the first key since the last look that `match` takes.
  window.benchPressed = async (what, match) => (await window.benchUntil(what, () => window.benchKeys.find(match), 30000)).at;
  return true;
)JS";

// One flood of `bytes`: the time to its marker on screen, round trips and frame gaps meanwhile.
constexpr const char* kFlood = R"JS(
  const run = (window.benchRun = (window.benchRun ?? 0) + 1);
  const marker = "flood-done-" + run + "-" + (6 * 7);
  const trips = [];
  const gaps = [];
  let flooding = true;
  const t0 = performance.now();
  window.benchType("yes | head -c " + args.bytes + "; echo flood-done-" + run + "-$((6*7))\r");
  const tripping = (async () => {
    while (flooding) {
      const c0 = performance.now();
      await window.hostCall("prefs.get", {});
      trips.push([c0, performance.now() - c0]);
      await new Promise((f) => setTimeout(f, 20));
    }
  })();
  const framing = (async () => {
    let last = await new Promise((f) => requestAnimationFrame(f));
    while (flooding) {
      const now = await new Promise((f) => requestAnimationFrame(f));
      gaps.push([now, now - last]);
      last = now;
    }
  })();
  await window.benchUntil("the flood's end", () => window.benchRows().includes(marker), 600000);
  const end = performance.now();
  flooding = false;
  await Promise.all([tripping, framing]);
  // Only what began while the flood ran: in some runs of the window's engine the loops above went
  // on long after the flag was down (not understood), sampling a page with nothing arriving.
  const during = (samples) => samples.filter(([at]) => at <= end).map(([, v]) => v);
  return { ms: end - t0, trips: during(trips), gaps: during(gaps) };
)JS";

double pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int fail(const std::string& what) {
  std::fprintf(stderr, "terminal_window_bench: %s\n", what.c_str());
  return 1;
}

int run(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 50;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const long bytes = megabytes * 1000 * 1000;

  TempFolder dir;
  ProgramOptions o;
  o.args = {"--front-end", "--resources", make_resources_with_standin(dir.path())};
  o.home = make_home_with_node22(dir.path());
  o.stderr_file = dir.path() + "/stderr.txt";
  o.leftover_marker = dir.path();
  const std::string work = dir.path() + "/project";
  std::system(("mkdir -p '" + work + "'").c_str());

  auto started = ProgramProcess::start(o);
  if (!started) return fail(started.message());
  ProgramProcess& p = started.value();
  if (auto shown = wait_in_page(p, "document.querySelector('.nv-sidebar') !== null", 60s); !shown)
    return fail("the application did not show: " + shown.message());
  if (auto helpers = js_settled(p, std::string(kPageHostClient) + kPageHelpers); !helpers)
    return fail(helpers.message());
  auto added = p.js("await window.hostCall('projects.add', { path: " + json(work).dump() +
                    " }); return true;");
  if (!added) return fail("projects.add: " + added.message());
  // The page lists projects when it attaches: a reload shows the one just added.
  if (auto reloaded = reload_page(p); !reloaded) return fail(reloaded.message());
  if (auto helpers = js_settled(p, std::string(kPageHostClient) + kPageHelpers); !helpers)
    return fail(helpers.message());
  auto opened = p.js(R"JS(
    (await window.benchUntil("the project", () => document.querySelector(".nv-project-head .nv-project-name"))).click();
    (await window.benchUntil("the Terminal tab", () => document.querySelector('button[data-tab="terminal"]'))).click();
    await window.benchUntil("the shell's prompt", () => window.benchField() && window.benchRows().includes("$"));
    return document.querySelector(".nv-ev-terminal .xterm-rows") ? "DOM" : "other";
  )JS",
                     180s);
  if (!opened) return fail("opening the terminal: " + opened.message());
  if (opened.value() != "DOM") return fail("the terminal draws no rows in the document");

  // Warm-up: the page's code and the shell's pipeline run once before anything is timed.
  if (auto warm = p.js("const args = { bytes: 200000 };" + std::string(kFlood), 600s); !warm)
    return fail("warm-up: " + warm.message());

  std::vector<double> rates, trips, gaps;
  double flood_ms = 0;
  for (int i = 0; i < runs; i++) {
    auto r = p.js("const args = { bytes: " + std::to_string(bytes) + " };" + kFlood, 900s);
    if (!r) return fail("flood: " + r.message());
    flood_ms += r.value()["ms"].get<double>();
    rates.push_back(static_cast<double>(bytes) / 1e6 / (r.value()["ms"].get<double>() / 1000.0));
    for (double t : r.value()["trips"].get<std::vector<double>>()) trips.push_back(t);
    for (double g : r.value()["gaps"].get<std::vector<double>>()) gaps.push_back(g);
  }
  std::sort(rates.begin(), rates.end());
  std::sort(trips.begin(), trips.end());
  std::sort(gaps.begin(), gaps.end());

  // Ctrl+C on the keyboard during a flood that never ends, a few times over.
  if (auto listening = p.js(R"JS(
    window.benchKeys = [];
    window.benchField().addEventListener("keydown", (e) => window.benchKeys.push({ key: e.key, ctrl: e.ctrlKey, at: performance.now() }), true);
    return true;
  )JS");
      !listening)
    return fail("listening to keys: " + listening.message());
  std::vector<double> stops;
  for (int round = 1; round <= 5; round++) {
    auto flooding = p.js(R"JS(
      window.benchKeys = [];
      window.benchType("yes flood-line-xyz\r");
      await window.benchUntil("the flood", () => window.benchRows().includes("flood-line-xyz"));
      await new Promise((f) => setTimeout(f, 1000));
      window.benchField().focus();
      return true;
    )JS",
                         60s);
    if (!flooding) return fail("flood without end: " + flooding.message());
    if (!press_keys({XK_Control_L, XK_c})) return fail("cannot open the display");
    const std::string marker = "after-" + std::to_string(round);
    auto stopped = p.js(R"JS(
      const pressed = await window.benchPressed("Ctrl+C in the page", (k) => k.ctrl && k.key === "c");
      window.benchType("echo )JS" +
                            marker + R"JS(-$((6*7))\r");
      await window.benchUntil("the next command's output", () => window.benchRows().includes(")JS" +
                            marker + R"JS(-42"), 120000);
      return performance.now() - pressed;
    )JS",
                        180s);
    if (!stopped) return fail("Ctrl+C: " + stopped.message());
    stops.push_back(stopped.value().get<double>());
  }
  std::sort(stops.begin(), stops.end());

  // Keys typed at the shell's prompt with nothing else arriving: each key's echo.
  std::vector<double> echoes;
  for (int i = 0; i < 40; i++) {
    auto armed = p.js(R"JS(
      window.benchField().focus();
      window.benchBefore = window.benchRows();
      window.benchKeys = [];
      return true;
    )JS");
    if (!armed) return fail("arming: " + armed.message());
    if (!press_keys({XK_x})) return fail("cannot open the display");
    auto echoed = p.js(R"JS(
      const pressed = await window.benchPressed("the key in the page", (k) => k.key === "x");
      await window.benchUntil("the echo", () => window.benchRows() !== window.benchBefore, 30000);
      return performance.now() - pressed;
    )JS",
                       60s);
    if (!echoed) return fail("echo: " + echoed.message());
    echoes.push_back(echoed.value().get<double>());
  }
  std::sort(echoes.begin(), echoes.end());

  std::printf(
      "terminal flood in the real window (WebKitGTK, DOM renderer), %d runs of yes | head -c %ld\n",
      runs, bytes);
  std::printf(
      "  shell to rendered xterm.js: %.1f MB/s median (min %.1f, max %.1f); goal: at least 5x the "
      "1.4-1.8 MB/s measured before flow control\n",
      pct(rates, 50), rates.front(), rates.back());
  std::printf(
      "  round trip from the page to the host during the flood: p50 %.1f ms, p99 %.1f ms, max "
      "%.1f ms over %zu calls in %.1f s of flood (goal: p99 within 100 ms)\n",
      pct(trips, 50), pct(trips, 99), trips.empty() ? 0.0 : trips.back(), trips.size(),
      flood_ms / 1000.0);
  std::printf(
      "  the page's frame gaps during the flood: p50 %.1f ms, p99 %.1f ms, max %.1f ms over %zu "
      "frames\n",
      pct(gaps, 50), pct(gaps, 99), gaps.empty() ? 0.0 : gaps.back(), gaps.size());
  std::printf(
      "  Ctrl+C during a flood without end, key in the page to the next command's output on "
      "screen: median %.1f ms, max %.1f ms over %zu (goal: within 100 ms)\n",
      pct(stops, 50), stops.back(), stops.size());
  std::printf(
      "  a key typed at the prompt, key in the page to its echo on screen: p50 %.1f ms, p99 "
      "%.1f ms over %zu keys\n",
      pct(echoes, 50), pct(echoes, 99), echoes.size());
  (void)p.call_no_wait("quit_app");
  p.wait_exit(20s);
  return 0;
}

}  // namespace
}  // namespace nv::test

int main(int argc, char** argv) {
  return nv::test::run(argc, argv);
}
