// The shared tooltip in the real window (WebKitGTK under a private X server): the pointer resting
// on the header's last button shows its text below it and inside the window, also with the text
// zoom on the page, and leaving hides it again.
#include <gtest/gtest.h>

#include "base/process.h"
#include "program/program_process.h"
#include "program/window_test.h"

namespace nv::test {
namespace {

using nlohmann::json;

// Page helpers (beside the shared `until`): the pointer brought onto and off an element the way the
// engine reports it, and where the tooltip stands.
constexpr const char* kHelpers = R"JS(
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

class TooltipWindow : public WindowTest {
 protected:
  // The front end, with the stand-in's theme files under the fixture's folder.
  Result<ProgramProcess> start(Env env = {}) {
    env.emplace_back("QV_DATA_DIR", dir_.path() + "/data");
    return ProgramProcess::start(front_end_options(std::move(env)));
  }

  Result<json> page(ProgramProcess& p, const std::string& body) {
    return p.js(std::string(kPageUntil) + kHelpers + body, 60s);
  }

  // Asked again while the page's loading cuts the call short.
  Result<json> settled(ProgramProcess& p, const std::string& body) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto r = page(p, body);
      if (r || std::chrono::steady_clock::now() > deadline) return r;
    }
  }
};

TEST_F(TooltipWindow, ShowsBelowAndInsideTheWindowAtEveryTextZoom) {
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.message();
  ProgramProcess& p = started.value();

  // The page may still be loading when first asked; asked again until the header is there.
  auto ready = settled(p, R"(await until("the header", () => settings()); return true;)");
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

// Keeper mode with background mode on: the quit dialog offers "Quit completely" beside the default
// "Quit". The pointer on it shows its text below it, inside the window and clear of the dialog's
// buttons, and so does the focus on the default button.
TEST_F(TooltipWindow, TheQuitDialogsTipsStayInsideTheWindowClearOfItsButtons) {
  auto started = start({{"QV_USE_KEEPER", "1"}});
  ASSERT_TRUE(started.ok()) << started.message();
  ProgramProcess& p = started.value();
  auto ready = settled(p, R"(await until("the header", () => settings());
    return await window.__nvBridge.invoke('set_background_mode', {on: true}) ?? true;)");
  ASSERT_TRUE(ready.ok()) << ready.message();
  ASSERT_TRUE(p.request({{"close", true}}));

  auto placed = page(p, R"(
    const dialog = await until("the quit dialog", () => document.querySelector('[data-testid="quit-dialog"]'));
    const button = (name) => [...dialog.querySelectorAll("button")].find((b) => b.textContent.trim().startsWith(name));
    await until("the background form", () => button("Quit completely") && button("Quit ") && true);
    const focusInDialog = await until("the focus in the dialog", () => dialog.contains(document.activeElement)).catch(() => false);
    await new Promise((f) => requestAnimationFrame(() => requestAnimationFrame(f)));
    // Where a tip stands: inside the window, below its anchor, over none of the dialog's buttons.
    const place = () => {
      if (!tip()) return null;
      const b = tip().getBoundingClientRect();
      const anchor = document.querySelector('[aria-describedby~="nv-tooltip"]');
      const a = anchor?.getBoundingClientRect();
      const covers = [...dialog.querySelectorAll("button")].some((o) => {
        const r = o.getBoundingClientRect();
        return b.left < r.right && r.left < b.right && b.top < r.bottom && r.top < b.bottom;
      });
      return {text: tip().textContent, anchored: !!anchor && dialog.contains(anchor),
              inside: b.left >= 7.5 && b.top >= 7.5 && b.right <= innerWidth - 7.5 && b.bottom <= innerHeight - 7.5,
              below: !!a && b.top >= a.bottom, covers};
    };
    // As the dialog settles into the background form: the keys stay in the dialog, and a tip shown
    // for the focus stands by its button.
    const settled = {focusInDialog, tip: place()};
    if (settled.tip === null) delete settled.tip;
    const completely = button("Quit completely");
    pointer("pointerover", completely, document.body);
    await until("the tip of Quit completely", () => tip()?.textContent === "Also stops agents, terminals and running commands." &&
                document.querySelector('[aria-describedby~="nv-tooltip"]') === completely);
    return {settled, hovered: place()};)");
  ASSERT_TRUE(placed.ok()) << placed.message();
  json settled = placed.value()["settled"];
  EXPECT_EQ(settled["focusInDialog"], true) << placed.value();
  if (settled.contains("tip")) {
    EXPECT_EQ(settled["tip"]["anchored"], true) << placed.value();
    EXPECT_EQ(settled["tip"]["inside"], true) << placed.value();
    EXPECT_EQ(settled["tip"]["below"], true) << placed.value();
    EXPECT_EQ(settled["tip"]["covers"], false) << placed.value();
  }
  EXPECT_EQ(placed.value()["hovered"],
            (json{{"text", "Also stops agents, terminals and running commands."},
                  {"anchored", true},
                  {"inside", true},
                  {"below", true},
                  {"covers", false}}));
}

}  // namespace
}  // namespace nv::test
