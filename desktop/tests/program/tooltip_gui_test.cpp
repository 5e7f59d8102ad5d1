// The shared tooltip in the real window (WebKitGTK under a private X server): the pointer resting
// on the header's last button shows its text below it and inside the window, also with the text
// zoom on the page, and leaving hides it again.
#include <gtest/gtest.h>

#include "base/process.h"
#include "program/program_process.h"

namespace nv::test {
namespace {

using nlohmann::json;

// Page helpers: a condition polled until it holds or the deadline passes, the pointer brought onto
// and off an element the way the engine reports it, and where the tooltip stands.
constexpr const char* kHelpers = R"JS(
  const until = async (what, cond, ms = 20000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = cond();
      if (v) return v;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await new Promise((f) => setTimeout(f, 20));
    }
  };
  const pointer = (type, el, related = null) =>
    el.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerType: "mouse", relatedTarget: related }));
  const settings = () => [...document.querySelectorAll(".nv-header button")].find((b) => b.textContent.trim() === "Settings");
  const tip = () => document.getElementById("nv-tooltip");
  const shownFor = async (anchor) => {
    // Said again while nothing shows: the window settling (a resize) hides a waiting tooltip, as
    // it would for a user, whose pointer then moves again. A waiting one is not restarted.
    const t = await until("the tooltip", () => tip() ?? void pointer("pointerover", anchor));
    // The window's extent in the units the engine gives a zoomed box, from a probe in its corner.
    const probe = document.body.appendChild(document.createElement("div"));
    probe.style.cssText = "position: fixed; right: 0; bottom: 0; width: 1px; height: 1px";
    const view = probe.getBoundingClientRect();
    probe.remove();
    const edge = 7.5 * view.right / innerWidth;
    const a = anchor.getBoundingClientRect();
    const b = t.getBoundingClientRect();
    const r = { text: t.textContent, role: t.getAttribute("role"), describedBy: anchor.getAttribute("aria-describedby"),
                inside: b.left >= edge && b.top >= edge && b.right <= view.right - edge && b.bottom <= view.bottom - edge,
                below: b.top >= a.bottom, rightAligned: Math.abs(b.right - a.right) < 1 };
    pointer("pointerout", anchor, document.body);
    await until("the tooltip gone", () => !tip());
    return r;
  };
)JS";

class TooltipWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ignore_sigpipe();
    home_ = make_home_with_node22(dir_.path());
    resources_ = make_resources_with_standin(dir_.path());
  }

  void TearDown() override {
    if (HasFailure()) print_stderr_tail(dir_.path() + "/stderr.txt");
  }

  Result<ProgramProcess> start() {
    ProgramOptions o;
    o.args = {"--front-end", "--resources", resources_};
    o.home = home_;
    o.env = {{"QV_DATA_DIR", dir_.path() + "/data"}};
    o.stderr_file = dir_.path() + "/stderr.txt";
    o.leftover_marker = dir_.path();
    return ProgramProcess::start(std::move(o));
  }

  Result<json> page(ProgramProcess& p, const std::string& body) {
    return p.js(std::string(kHelpers) + body, 60s);
  }

  TempFolder dir_;
  std::string home_;
  std::string resources_;
};

TEST_F(TooltipWindow, ShowsBelowAndInsideTheWindowAtEveryTextZoom) {
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.message();
  ProgramProcess& p = started.value();

  // The page may still be loading when first asked; asked again until the header is there.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  Result<json> ready = page(p, R"(await until("the header", () => settings()); return true;)");
  while (!ready.ok() && std::chrono::steady_clock::now() < deadline) {
    ready = page(p, R"(await until("the header", () => settings()); return true;)");
  }
  ASSERT_TRUE(ready.ok()) << ready.message();

  const json expected = {{"text", "Settings (shortcuts · notifications · approval rules)"},
                         {"role", "tooltip"},
                         {"describedBy", "nv-tooltip"},
                         {"inside", true},
                         {"below", true},
                         {"rightAligned", true}};
  for (const char* zoom : {"", "1.25", "0.85"}) {
    auto shown = page(p, std::string("document.documentElement.style.zoom = \"") + zoom + "\";\n" +
                             "return await shownFor(settings());");
    ASSERT_TRUE(shown.ok()) << shown.message();
    EXPECT_EQ(shown.value(), expected) << "zoom " << zoom;
  }
}

}  // namespace
}  // namespace nv::test
