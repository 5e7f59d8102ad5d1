// The shared tooltip in Chromium against the real stand-in host, on a controlled clock: the delay
// before it shows, its place inside the window at the right and bottom edges (also under a text
// zoom), keyboard focus, Escape, a press, leaving, a scroll, and an anchor whose text changes; then
// the tooltips of the evidence rail and the quit dialog, which show through the same layer.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { openApp } from "./harness";
import { TOKEN, startWorld, type World } from "./world";

let w: World;
let page: Page;
let problems: string[];

beforeAll(async () => {
  w = await startWorld();
  const p = await w.project("tips");
  await w.session(p, "first");
  // A repository with two files git has not seen yet: the evidence rail counts them.
  const git = (...args: string[]) => execFileSync("git", args, { cwd: w.dirs.tips, encoding: "utf8" });
  git("init", "-q", "-b", "main");
  writeFileSync(join(w.dirs.tips!, "one.txt"), "1\n");
  writeFileSync(join(w.dirs.tips!, "two.txt"), "2\n");
  ({ page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN }));
  await page.locator(".nv-session-row").first().waitFor({ timeout: 20_000 });
  // Time stands still from here; only runFor moves it.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1_000);
}, 300_000);

afterAll(async () => {
  await w?.close();
});

const tip = () => page.locator("#nv-tooltip");
const box = async (l: Locator) => (await l.boundingBox())!;
const inside = async () => {
  const b = await box(tip());
  const view = await page.evaluate(() => ({ width: innerWidth, height: innerHeight }));
  // Half a pixel for rounding of zoomed lengths.
  expect(b.x).toBeGreaterThanOrEqual(8 - 0.5);
  expect(b.y).toBeGreaterThanOrEqual(8 - 0.5);
  expect(b.x + b.width).toBeLessThanOrEqual(view.width - 8 + 0.5);
  expect(b.y + b.height).toBeLessThanOrEqual(view.height - 8 + 0.5);
  return b;
};
// scripts/screens.sh-style pictures when NV_SHOTS names a folder.
const shot = async (name: string) => {
  if (process.env.NV_SHOTS) await page.screenshot({ path: join(process.env.NV_SHOTS, name + ".png") });
};
// Host events reach the views at the next frame: each try moves the paused clock one frame on.
const framed = <T,>(probe: () => Promise<T>) =>
  expect.poll(
    async () => {
      await page.clock.runFor(20);
      return probe();
    },
    { timeout: 20_000 },
  );
const away = async () => {
  await page.mouse.move(640, 400);
  await expect.poll(() => tip().count()).toBe(0);
};

describe("the shared tooltip", () => {
  it("shows after the pointer rests, below and right-aligned at the window's right edge, and goes on leave", async () => {
    const settings = page.getByRole("button", { name: "Settings", exact: true });
    expect(await settings.getAttribute("data-tooltip")).toBe("Settings (shortcuts · notifications · approval rules)");
    await settings.hover();
    await page.clock.runFor(400);
    expect(await tip().count()).toBe(0);
    await page.clock.runFor(150);
    await expect.poll(() => tip().textContent()).toBe("Settings (shortcuts · notifications · approval rules)");
    expect(await tip().getAttribute("role")).toBe("tooltip");
    expect(await settings.getAttribute("aria-describedby")).toBe("nv-tooltip");
    const anchor = await box(settings);
    const b = await inside();
    expect(b.y).toBeGreaterThanOrEqual(anchor.y + anchor.height);
    expect(Math.abs(b.x + b.width - (anchor.x + anchor.width))).toBeLessThan(1);
    await shot("tooltip-right-edge");
    await away();
    expect(await settings.getAttribute("aria-describedby")).toBeNull();
    // Leaving before the delay ran out shows nothing afterwards.
    await settings.hover();
    await page.clock.runFor(200);
    await page.mouse.move(640, 400);
    await page.clock.runFor(1_000);
    expect(await tip().count()).toBe(0);
    expect(problems).toEqual([]);
  });

  it("stays inside the window under a text zoom", async () => {
    await page.evaluate(() => (document.documentElement.style.zoom = "1.25"));
    try {
      const settings = page.getByRole("button", { name: "Settings", exact: true });
      await settings.hover();
      await page.clock.runFor(600);
      await expect.poll(() => tip().count()).toBe(1);
      const anchor = await box(settings);
      const b = await inside();
      expect(Math.abs(b.x + b.width - (anchor.x + anchor.width))).toBeLessThan(1);
      expect(b.y).toBeGreaterThanOrEqual(anchor.y + anchor.height);
      await away();
    } finally {
      await page.evaluate(() => (document.documentElement.style.zoom = ""));
    }
  });

  it("stands above an anchor at the bottom of the window", async () => {
    const add = page.locator(".nv-add-project");
    await add.hover();
    await page.clock.runFor(600);
    await expect.poll(() => tip().textContent()).toBe("Register a directory for agents to run in");
    const anchor = await box(add);
    const b = await inside();
    expect(b.y + b.height).toBeLessThanOrEqual(anchor.y);
    expect(Math.abs(b.x - anchor.x)).toBeLessThan(1);
    expect(await tip().getAttribute("data-side")).toBe("above");
    await shot("tooltip-bottom-edge");
    await away();
  });

  it("shows at once on keyboard focus and goes on Escape, on a press and on a scroll", async () => {
    const counter = page.getByTestId("waiting-counter");
    await page.keyboard.press("Shift");
    await counter.focus();
    await expect.poll(() => tip().textContent()).toBe("Waiting (Ctrl+I)");
    expect(await counter.getAttribute("aria-describedby")).toBe("nv-tooltip");
    await page.keyboard.press("Escape");
    await expect.poll(() => tip().count()).toBe(0);
    expect(await counter.getAttribute("aria-describedby")).toBeNull();

    // Focus moving on by keyboard takes the tooltip along.
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    await expect.poll(() => tip().textContent()).toBe("Waiting (Ctrl+I)");
    await page.evaluate(() => document.querySelector(".nv-sidebar")!.dispatchEvent(new Event("scroll")));
    await expect.poll(() => tip().count()).toBe(0);

    // A press hides it, and the focus a click gives brings no tooltip back.
    await counter.hover();
    await page.clock.runFor(600);
    await expect.poll(() => tip().count()).toBe(1);
    await page.mouse.down();
    await expect.poll(() => tip().count()).toBe(0);
    await page.mouse.up();
    await page.clock.runFor(600);
    expect(await tip().count()).toBe(0);
    await page.keyboard.press("Escape");
    await away();
  });

  it("follows its anchor's text and goes with it", async () => {
    const counter = page.getByTestId("waiting-counter");
    await counter.hover();
    await page.clock.runFor(600);
    await expect.poll(() => tip().count()).toBe(1);
    await counter.evaluate((el) => el.setAttribute("data-tooltip", "changed text"));
    await expect.poll(() => tip().textContent()).toBe("changed text");
    await counter.evaluate((el) => el.removeAttribute("data-tooltip"));
    await expect.poll(() => tip().count()).toBe(0);
    expect(problems).toEqual([]);
  });
});

