// The frame around the views in Chromium against the real stand-in host: the build bar and its
// dialogs driven by build snapshots from the bridge's test double, the update relaunch, the command
// palette, app links, window dragging, the global shortcut and the theme's accent.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { buildHost, openClient, openControl, startHost, type RunningHost } from "../integration/standin";
import { bridgeCalls, openApp, startHarness, toastsShown, type Harness } from "./harness";
import { PRESETS } from "../../src/views/appearance/themePresets";

const TOKEN = "integration-token";
let h: Harness;
let host: RunningHost;
let control: Awaited<ReturnType<typeof openControl>>;
let client: Awaited<ReturnType<typeof openClient>>["client"];

const app = { commit: "aaa111", version: "0.2.0", builtAt: "200" };
const running = { commit: "bbb222", version: "0.1.0", builtAt: "100", bundlePath: "/opt/Old.app" };
const keeperSnapshot = { mode: "keeper", app, host: running, keeper: running, sameBuild: false, keeperSameBuild: false, keepsAgents: true };

beforeAll(async () => {
  host = await startHost(buildHost());
  control = await openControl(host.port);
  client = (await openClient(host.port)).client;
  const work = mkdtempSync(join(tmpdir(), "nv-shell-"));
  const project = (await client.call("projects.add", { path: work })) as { id: string };
  for (const name of ["alpha shell", "beta shell"]) {
    const s = (await client.call("agents.createSession", { projectId: project.id, cwd: work, tool: "standin" })) as { id: string };
    await client.call("sessions.rename", { sessionId: s.id, name });
  }
  h = await startHarness();
});

afterAll(async () => {
  control?.close();
  client?.close();
  await host?.stop();
  await h?.close();
});

// scripts/screens.sh asks for pictures of the bar and its dialog.
async function shot(page: Page, name: string) {
  if (process.env.NV_SHOTS) await page.screenshot({ path: join(process.env.NV_SHOTS, name + ".png") });
}

const emit = (page: Page, event: string, payload: unknown) => page.evaluate(([e, p]) => globalThis.__nvFake!.emit(e as string, p), [event, payload] as const);
const fail = (page: Page, cmd: string, text: string) => page.evaluate(([c, t]) => globalThis.__nvFake!.handle(c, () => Promise.reject(t)), [cmd, text] as const);

async function ready(page: Page) {
  await expect.poll(() => page.locator(".nv-session-row", { hasText: "alpha shell" }).count(), { timeout: 20_000 }).toBe(1);
}

