// The grid, the project screen and the orchestrator screen in Chromium against the real stand-in:
// packing and re-layouts that never reload an app frame, removing and sizing panels, drops refused
// from another project, hiding panels, and asking the orchestrator (with a failure that gives the
// text back) and its proposals.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { buildHost, openClient, openControl, startHost, type RunningHost } from "../integration/standin";
import { openApp, startHarness, type Harness } from "./harness";

const TOKEN = "integration-token";
let h: Harness;
let host: RunningHost;
let control: Awaited<ReturnType<typeof openControl>>;
let client: Awaited<ReturnType<typeof openClient>>["client"];
const ids: Record<string, string> = {};
let projectA = "";
let projectB = "";

async function session(projectId: string, cwd: string, name: string) {
  const s = (await client.call("agents.createSession", { projectId, cwd, tool: "standin" })) as { id: string };
  await client.call("sessions.rename", { sessionId: s.id, name });
  ids[name] = s.id;
}

beforeAll(async () => {
  host = await startHost(buildHost());
  control = await openControl(host.port);
  client = (await openClient(host.port)).client;
  h = await startHarness();
  const a = mkdtempSync(join(tmpdir(), "nv-grid-a-"));
  const b = mkdtempSync(join(tmpdir(), "nv-grid-b-"));
  projectA = ((await client.call("projects.add", { path: a })) as { id: string }).id;
  projectB = ((await client.call("projects.add", { path: b })) as { id: string }).id;
  await session(projectA, a, "alpha one");
  await session(projectA, a, "alpha two");
  await session(projectB, b, "beta one");
  await control.call("standin.putApp", { appId: "board", name: "Board", projectId: projectA, span: { cols: 2, rows: 1 } });
}, 120_000);

afterAll(async () => {
  control?.close();
  client?.close();
  await host?.stop();
  await h?.close();
});

const received = async (method: string) => ((await control.call("standin.received")) as { method?: string }[]).filter((e) => e.method === method).length;

async function page(): Promise<{ page: Page; problems: string[] }> {
  return openApp(h, { port: host.port, token: TOKEN });
}

describe("the orchestrator screen", () => {
  it("offers suggestions, gives the text back when asking fails, then starts and shows the conversation", { timeout: 60_000 }, async () => {
    const { page: p, problems } = await page();
    await p.locator("[data-testid=orchestrator-button]").click();
    await expect.poll(() => p.locator(".nv-suggestions").textContent()).toContain("This is your orchestrator. Ask it anything about this app or your sessions — try one:");
    expect(await p.locator(".nv-suggestion").allTextContents()).toEqual(["Create a project for me.", "What can you do as the orchestrator?", "How do I run and watch several sessions at once?"]);
    const input = p.getByLabel("Ask the orchestrator");
    await control.call("standin.gate", { method: "orchestrator.get", error: { code: "internal", message: "no agent today" } });
    await input.fill("plan my week");
    await input.press("Enter");
    await expect.poll(() => input.inputValue()).toBe("plan my week");
    await control.call("standin.gate", { method: "orchestrator.get" });
    await input.press("Enter");
    await expect.poll(() => p.locator(".nv-orchestrator-session .nv-user").first().textContent(), { timeout: 10_000 }).toContain("plan my week");
    expect(problems).toEqual([]);
    await p.context().close();
  });

  it("shows the orchestrator's proposals and resolves them", { timeout: 60_000 }, async () => {
    await control.call("standin.setProposals", { skills: [{ name: "weekly-review", content: "x", why: "You ask for this every Monday" }], mcps: [{ name: "calendar", command: "cal", args: [] }] });
    const { page: p } = await page();
    await p.locator("[data-testid=orchestrator-button]").click();
    await expect.poll(() => p.locator(".nv-proposal").count()).toBe(2);
    expect(await p.locator(".nv-proposal").first().textContent()).toContain("Orchestrator proposes skill weekly-reviewYou ask for this every Monday");
    expect(await p.locator(".nv-proposal").nth(1).textContent()).toContain("Orchestrator asks to install MCP server calendar");
    await control.call("standin.received", { clear: true });
    await p.locator(".nv-proposal", { hasText: "weekly-review" }).locator("button", { hasText: "Dismiss" }).click();
    await expect.poll(() => received("agents.resolveSkillProposal")).toBe(1);
    await p.context().close();
  });
});

