// The header's usage indicator in Chromium against the real stand-in host: rings of this computer's
// live tools, remote machines grouped under their names (a machine that is away shows its state),
// the "Usage" drop-down with plan, windows, reset times and the last seven days of tokens, its
// failure text, its closing, the built-in usage command, and "No agent".
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openApp } from "./harness";
import { TOKEN, startWorld, type World } from "./world";

let w: World;

const tool = (name: string, label: string, ready = true) => ({
  name, label, mark: label[0], install: "npm i -g " + name, login: name + " login", installed: true, loggedIn: ready, detail: "",
});
const MIN = 60_000;
// The browser and this process share the machine's time zone, so days are written alike.
const day = (back: number) => {
  const d = new Date();
  d.setHours(12, 0, 0, 0);
  d.setDate(d.getDate() - back);
  return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
};

beforeAll(async () => {
  w = await startWorld();
  const project = await w.project("usage web");
  await w.session(project, "usage chat");
  await w.control.call("standin.fixture", {
    name: "tools",
    value: [tool("claude", "Claude Code"), tool("codex", "Codex"), tool("gemini", "Gemini", false)],
  });
  await w.control.call("standin.fixture", {
    name: "machines.list",
    value: [
      { id: "m1", name: "studio", sshTarget: "me@studio", status: "connected", error: null },
      { id: "m2", name: "laptop", sshTarget: "me@laptop", status: "unreachable", error: null },
    ],
  });
  await w.control.call("standin.fixture", { name: "machineTools", value: { m1: [tool("claude", "Claude Code")], m2: [tool("codex", "Codex")] } });
}, 300_000);

afterAll(async () => {
  await w?.close();
});

const rings = (page: Page) => page.getByTestId("usage").locator("> [data-testid='usage-ring']");