describe("the build bar", () => {
  it("offers the switch with its confirmation, shows a failed request, the swap's phases and a dismissal", async () => {
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN }, { host_build: keeperSnapshot, switch_host_build: null, background_mode: false });
    await ready(page);
    const bar = page.getByTestId("build-bar");
    await expect.poll(() => bar.getAttribute("data-kind")).toBe("other");
    await shot(page, "6-build-bar");
    expect(await page.locator("#host-build-text").textContent()).toBe(
      "The agent host is running build bbb222 (0.1.0) from /opt/Old.app. This window is build aaa111 (0.2.0).",
    );
    // busy is absent: the switch asks first, and Escape cancels without switching.
    await bar.getByRole("button", { name: "Switch to this build" }).click();
    const dialog = page.getByTestId("switch-dialog");
    await expect.poll(() => dialog.textContent()).toContain("Agents keep running and this window reconnects in a moment.");
    await shot(page, "6-switch-dialog");
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await bridgeCalls(page, "switch_host_build")).toEqual([]);
    // Confirmed, the request fails: its text stays in the bar.
    await fail(page, "switch_host_build", "the keeper refused the switch");
    await bar.getByRole("button", { name: "Switch to this build" }).click();
    await dialog.getByRole("button", { name: "Switch" }).click();
    await expect.poll(() => bar.locator(".nv-build-error").textContent()).toBe("the keeper refused the switch");
    // A swap in progress shows its phase and no buttons; a failed one is an alert with Try again.
    await emit(page, "host-build", { ...keeperSnapshot, swap: { phase: "draining", startedAt: 7 } });
    await expect.poll(() => page.locator("#host-build-text").textContent()).toBe("Letting running calls finish (up to 10 seconds)…");
    expect(await bar.getByRole("button").count()).toBe(0);
    await emit(page, "host-build", { ...keeperSnapshot, swap: { phase: "failed", message: "port in use\nstack", rolledBack: true, startedAt: 7 } });
    await expect.poll(() => bar.getAttribute("role")).toBe("alert");
    expect(await page.locator("#host-build-text").textContent()).toBe("Could not switch builds: port in use. The previous build was started again.");
    expect(await bar.getByRole("button", { name: "Try again" }).count()).toBe(1);
    await bar.getByRole("button", { name: "Dismiss" }).click();
    await expect.poll(() => bar.count()).toBe(0);
    // The same builds on both sides end the dismissal; a later difference shows again.
    await emit(page, "host-build", { ...keeperSnapshot, sameBuild: true, keeperSameBuild: true });
    await emit(page, "host-build", { ...keeperSnapshot, host: { commit: "ccc", version: "0.3.0" } });
    await expect.poll(() => page.locator("#host-build-text").textContent()).toBe("This window is an older build (0.2.0, aaa111) than the one running (0.3.0, ccc).");
    expect(await bar.getByRole("button", { name: "Switch back to this build" }).count()).toBe(1);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("switches by itself after a relaunch when nothing runs, and restarts a keeper left behind", async () => {
    const relaunched = { ...keeperSnapshot, relaunched: true, busy: false };
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN }, { host_build: relaunched, switch_host_build: null, restart_keeper: null });
    await ready(page);
    await expect.poll(() => bridgeCalls(page, "switch_host_build")).toEqual([null]);
    // Decided once per page: another snapshot does not switch again.
    await emit(page, "host-build", { ...relaunched, swap: { phase: "failed", startedAt: 1 } });
    await emit(page, "host-build", relaunched);
    await emit(page, "host-build", { ...relaunched, sameBuild: true, swap: { phase: "done", keeperMessage: "agents still running", target: app } });
    const bar = page.getByTestId("build-bar");
    await expect.poll(() => bar.getAttribute("data-kind")).toBe("keeper_later");
    expect(await bridgeCalls(page, "switch_host_build")).toHaveLength(1);
    await fail(page, "restart_keeper", "keeper busy");
    await bar.getByRole("button", { name: "Restart completely" }).click();
    const dialog = page.getByTestId("restart-dialog");
    await dialog.getByRole("button", { name: "Restart completely" }).click();
    await expect.poll(() => bar.locator(".nv-build-error").textContent()).toBe("keeper busy");
    expect(await bar.getByRole("button", { name: "Restart completely" }).count()).toBe(1);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("shows no bar in direct mode", async () => {
    const { page } = await openApp(h, { port: host.port, token: TOKEN }, { host_build: { mode: "direct", sameBuild: false } });
    await ready(page);
    await emit(page, "host-build", { mode: "direct", sameBuild: false });
    expect(await page.getByTestId("build-bar").count()).toBe(0);
    await page.context().close();
  });
});

describe("the update relaunch", () => {
  it("applies an installed update by itself once the host is idle, and says to restart when it cannot", async () => {
    await control.call("standin.setUpdate", { status: { current: "0.1.0", latest: "9.9.9", newer: true, phase: "restart_required", autoApply: true } });
    const idle = { mode: "keeper", app, host: app, keeper: app, sameBuild: true, keeperSameBuild: true, busy: false };
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN }, {
      host_build: idle,
      relaunch_info: { ready: true, reason: "", version: "9.9.9", bundlePath: "/opt/New.app" },
      apply_update_relaunch: null,
    });
    await ready(page);
    await expect.poll(() => bridgeCalls(page, "apply_update_relaunch"), { timeout: 10_000 }).toHaveLength(1);
    expect(await page.getByTestId("update-line").textContent()).toContain("9.9.9 installed");
    await page.context().close();

    const second = await openApp(h, { port: host.port, token: TOKEN }, { host_build: { ...idle, busy: true } }, { relaunch_info: "no bundle to relaunch into" });
    await ready(second.page);
    await expect.poll(() => second.page.getByTestId("update-line").textContent()).toBe("Restart Norvanta to finish updating to 9.9.9");
    expect(await second.page.getByTestId("update-line").getAttribute("data-tooltip")).toBe("no bundle to relaunch into");
    expect(await bridgeCalls(second.page, "apply_update_relaunch")).toEqual([]);
    await control.call("standin.setUpdate", { status: { current: "0.1.0", latest: null, newer: false, phase: "idle", autoApply: false } });
    expect([...problems, ...second.problems]).toEqual([]);
    await second.page.context().close();
  });
});