describe("the grid", () => {
  it("packs panels, keeps the app frame alive through re-layouts, sizes and removes panels", { timeout: 90_000 }, async () => {
    await client.call("grid.set", { panels: [] });
    const { page: p, problems } = await page();
    await p.locator("[data-testid=grid-button]").click();
    await expect.poll(() => p.locator("section.nv-grid-screen").textContent()).toBe("Drag sessions and apps here from the sidebarThey keep running — this is another way to look at them");
    await p.context().close();

    await client.call("grid.set", { panels: [
      { kind: "session", sessionId: ids["alpha one"] }, { kind: "app", projectId: projectA, appId: "board" }, { kind: "session", sessionId: ids["alpha two"] },
    ] });
    const second = await page();
    const q = second.page;
    await q.locator("[data-testid=grid-button]").click();
    const grid = q.locator("section.nv-grid-screen");
    // About 1,000 px wide: two columns of room; the 2 × 1 board takes the second row.
    await expect.poll(() => grid.getAttribute("data-cols")).toBe("2");
    expect(await grid.getAttribute("data-rows")).toBe("2");
    const frameEl = await q.waitForSelector(`iframe[data-app-frame="${projectA}/board"]`, { state: "attached", timeout: 15_000 });
    const frame = (await frameEl.contentFrame())!;
    await frame.waitForSelector("body[data-ready='1']", { timeout: 15_000 });
    await frame.evaluate("window.stillHere = 'yes'");

    // Removing a session re-lays the grid; the frame moves but does not reload.
    await control.call("standin.received", { clear: true });
    await q.locator(`[data-panel="${ids["alpha two"]}"] button[aria-label="Remove from the grid (the session keeps running)"]`).click();
    await expect.poll(() => received("grid.set")).toBe(1);
    await expect.poll(() => q.locator(".nv-grid-cell").count()).toBe(2);
    // Sizing the board to 4 × 4: more than the room, so it stands at the room and the picker says so.
    const head = q.locator(`[data-app-panel="app:${projectA}/board"]`);
    await head.locator(".nv-size-picker > button").click();
    await q.getByRole("button", { name: "4 × 4" }).click();
    await expect.poll(() => head.locator(".nv-size-picker > button").textContent()).toBe("4×4");
    await expect.poll(() => grid.getAttribute("data-rows")).toBe("3");
    expect(await head.locator(".nv-size-picker > button").getAttribute("title")).toBe("Board: 4 × 4. This window fits 2 × 2, so it stands at that until there is room");
    await head.locator(".nv-size-picker > button").click();
    expect(await q.locator(".nv-size-menu").textContent()).toContain("This window fits up to 2 × 2. A larger panel stands at that until there is room.");
    expect(await q.locator(".nv-size-menu").textContent()).toContain("Use the default: 2 × 1, as the app recommends");
    await q.keyboard.press("Escape");
    expect(await frame.evaluate("window.stillHere")).toBe("yes");

    // Removing the app closes its view.
    await control.call("standin.received", { clear: true });
    await head.locator('button[aria-label="Remove from the grid (closes this view)"]').click();
    await expect.poll(() => received("apps.closeView")).toBe(1);
    await expect.poll(() => q.locator("iframe").count()).toBe(0);
    expect(second.problems).toEqual([]);
    expect(problems).toEqual([]);
    await q.context().close();
  });
});

describe("the project screen", () => {
  it("shows the project's panels, refuses another project's drag, hides and shows panels", { timeout: 60_000 }, async () => {
    const { page: p, problems } = await page();
    const projects = (await client.call("projects.list", {})) as { id: string; name: string }[];
    await p.locator(".nv-project-head .nv-project-name", { hasText: projects.find((x) => x.id === projectA)!.name }).click();
    const screen = p.locator("section.nv-project-screen");
    await expect.poll(() => screen.locator(".nv-grid-cell").count()).toBe(3);
    expect(await screen.locator(".nv-panel-name").allTextContents()).toEqual(["alpha one", "alpha two", "Board"]);

    // Another project's session gets no drop effect and no drop highlight; this project's does.
    const area = screen.locator(".nv-grid-area");
    const dragOver = (projectId: string) =>
      area.evaluate((el, args) => {
        const dt = new DataTransfer();
        dt.setData("application/x-qv-session", args.id);
        dt.setData("application/x-qv-of-project." + encodeURIComponent(args.projectId).toLowerCase(), "");
        el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
      }, { id: ids["beta one"], projectId });
    const highlighted = () => area.evaluate((el) => el.classList.contains("nv-drop-ok"));
    await dragOver(projectA);
    await expect.poll(highlighted, { timeout: 10_000 }).toBe(true);
    await dragOver(projectB);
    await expect.poll(highlighted, { timeout: 10_000 }).toBe(false);

    await screen.locator(`[data-panel="${ids["alpha one"]}"] button[aria-label="Hide from this screen (the session keeps running)"]`).click();
    await expect.poll(() => screen.locator(".nv-grid-cell").count()).toBe(2);
    const show = screen.locator(".nv-hidden-panels button", { hasText: "alpha one" });
    expect(await show.getAttribute("title")).toBe("Show alpha one on this screen again");
    await show.click();
    await expect.poll(() => screen.locator(".nv-grid-cell").count()).toBe(3);
    expect(problems).toEqual([]);
    await p.context().close();
  });
});