describe("the shared tooltip in the other views", () => {
  it("explains the evidence rail's count of changed files, right-aligned and kept inside the window", async () => {
    await page.locator(".nv-session-row").first().click();
    const panel = page.getByTestId("evidence-panel");
    const rail = page.getByTestId("evidence-rail");
    await framed(async () => (await panel.count()) + (await rail.count())).toBe(1);
    if ((await panel.count()) === 1) {
      await page.getByRole("button", { name: "Collapse panel" }).click();
      await framed(() => rail.count()).toBe(1);
    }
    const count = rail.locator(".nv-ev-count");
    await framed(() => count.textContent()).toBe("2");
    // The layer's text, not the browser's own: no title is left to show a second tooltip.
    expect(await count.getAttribute("title")).toBeNull();
    await count.hover();
    await page.clock.runFor(600);
    await expect.poll(() => tip().textContent()).toBe("2 changed files");
    const anchor = await box(count);
    const b = await inside();
    expect(b.y).toBeGreaterThanOrEqual(anchor.y + anchor.height);
    // Right-aligned to the count, which stands closer than 8 px to the window's edge: held at 8 px.
    const view = await page.evaluate(() => innerWidth);
    expect(Math.abs(b.x + b.width - Math.min(anchor.x + anchor.width, view - 8))).toBeLessThan(1);
    await shot("tooltip-evidence-rail");
    await away();
    const expand = rail.getByRole("button", { name: "Expand evidence panel" });
    await expand.hover();
    await page.clock.runFor(600);
    await expect.poll(() => tip().textContent()).toBe("Expand evidence panel (Ctrl+B)");
    await away();
    expect(problems).toEqual([]);
  });

  it("explains the quit dialog's button and the folder of a process that keeps running", async () => {
    await w.control.call("standin.setStrays", { strays: [{ pid: 999999, command: "npm run dev", cwd: "/tmp/dev-folder" }] });
    try {
      await page.evaluate(() => globalThis.__nvFake!.emit("quit-requested", null));
      const dialog = page.getByTestId("quit-dialog");
      const row = dialog.locator("li", { hasText: "999999 · npm run dev" });
      await framed(() => row.count()).toBe(1);
      const quit = dialog.getByRole("button", { name: "Quit completely" });
      expect(await quit.getAttribute("title")).toBeNull();
      await quit.hover();
      await page.clock.runFor(600);
      await expect.poll(() => tip().textContent()).toBe("Also stops agents, terminals and running commands.");
      await inside();
      // Drawn over the dialog's backdrop, not under it.
      const over = await page.evaluate(() => Number(getComputedStyle(document.getElementById("nv-tooltip")!).zIndex) > Number(getComputedStyle(document.querySelector(".nv-backdrop")!).zIndex));
      expect(over).toBe(true);
      await shot("tooltip-quit-dialog");
      await row.hover();
      await page.clock.runFor(600);
      await expect.poll(() => tip().textContent()).toBe("/tmp/dev-folder");
      // The dialog going away takes its tooltip along.
      await page.keyboard.press("Escape");
      await framed(() => dialog.count()).toBe(0);
      await expect.poll(() => page.evaluate(() => document.getElementById("nv-tooltip")?.textContent ?? null)).not.toBe("/tmp/dev-folder");
      expect(problems).toEqual([]);
    } finally {
      await w.control.call("standin.setStrays", { strays: [] });
    }
  });
});