describe("the frame", () => {
  it("drives the palette by keyboard, drags the window from the header and answers the global shortcut", async () => {
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN }, {
      "plugin:global-shortcut|is_registered": false,
      "plugin:global-shortcut|register": null,
      "plugin:window|start_dragging": null,
      take_app_links: ["norvanta://app?url=http://example.com/app"],
    });
    await ready(page);
    // A link the window queued before the page listened is drained at start.
    await expect.poll(() => toastsShown(page)).toContain(
      "Ignored a link Norvanta cannot open: Only https links and files on this machine can be imported: http://example.com/app",
    );
    await expect.poll(() => bridgeCalls(page, "plugin:global-shortcut|register")).toEqual([{ shortcut: "CommandOrControl+Shift+A" }]);

    await page.getByTestId("waiting-counter").focus();
    await page.keyboard.press("Control+k");
    const palette = page.getByTestId("palette");
    await expect.poll(() => palette.count()).toBe(1);
    await page.keyboard.type("beta");
    await expect.poll(() => palette.locator("li").first().textContent()).toContain("beta shell");
    await page.keyboard.press("Enter");
    await expect.poll(() => palette.count()).toBe(0);
    await expect.poll(() => page.locator(".nv-session-head h2").textContent()).toBe("beta shell");
    // Reopened, the query is empty; an action runs from the list.
    await page.keyboard.press("Control+k");
    expect(await page.locator(".nv-palette-input").inputValue()).toBe("");
    await page.keyboard.type("zzzz-nothing");
    await expect.poll(() => palette.locator(".nv-palette-empty").textContent()).toBe("No results");
    await page.locator(".nv-palette-input").fill("go back");
    await page.keyboard.press("Enter");
    await expect.poll(() => palette.count()).toBe(0);
    // Closing hands the focus back to where it was before the palette.
    await page.getByTestId("waiting-counter").focus();
    await page.keyboard.press("Control+k");
    await expect.poll(() => palette.count()).toBe(1);
    await page.keyboard.press("Escape");
    await expect.poll(() => palette.count()).toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("data-testid"))).toBe("waiting-counter");

    // A press on the header's empty part moves the window; one on a button does not.
    const header = page.locator(".nv-header");
    const box = (await header.boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await expect.poll(() => bridgeCalls(page, "plugin:window|start_dragging")).toHaveLength(1);
    await page.getByRole("button", { name: "Settings" }).first().dispatchEvent("mousedown");
    expect(await bridgeCalls(page, "plugin:window|start_dragging")).toHaveLength(1);
    await fail(page, "plugin:window|start_dragging", "no pointer");
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await expect.poll(() => toastsShown(page)).toContain("Could not move window: no pointer");

    // Pressed (not released) brings the window up.
    await emit(page, "global-shortcut", { shortcut: "CommandOrControl+Shift+A", state: "Released" });
    await emit(page, "global-shortcut", { shortcut: "CommandOrControl+Shift+A", state: "Pressed" });
    await expect.poll(() => bridgeCalls(page, "focus_window")).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  // A loaded page may run the composer's wish to take the focus of a session just opened long after
  // the opening, behind the user's keys: here the keys come in the same task as the opening, before
  // any timer. The focus they moved stays theirs.
  it("hands the focus back to where it was when a palette opened after a session closes, however late the session's composer asks for it", async () => {
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN });
    await ready(page);
    const row = (name: string) => page.locator(".nv-session-row", { hasText: name });
    // Opened once, the session wakes and stays live.
    await row("alpha shell").click();
    await expect.poll(() => page.locator(".nv-session-head h2").textContent()).toBe("alpha shell");
    await expect.poll(() => page.locator(".nv-main").getByText(/Dormant|Waking/).count()).toBe(0);
    await row("beta shell").click();
    await expect.poll(() => page.locator(".nv-session-head h2").textContent()).toBe("beta shell");
    // The palette's code is loaded at its first opening.
    await page.keyboard.press("Control+k");
    await expect.poll(() => page.getByTestId("palette").count()).toBe(1);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByTestId("palette").count()).toBe(0);
    await page.evaluate(async () => {
      const settle = async () => {
        for (let i = 0; i < 5; i++) await Promise.resolve();
      };
      const key = (init: KeyboardEventInit) => window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
      const alpha = [...document.querySelectorAll<HTMLElement>(".nv-session-row")].find((r) => r.textContent?.includes("alpha shell"))!;
      alpha.click();
      await settle();
      document.querySelector<HTMLElement>('[data-testid="waiting-counter"]')!.focus();
      key({ key: "k", ctrlKey: true });
      await settle();
      if (!document.querySelector('[data-testid="palette"]')) throw new Error("the palette did not open");
      key({ key: "Escape" });
      await settle();
      if (document.querySelector('[data-testid="palette"]')) throw new Error("the palette did not close");
    });
    await expect.poll(() => page.locator(".nv-session-head h2").textContent()).toBe("alpha shell");
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-testid"))).toBe("waiting-counter");
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("applies the accent from the preferences and caches the theme for the next first paint", async () => {
    await client.call("prefs.set", { patch: { accent: "#ff3366" } });
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN }, { "plugin:window|set_theme": null, "plugin:window|set_background_color": null });
    await ready(page);
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.accent)).toBe("#ff3366");
    const look = await page.evaluate(() => ({
      focus: document.documentElement.style.getPropertyValue("--color-focus"),
      selection: document.documentElement.style.getPropertyValue("--color-selection"),
      cached: JSON.parse(localStorage.getItem("qv-theme") ?? "null"),
    }));
    expect(look.focus).toBe("#ff3366");
    expect(look.selection).toBe("color-mix(in oklab, #ff3366 35%, transparent)");
    expect(look.cached).toMatchObject({ mode: "dark", dark: { id: "dark", accent: "#ff3366" }, light: { id: "light" } });
    await expect.poll(() => bridgeCalls(page, "plugin:window|set_theme")).toContainEqual({ theme: "dark" });
    const colours = (await bridgeCalls(page, "plugin:window|set_background_color")) as { color: number[] }[];
    expect(colours.at(-1)?.color).toHaveLength(3);
    // A value that is not a colour drops the accent and the variables it set, also those the
    // cached theme set at start: the preset's own values are back.
    await client.call("prefs.set", { patch: { accent: "not a colour" } });
    await page.reload();
    await ready(page);
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.accent ?? null)).toBeNull();
    const after = await page.evaluate(() => ({
      accent: document.documentElement.style.getPropertyValue("--color-accent"),
      focus: document.documentElement.style.getPropertyValue("--color-focus"),
      selection: document.documentElement.style.getPropertyValue("--color-selection"),
    }));
    expect(after).toEqual({ accent: "", focus: PRESETS[0].tokens.focus, selection: PRESETS[0].tokens.selection });
    await client.call("prefs.set", { patch: { accent: null } });
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("quits from the quit dialog with Enter once the focus left its buttons", async () => {
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN });
    await ready(page);
    await emit(page, "quit-requested", null);
    const dialog = page.getByTestId("quit-dialog");
    await expect.poll(() => dialog.count()).toBe(1);
    // On the default button Enter is the button's own; from nowhere it confirms.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press("Enter");
    await expect.poll(() => bridgeCalls(page, "quit_app")).toHaveLength(1);
    expect(await bridgeCalls(page, "quit_and_stop_agents")).toEqual([]);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});
