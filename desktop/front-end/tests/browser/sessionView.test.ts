// The session view in Chromium against the real stand-in host: header badges and the background
// tasks list, the context gauge and worktree badge, the settings menu (also from the built-in
// model command), autocomplete of commands and files, the input history on visual lines, and the
// command runner from the header.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openApp } from "./harness";
import { TOKEN, startWorld, type World } from "./world";

let w: World;

beforeAll(async () => {
  w = await startWorld();
  const projectId = await w.project("viewed project");
  writeFileSync(join(w.dirs["viewed project"]!, "main.ts"), "");
  writeFileSync(join(w.dirs["viewed project"]!, "readme.md"), "");
  await w.session(projectId, "viewed", {
    context: { used: 170_000, window: 200_000, exactness: "exact" }, worktree: { path: "/w/feat", branch: "feat/x" },
    limit: { usedPercent: 91 }, goal: { objective: "Ship the parser", status: "active", iterations: 4 },
    backgroundTasks: [
      { id: "t1", kind: "shell", description: "dev server", status: "running", stoppable: true, stopsWithTurn: false },
      { id: "t2", kind: "agent", description: "lint", status: "failed", summary: "3 errors" },
    ],
  });
  await w.control.call("standin.fixture", {
    name: "models",
    value: { standin: [{ id: "fast", label: "Fast model", efforts: ["low", "high"], defaultEffort: null, tiers: [] }, { id: "deep", label: "Deep model", efforts: [], defaultEffort: null, tiers: [] }] },
  });
  await w.control.call("standin.fixture", { name: "commands", value: [{ name: "/review", description: "Review the diff" }, { name: "/security-review", description: "Look for holes" }] });
  // Started beside other browser files on a loaded machine.
}, 300_000);

afterAll(async () => {
  await w?.close();
});

describe("the session view", () => {
  it("shows the header badges, the task list, the gauge, and the settings menu", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    await page.locator(".nv-session-row", { hasText: "viewed" }).click({ timeout: 20_000 });
    const head = page.locator(".nv-session-head");
    await expect.poll(() => head.locator(".nv-head-chip").allTextContents()).toEqual(["Limit 91%", "GOAL · 4", "1 background"]);
    expect(await page.getByTestId("context-gauge").textContent()).toBe("Context 85%");
    expect(await page.locator(".nv-footer-chip").textContent()).toBe("⑂ feat/x");
    if (process.env.NV_SHOTS) await page.screenshot({ path: join(process.env.NV_SHOTS, "nv-session.png") });

    await head.getByRole("button", { name: "1 background" }).click();
    const tasks = page.getByRole("dialog", { name: "Background tasks" });
    expect(await tasks.locator(".nv-task").allTextContents()).toEqual(["shelldev serversurvives StoprunningStop", "agentlint3 errorsfailed"]);
    await w.control.call("standin.received", { clear: true });
    await tasks.getByRole("button", { name: "Stop" }).click();
    await expect.poll(w.methodsSent).toContain("agents.stopBackgroundTask");
    await page.keyboard.press("Escape");
    await expect.poll(() => tasks.count()).toBe(0);

    const settings = page.getByTestId("session-settings");
    expect(await settings.textContent()).toBe("Default · Normal");
    await settings.click();
    const menu = page.getByRole("menu", { name: "Session settings" });
    expect(await menu.locator(".nv-menu-head").allTextContents()).toEqual(["Model", "Permissions"]);
    await menu.getByRole("menuitemradio", { name: "Fast model" }).click();
    await expect.poll(() => settings.textContent()).toBe("Fast model · Normal");
    expect(await menu.locator(".nv-menu-head").allTextContents()).toEqual(["Model", "Effort", "Permissions"]);
    await menu.getByRole("menuitemradio", { name: /^Auto/ }).click();
    await expect.poll(() => settings.textContent()).toBe("Fast model · Auto");
    await page.keyboard.press("Escape");
    await expect.poll(() => menu.count()).toBe(0);

    // The built-in model command opens the menu and sends nothing.
    await w.control.call("standin.received", { clear: true });
    const composer = page.getByTestId("composer");
    await composer.fill("/model");
    await page.keyboard.press("Escape");
    await composer.press("Enter");
    await expect.poll(() => menu.count()).toBe(1);
    expect(await w.methodsSent()).not.toContain("agents.send");
    expect(await composer.inputValue()).toBe("");
    await page.keyboard.press("Escape");
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("keeps a selection made right after a completion, before the page drew a frame", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    await page.locator(".nv-session-row", { hasText: "viewed" }).click({ timeout: 20_000 });
    const composer = page.getByTestId("composer");
    await composer.click();
    await composer.pressSequentially("/rev");
    await expect.poll(() => page.getByTestId("completion").getByRole("option").count()).toBe(2);
    // Tab picks "/review" and the user selects everything before the page draws its next frame, as
    // on a page that stalls, where the keys pressed meanwhile all come before that frame.
    const after = await composer.evaluate(async (el: HTMLTextAreaElement) => {
      el.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true }));
      // The key's own work is done (the page draws the picked text); the next key comes before a frame.
      await Promise.resolve();
      el.select();
      await new Promise((frame) => requestAnimationFrame(frame));
      await new Promise((frame) => requestAnimationFrame(frame));
      return { value: el.value, start: el.selectionStart, end: el.selectionEnd };
    });
    expect(after).toEqual({ value: "/review ", start: 0, end: 8 });
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("completes commands and files, recalls history on the first visual line, and opens the command runner", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    await page.locator(".nv-session-row", { hasText: "viewed" }).click({ timeout: 20_000 });
    const composer = page.getByTestId("composer");
    const list = page.getByTestId("completion");
    await composer.click();
    await composer.pressSequentially("/rev");
    await expect.poll(() => list.getByRole("option").allTextContents()).toEqual(["/reviewReview the diff", "/security-reviewLook for holes"]);
    await composer.press("ArrowUp");
    expect(await list.getByRole("option", { selected: true }).textContent()).toContain("/security-review");
    await composer.press("ArrowDown");
    await composer.press("Tab");
    expect(await composer.inputValue()).toBe("/review ");
    await composer.fill("");
    await composer.pressSequentially("look at @mai");
    await expect.poll(() => list.getByRole("option").allTextContents()).toEqual(["main.ts"]);
    await composer.press("Enter");
    expect(await composer.inputValue()).toBe("look at @main.ts ");
    await composer.press("Enter");
    await expect.poll(() => page.getByTestId("assistant-row").count(), { timeout: 15_000 }).toBe(1);

    // ↑ inside a multi-line draft moves the caret; on the first line it recalls the message sent.
    await composer.fill("one\ntwo");
    await composer.press("ArrowUp");
    expect(await composer.inputValue()).toBe("one\ntwo");
    await composer.press("ArrowUp");
    expect(await composer.inputValue()).toBe("look at @main.ts ");
    await composer.press("ArrowDown");
    expect(await composer.inputValue()).toBe("one\ntwo");

    await page.getByRole("button", { name: "Saved commands" }).click();
    await expect.poll(() => page.getByTestId("command-runner-backdrop").count()).toBe(1);
    await page.getByTestId("command-runner-backdrop").click({ position: { x: 5, y: 5 } });
    await expect.poll(() => page.getByTestId("command-runner-backdrop").count()).toBe(0);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});
