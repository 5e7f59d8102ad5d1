// The shared tooltip in Chromium against the real stand-in host, on a controlled clock: the delay
// before it shows, its place inside the window at the right and bottom edges (also under a text
// zoom), keyboard focus, Escape, a press, leaving, a scroll, and an anchor whose text changes.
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