describe("the usage indicator", () => {
  it("shows the rings by machine and the drop-down of a tool, with its failure and its closing", async () => {
    const now = Date.now();
    const iso = (ms: number) => new Date(now + ms).toISOString();
    await w.control.call("standin.fixture", {
      name: "usage",
      value: {
        claude: {
          plan: "Max",
          windows: [
            // Most of a minute of slack so a slow page still reads the same whole minutes.
            { id: "five_hour", label: "5h", percent: 35, resetsAt: iso(125 * MIN + 59_000), scope: null },
            { id: "weekly_all", label: "Week", percent: 92.4, resetsAt: iso((2 * 24 + 4) * 60 * MIN + 30 * MIN), scope: "all models" },
            { id: "opus", label: "Opus", percent: 10, resetsAt: null, scope: null },
          ],
          daily: [
            { date: day(9), tokens: 77_000 },
            { date: day(6), tokens: 1_200 },
            { date: day(4), tokens: 45_000 },
            { date: day(3), tokens: 2_345_678 },
            { date: day(2), tokens: 999 },
            { date: day(1), tokens: 1_500_000_000 },
            { date: day(0), tokens: 12_600 },
          ],
        },
        codex: { error: { code: "internal", message: "the usage endpoint is down" } },
        "m1/claude": { plan: null, windows: [{ id: "weekly", label: "1w", percent: 75, resetsAt: null, scope: null }], daily: [] },
      },
    });
    await w.control.call("standin.received", { clear: true });
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    await expect.poll(() => rings(page).count(), { timeout: 20_000 }).toBe(2);
    // This computer: the fullest weekly window, in the signal colour from 90 %; no weekly figure: a dashed ring.
    expect(await rings(page).evaluateAll((els) => els.map((e) => [e.getAttribute("data-tooltip"), e.querySelector("svg")!.getAttribute("class")]))).toEqual([
      ["Claude Code\nWeek · all models — 92% used", "nv-ring nv-tone-signal"],
      ["Codex\nWeekly usage unknown", "nv-ring nv-tone-muted"],
    ]);
    expect(await rings(page).nth(1).locator(".nv-ring-unknown").count()).toBe(1);
    // Remote machines under their names: the connected one with its rings, the away one with its state.
    const machines = page.getByTestId("usage-machine");
    expect(await machines.evaluateAll((els) => els.map((e) => e.getAttribute("data-usage-machine")))).toEqual(["m1", "m2"]);
    expect(await machines.nth(0).locator(".nv-usage-machine-name").textContent()).toBe("studio");
    await expect.poll(() => machines.nth(0).getByTestId("usage-ring").getAttribute("data-tooltip")).toBe("Claude Code on studio\n1w — 75% used");
    expect(await machines.nth(1).textContent()).toBe("laptopaway");
    expect(await machines.nth(1).locator("[data-tooltip]").getAttribute("data-tooltip")).toBe("away: not asked until it is back");
    expect(await machines.nth(1).getByTestId("usage-ring").count()).toBe(0);
    // Asked: Claude Code and Codex here and Claude Code on studio; the away machine is not asked.
    await expect.poll(async () => (await w.methodsSent()).filter((m) => m === "agents.usage")).toHaveLength(3);

    // The drop-down of this computer's Claude Code.
    await rings(page).nth(0).click();
    const drop = page.getByTestId("usage-drop");
    await expect.poll(() => drop.count()).toBe(1);
    expect(await drop.locator(".nv-usage-drop-head").textContent()).toBe("UsageClaude Code");
    expect(await drop.locator(".nv-usage-plan").textContent()).toBe("Max plan");
    expect(await drop.getByTestId("usage-window").allTextContents()).toEqual([
      "5h35%resets in 2h 5m",
      "Week92%resets in 2d 4h",
      "Opus10%reset time unknown",
    ]);
    // The last seven days, oldest first: a day not listed counts 0, an older day is left out.
    expect(await drop.getByTestId("usage-today").textContent()).toBe("Today 13k");
    const bars = drop.getByTestId("usage-daily").locator("li");
    expect(await bars.evaluateAll((els) => els.map((e) => [e.getAttribute("data-date"), e.getAttribute("data-tooltip")]))).toEqual([
      [day(6), day(6) + ": 1k"],
      [day(5), day(5) + ": 0"],
      [day(4), day(4) + ": 45k"],
      [day(3), day(3) + ": 2.3M"],
      [day(2), day(2) + ": 999"],
      [day(1), day(1) + ": 1.5B"],
      [day(0), day(0) + ": 13k"],
    ]);
    expect(await bars.last().getAttribute("class")).toBe("nv-today");
    if (process.env.NV_SHOTS) await page.screenshot({ path: join(process.env.NV_SHOTS, "nv-usage-drop.png") });
    await page.keyboard.press("Escape");
    await expect.poll(() => drop.count()).toBe(0);

    // A tool whose usage fails shows the reason; a click on the backdrop closes the drop-down.
    await rings(page).nth(1).click();
    await expect.poll(() => drop.locator(".nv-error").textContent()).toBe("Usage unavailable: the usage endpoint is down");
    expect(await drop.getByTestId("usage-daily").count()).toBe(0);
    await page.mouse.click(20, 780);
    await expect.poll(() => drop.count()).toBe(0);

    // The remote machine's ring opens that machine's figures.
    await machines.nth(0).getByTestId("usage-ring").click();
    await expect.poll(() => drop.locator(".nv-usage-drop-head").textContent()).toBe("UsageClaude Code on studio");
    expect(await drop.getByTestId("usage-window").allTextContents()).toEqual(["1w75%reset time unknown"]);
    expect(await drop.getByTestId("usage-daily").count()).toBe(0);
    await page.keyboard.press("Escape");
    await expect.poll(() => drop.count()).toBe(0);

    // The built-in usage command opens it too (the session's own tool is not live here: this computer's first).
    await page.locator(".nv-session-row", { hasText: "usage chat" }).click();
    const composer = page.getByTestId("composer");
    await composer.fill("/usage");
    await page.keyboard.press("Escape");
    await composer.press("Enter");
    await expect.poll(() => drop.locator(".nv-usage-drop-head").textContent()).toBe("UsageClaude Code");
    await page.keyboard.press("Escape");
    await expect.poll(() => drop.count()).toBe(0);
    // Closed, it opens again from the command: the store's flag went back.
    await composer.fill("/usage");
    await page.keyboard.press("Escape");
    await composer.press("Enter");
    await expect.poll(() => drop.count()).toBe(1);
    await page.keyboard.press("Escape");
    await expect.poll(() => drop.count()).toBe(0);

    // A machine that comes back is asked at once, and only it.
    await w.control.call("standin.received", { clear: true });
    await w.control.call("standin.emit", { event: { type: "machine_status", machine: { id: "m2", name: "laptop", sshTarget: "me@laptop", status: "connected", error: null } } });
    await expect.poll(() => machines.nth(1).getByTestId("usage-ring").getAttribute("data-tooltip")).toBe("Codex on laptop\nWeekly usage unknown");
    expect((await w.methodsSent()).filter((m) => m === "agents.usage" || m === "agents.detect")).toEqual(["agents.detect", "agents.usage"]);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("reads \"No agent\" when no tool on this computer is ready", async () => {
    await w.control.call("standin.fixture", { name: "tools", value: [tool("gemini", "Gemini", false)] });
    await w.control.call("standin.fixture", { name: "machines.list", value: [] });
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    const none = page.getByTestId("usage").getByText("No agent");
    await expect.poll(() => none.count(), { timeout: 20_000 }).toBe(1);
    expect(await none.getAttribute("data-tooltip")).toBe("No agent connected\nInstall or sign in to Claude Code or Codex");
    expect(await rings(page).count()).toBe(0);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});
