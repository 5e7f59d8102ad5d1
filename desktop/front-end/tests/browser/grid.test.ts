// The grid, the project screen and the orchestrator screen in Chromium against the real stand-in:
// packing and re-layouts that never reload an app frame, removing and sizing panels, drops refused
// from another project, hiding panels, and asking the orchestrator (with a failure that gives the
// text back) and its proposals. App frames in their layer: no reload when moving between the grid,
// the app's own view and the project screen (under text zoom), hidden frames out of reach, focus
// passing through slots, and drags that reach the panels through frames with the shields shown.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Frame, Page } from "playwright-core";
import { buildHost, openClient, openControl, startHost, type RunningHost } from "../integration/standin";
import { openApp, startHarness, untilStill, type Harness } from "./harness";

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
  await control.call("standin.putApp", { appId: "tally", name: "Tally" });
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

/**
 * A new project of `count` sessions named `prefix` and a two-digit number (with `more` done to it
 * first), and a page showing its project screen with every panel placed.
 */
async function projectScreenOf(prefix: string, count: number, more?: (projectId: string) => Promise<void>) {
  const dir = mkdtempSync(join(tmpdir(), "nv-grid-" + prefix + "-"));
  const projectId = ((await client.call("projects.add", { path: dir })) as { id: string }).id;
  const names = Array.from({ length: count }, (_, i) => prefix + " " + String(i).padStart(2, "0"));
  for (const name of names) await session(projectId, dir, name);
  await more?.(projectId);
  const { page: p, problems } = await page();
  const projects = (await client.call("projects.list", {})) as { id: string; name: string }[];
  await p.locator(".nv-project-head .nv-project-name", { hasText: projects.find((x) => x.id === projectId)!.name }).click();
  const screen = p.locator("section.nv-project-screen");
  const apps = (await client.call("apps.list", {}) as { projectId: string | null }[]).filter((a) => a.projectId === projectId).length;
  await expect.poll(() => screen.locator(".nv-grid-cell").count()).toBe(count + apps);
  return { p, problems, screen, names, projectId };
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
    expect(await head.locator(".nv-size-picker > button").getAttribute("data-tooltip")).toBe("Board: 4 × 4. This window fits 2 × 2, so it stands at that until there is room");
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

describe("the grid of many panels", () => {
  // Two columns in this window, so eight rows: they were once squeezed into it, 80 px each.
  it("scrolls a grid of more rows than fit instead of squeezing them, telling of a turn that ends out of view", { timeout: 60_000 }, async () => {
    const dir = mkdtempSync(join(tmpdir(), "nv-grid-g-"));
    const projectG = ((await client.call("projects.add", { path: dir })) as { id: string }).id;
    const names = Array.from({ length: 16 }, (_, i) => "gee " + i);
    for (const name of names) await session(projectG, dir, name);
    await client.call("grid.set", { panels: names.map((n) => ({ kind: "session", sessionId: ids[n] })) });
    try {
      const { page: p, problems } = await page();
      await p.locator("[data-testid=grid-button]").click();
      const screen = p.locator("section.nv-grid-screen");
      await expect.poll(() => screen.locator(".nv-grid-cell").count()).toBe(16);
      expect(await screen.getAttribute("data-rows")).toBe("8");
      const heights = await screen.locator(".nv-grid-cell").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height));
      expect(Math.min(...heights)).toBeGreaterThanOrEqual(160);
      const area = screen.locator(".nv-grid-area");
      expect(await area.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
      // A turn that ends in a panel out of view gets a notice, which stays until the panel shows.
      const notice = p.getByTestId("notice").filter({ hasText: "gee 15" });
      await client.call("agents.send", { sessionId: ids["gee 15"], text: "hello" });
      await expect.poll(() => notice.count()).toBe(1);
      await p.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      expect(await notice.count()).toBe(1);
      await area.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
      await expect.poll(() => notice.count()).toBe(0);
      // The last panel's header shows at the foot of the scrolled grid.
      await expect.poll(() => p.evaluate((id) => {
        const head = document.querySelector(`[data-panel="${id}"] .nv-panel-name`)!.getBoundingClientRect();
        return document.elementFromPoint(head.left + 5, head.top + head.height / 2)?.closest("[data-panel]")?.getAttribute("data-panel");
      }, ids["gee 15"]!)).toBe(ids["gee 15"]);
      expect(problems).toEqual([]);
      await p.context().close();
    } finally {
      await client.call("grid.set", { panels: [] });
    }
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
    expect(await show.getAttribute("data-tooltip")).toBe("Show alpha one on this screen again");
    await show.click();
    await expect.poll(() => screen.locator(".nv-grid-cell").count()).toBe(3);
    expect(problems).toEqual([]);
    await p.context().close();
  });

  it("folds a panel's message box until the pointer comes near the panel's foot, and keeps it open with the setting off", { timeout: 60_000 }, async () => {
    const { page: p, problems } = await page();
    const projects = (await client.call("projects.list", {})) as { id: string; name: string }[];
    await p.locator(".nv-project-head .nv-project-name", { hasText: projects.find((x) => x.id === projectA)!.name }).click();
    const panel = p.locator(`section.nv-project-screen [data-panel="${ids["alpha one"]}"]`);
    await panel.locator(".nv-composer-dock").waitFor();
    // How far the message box's top stands above the panel's foot, once its move has ended.
    const risen = () =>
      panel.evaluate(async (el) => {
        const dock = el.querySelector(".nv-composer-dock")!;
        await Promise.all(dock.getAnimations().map((a) => a.finished));
        return el.getBoundingClientRect().bottom - dock.getBoundingClientRect().top;
      });
    const open = await panel.locator(".nv-composer-dock").evaluate((el) => el.getBoundingClientRect().height);
    expect(await risen()).toBeLessThan(30);
    const box = (await panel.boundingBox())!;
    await p.mouse.move(box.x + box.width / 2, box.y + box.height - 10);
    await expect.poll(risen).toBeGreaterThanOrEqual(open);
    await p.mouse.move(5, 5);
    await expect.poll(risen).toBeLessThan(30);

    await p.getByRole("button", { name: "Settings", exact: true }).click();
    await p.locator(".nv-settings-nav button", { hasText: "Appearance" }).click();
    await p.getByRole("checkbox", { name: /^Fold the message box in the grid and on project screens/ }).uncheck();
    await p.keyboard.press("Escape");
    await expect.poll(risen).toBeGreaterThanOrEqual(open);
    expect(problems).toEqual([]);
    await p.context().close();
  });

  // A project of more sessions than panels fit: before, the rows were squeezed to slivers of a few
  // pixels (past some count, to negative sizes with the last row thousands of pixels tall), and every
  // panel loaded and drew its conversation at once.
  it("scrolls a project of more panels than fit, none squeezed, loading and drawing conversations only near the view", { timeout: 120_000 }, async () => {
    const loadsBefore = await received("messages.load");
    const { p, problems, screen, names } = await projectScreenOf("delta", 60, async () => {
      for (const name of ["delta 00", "delta 59"]) await control.call("standin.seedMessages", { sessionId: ids[name], count: 5 });
    });
    const panel = (name: string) => screen.locator(`[data-panel="${ids[name]}"]`);
    await expect.poll(() => panel(names[0]!).locator(".nv-stream .nv-row").count()).toBeGreaterThan(0);

    const cols = Number(await screen.getAttribute("data-cols"));
    const boxes = await screen.locator(".nv-grid-cell").evaluateAll((els) => els.map((e) => e.getBoundingClientRect()).map((r) => ({ top: r.top, bottom: r.bottom })));
    expect(Math.min(...boxes.map((b) => b.bottom - b.top))).toBeGreaterThanOrEqual(160);
    expect(boxes.every((b, i) => i < cols || b.top >= boxes[i - cols]!.bottom)).toBe(true);
    const area = screen.locator(".nv-grid-area");
    expect(await area.evaluate((el) => el.scrollHeight > el.clientHeight + 160)).toBe(true);
    // Far below the view, a panel shows its header alone and has not asked for its conversation.
    expect(await panel(names.at(-1)!).locator(".nv-panel-name").textContent()).toBe(names.at(-1));
    expect(await panel(names.at(-1)!).locator(".nv-stream").count()).toBe(0);
    expect((await received("messages.load")) - loadsBefore).toBeLessThan(30);

    await area.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
    await expect.poll(() => panel(names.at(-1)!).locator(".nv-stream .nv-row").count()).toBeGreaterThan(0);
    // Those drawn before stay drawn.
    expect(await panel(names[0]!).locator(".nv-stream .nv-row").count()).toBeGreaterThan(0);
    expect(problems).toEqual([]);
    await p.context().close();
  });

  it("tells of a turn that ends in a panel scrolled out of view, and lets the notice go once the panel shows", { timeout: 120_000 }, async () => {
    const { p, problems, screen } = await projectScreenOf("eta", 12);
    expect(await screen.locator(".nv-grid-area").evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
    const notice = (name: string) => p.getByTestId("notice").filter({ hasText: name });

    await client.call("agents.send", { sessionId: ids["eta 11"], text: "hello" });
    await expect.poll(() => notice("eta 11").count()).toBe(1);
    // It stays while the panel is out of view (the screen's own frames come and go meanwhile).
    await p.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    expect(await notice("eta 11").count()).toBe(1);
    await screen.locator(".nv-grid-area").evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
    await expect.poll(() => notice("eta 11").count()).toBe(0);
    expect(problems).toEqual([]);
    await p.context().close();
  });

  it("changes nothing but the streaming session's stream while an answer streams into one of its panels", { timeout: 90_000 }, async () => {
    const dir = mkdtempSync(join(tmpdir(), "nv-grid-c-"));
    const projectC = ((await client.call("projects.add", { path: dir })) as { id: string }).id;
    // Both work already, so the stream changes no state they show.
    for (const name of ["gamma streams", "gamma still"]) {
      await session(projectC, dir, name);
      await control.call("standin.patch", { kind: "session", id: ids[name], fields: { state: "working" } });
    }
    await control.call("standin.seedMessages", { sessionId: ids["gamma still"], count: 20 });
    const { page: p, problems } = await page();
    const projects = (await client.call("projects.list", {})) as { id: string; name: string }[];
    await p.locator(".nv-project-head .nv-project-name", { hasText: projects.find((x) => x.id === projectC)!.name }).click();
    const screen = p.locator("section.nv-project-screen");
    await expect.poll(() => screen.locator(".nv-grid-cell").count()).toBe(2);
    await expect.poll(() => screen.locator(`[data-panel="${ids["gamma still"]}"] .nv-stream .nv-row`).count()).toBeGreaterThan(0);
    // The other panel's own opening is over first: on a slow page it measures the rows around its
    // view and pins its question long after its first rows show.
    await untilStill(p, `[data-panel="${ids["gamma still"]}"]`);
    const id = ids["gamma streams"];
    // Each observer call holds the changes of one drawing.
    await p.evaluate(() => {
      const seen: string[][] = [];
      const where = (n: Node) => {
        const el = n instanceof Element ? n : n.parentElement;
        const panel = el?.closest("[data-panel]")?.getAttribute("data-panel") ?? "screen";
        return panel + (el?.closest(".nv-stream") ? " stream" : "") + " " + (el ? el.className || el.outerHTML.slice(0, 80) : n.nodeName);
      };
      new MutationObserver((records) => {
        seen.push(records.map((r) => where(r.target) + " " + r.type + " " + (r.attributeName ?? "")));
      }).observe(document.querySelector(".nv-project-screen")!, { subtree: true, attributes: true, childList: true, characterData: true });
      (window as unknown as { screenChanges: string[][] }).screenChanges = seen;
    });
    // Over a second of deltas, many frames on any machine.
    await control.call("standin.stream", { sessionId: id, count: 300, perSecond: 200, text: "word " });
    const streamed = screen.locator(`[data-panel="${id}"] [data-testid="assistant-row"]`);
    await expect.poll(() => streamed.last().textContent(), { timeout: 30_000 }).toBe("word ".repeat(300).trim());
    await expect.poll(() => screen.locator(`[data-panel="${id}"] [data-testid="activity-row"]`).count(), { timeout: 30_000 }).toBe(0);
    const drawn = (await p.evaluate(() => (window as unknown as { screenChanges: string[][] }).screenChanges)) as string[][];
    const outside = drawn.map((batch) => batch.filter((c) => !/^\S+ stream /.test(c))).filter((batch) => batch.length > 0);
    // Nothing outside the streams in the other panel or the screen's head; the streaming panel
    // around its stream redrew when the answer's row came and when the turn ended, never between.
    expect(outside.flat().filter((c) => !c.startsWith(id + " "))).toEqual([]);
    expect(outside.length).toBeLessThanOrEqual(2);
    expect(problems).toEqual([]);
    await p.context().close();
  });
});

/** The frame of a pinned view in the layer, once its app is ready. */
async function readyFrame(p: Page, viewKey: string): Promise<Frame> {
  const el = await p.waitForSelector(`[data-frame-place="${viewKey}"] iframe`, { state: "attached", timeout: 15_000 });
  const frame = (await el.contentFrame())!;
  await frame.waitForSelector("body[data-ready='1']", { timeout: 15_000 });
  return frame;
}

/** Marks the frame element and the page inside it; a new element or a reload loses the mark. */
async function mark(p: Page, viewKey: string) {
  const el = (await p.$(`[data-frame-place="${viewKey}"] iframe`))!;
  await el.evaluate((e, k) => ((e as unknown as { nvMark: string }).nvMark = k), viewKey);
  await (await el.contentFrame())!.evaluate((k) => ((window as unknown as { stillHere: string }).stillHere = k), viewKey);
}

/** The element's mark, the page's mark and how often the page loaded. */
async function marks(p: Page, viewKey: string): Promise<unknown[]> {
  const el = (await p.$(`[data-frame-place="${viewKey}"] iframe`))!;
  const own = await el.evaluate((e) => (e as unknown as { nvMark?: string }).nvMark ?? null);
  const inside = await (await el.contentFrame())!.evaluate(() => [(window as unknown as { stillHere?: string }).stillHere ?? null, document.body.dataset.loads]);
  return [own, ...inside];
}

/** How far the frame's box is from its slot's box, in page pixels (Infinity without a slot). */
function offSlot(p: Page, viewKey: string): Promise<number> {
  return p.evaluate((k) => {
    const place = document.querySelector(`[data-frame-place="${k}"]`)?.getBoundingClientRect();
    const slot = document.querySelector(`[data-frame-slot="${k}"]`)?.getBoundingClientRect();
    if (!place || !slot || slot.width === 0) return Infinity;
    return Math.max(...(["left", "top", "width", "height"] as const).map((s) => Math.abs(place[s] - slot[s])));
  }, viewKey);
}

const hiddenState = (p: Page, viewKey: string) =>
  p.evaluate((k) => {
    const place = document.querySelector<HTMLElement>(`[data-frame-place="${k}"]`)!;
    const frame = place.querySelector("iframe")!;
    frame.focus();
    return { mode: place.dataset.frameMode, inert: place.inert, visibility: getComputedStyle(frame).visibility, focused: document.activeElement === frame };
  }, viewKey);

const shields = (p: Page) =>
  p.evaluate(() => [...document.querySelectorAll<HTMLElement>("[data-drag-shield]")].map((s) => s.dataset.dragShield + (s.classList.contains("nv-dimmed") ? " dimmed" : "")).sort());

describe("app frames in their layer", () => {
  it("never reloads a frame moving between the grid, the app's own view and the project screen, or re-laying the grid", { timeout: 120_000 }, async () => {
    // Under a text zoom, so the frames' places are measured in page pixels and divided back.
    await client.call("prefs.set", { patch: { textSize: 1.25 } });
    try {
      await client.call("grid.set", { panels: [
        { kind: "session", sessionId: ids["alpha one"] }, { kind: "app", projectId: projectA, appId: "board" }, { kind: "session", sessionId: ids["alpha two"] },
      ] });
      const { page: p, problems } = await page();
      const gridKey = `grid:${projectA}/board`;
      const ownKey = `${projectA}/board`;
      await p.locator("[data-testid=grid-button]").click();
      await readyFrame(p, gridKey);
      await mark(p, gridKey);
      await expect.poll(() => offSlot(p, gridKey)).toBeLessThan(1);
      expect(await marks(p, gridKey)).toEqual([gridKey, gridKey, "1"]);

      // The app's own view: a frame of its own fills the screen; the grid's stays alive out of sight.
      await p.locator(`[data-app-panel="app:${ownKey}"] button`, { hasText: "Open" }).click();
      await readyFrame(p, ownKey);
      await mark(p, ownKey);
      expect(await p.locator(`[data-frame-place="${ownKey}"]`).getAttribute("data-frame-mode")).toBe("full");
      await expect.poll(() => offSlot(p, ownKey)).toBeLessThan(1);
      expect(await hiddenState(p, gridKey)).toEqual({ mode: "hidden", inert: true, visibility: "hidden", focused: false });
      expect(await marks(p, gridKey)).toEqual([gridKey, gridKey, "1"]);

      // Back to the project, where the same frame stands in the app's panel.
      await p.locator(".nv-app-head .nv-close").click();
      await expect.poll(() => p.locator("section.nv-project-screen .nv-grid-cell").count()).toBe(3);
      await expect.poll(() => p.locator(`[data-frame-place="${ownKey}"]`).getAttribute("data-frame-mode")).toBe("slot");
      await expect.poll(() => offSlot(p, ownKey)).toBeLessThan(1);
      expect(await marks(p, ownKey)).toEqual([ownKey, ownKey, "1"]);

      // The grid again, then re-laid by a removal and by a smaller window.
      await p.locator("[data-testid=grid-button]").click();
      await expect.poll(() => p.locator(`[data-frame-place="${gridKey}"]`).getAttribute("data-frame-mode")).toBe("slot");
      await expect.poll(() => offSlot(p, gridKey)).toBeLessThan(1);
      expect(await hiddenState(p, ownKey)).toMatchObject({ mode: "hidden", inert: true, focused: false });
      const before = await p.locator(`[data-frame-slot="${gridKey}"]`).boundingBox();
      await p.locator(`[data-panel="${ids["alpha two"]}"] button[aria-label="Remove from the grid (the session keeps running)"]`).click();
      await expect.poll(() => p.locator(".nv-grid-cell").count()).toBe(2);
      await expect.poll(() => offSlot(p, gridKey)).toBeLessThan(1);
      await p.setViewportSize({ width: 900, height: 700 });
      await expect.poll(() => p.locator("section.nv-grid-screen").getAttribute("data-cols")).toBe("1");
      await expect.poll(() => offSlot(p, gridKey)).toBeLessThan(1);
      expect(await p.locator(`[data-frame-slot="${gridKey}"]`).boundingBox()).not.toEqual(before);
      expect(await marks(p, gridKey)).toEqual([gridKey, gridKey, "1"]);
      expect(await marks(p, ownKey)).toEqual([ownKey, ownKey, "1"]);
      expect(problems).toEqual([]);
      await p.context().close();
    } finally {
      await client.call("prefs.set", { patch: { textSize: 1 } });
    }
  });

  it("cuts an app's frame to a project screen that scrolls, never showing it over the screen's head", { timeout: 120_000 }, async () => {
    const { p, problems, screen, projectId: projectE } = await projectScreenOf("epsilon", 12, (projectId) =>
      control.call("standin.putApp", { appId: "dash", name: "Dash", projectId }));
    const key = `${projectE}/dash`;
    // The app's panel dropped before the first session's, at the top of the screen.
    await screen.locator(`[data-panel="${ids["epsilon 00"]}"]`).evaluate((el, args) => {
      const dt = new DataTransfer();
      dt.setData("application/x-qv-app", args.key);
      dt.setData("application/x-qv-of-project." + encodeURIComponent(args.projectId).toLowerCase(), "");
      const r = el.getBoundingClientRect();
      el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true, clientX: r.left + 5, clientY: r.top + 5 }));
    }, { key, projectId: projectE });
    await expect.poll(() => screen.locator(".nv-grid-cell >> nth=0").locator(`[data-frame-slot="${key}"]`).count()).toBe(1);
    await readyFrame(p, key);
    await expect.poll(() => offSlot(p, key)).toBeLessThan(1);

    // Scrolled so that the panel's top runs under the screen's head: the head shows, not the frame.
    await screen.locator(".nv-grid-area").evaluate((el) => el.scrollTo({ top: 100 }));
    await expect.poll(() => offSlot(p, key)).toBeLessThan(1);
    const onHead = () =>
      p.evaluate(() => {
        const head = document.querySelector(".nv-project-screen-head")!.getBoundingClientRect();
        const area = document.querySelector(".nv-project-screen .nv-grid-area")!.getBoundingClientRect();
        return [head.bottom - 3, area.top - 2].map((y) => document.elementFromPoint(head.left + head.width / 2, y)?.closest("[data-frame-place]") ? "frame" : "screen");
      });
    expect(await onHead()).toEqual(["screen", "screen"]);
    // Below the head, the rest of the frame still shows.
    expect(await p.evaluate((k) => {
      const slot = document.querySelector(`[data-frame-slot="${k}"]`)!.getBoundingClientRect();
      return document.elementFromPoint(slot.left + slot.width / 2, slot.bottom - 10)?.closest("[data-frame-place]")?.getAttribute("data-frame-place");
    }, key)).toBe(key);
    expect(problems).toEqual([]);
    await p.context().close();
  });

  it("passes focus into a slot's frame and out beside the slot, and lets drags through the frames to the panels", { timeout: 90_000 }, async () => {
    await client.call("grid.set", { panels: [
      { kind: "session", sessionId: ids["alpha one"] }, { kind: "app", projectId: projectA, appId: "board" }, { kind: "app", projectId: null, appId: "tally" },
    ] });
    const { page: p, problems } = await page();
    const board = `grid:${projectA}/board`;
    const tally = "grid:_user/tally";
    await p.locator("[data-testid=grid-button]").click();
    // Two columns: the session and the tally on top, the 2 × 1 board below them.
    await expect.poll(() => p.locator("section.nv-grid-screen").getAttribute("data-cols")).toBe("2");
    const boardFrame = await readyFrame(p, board);
    await readyFrame(p, tally);
    await mark(p, board);
    await mark(p, tally);

    // Tab from the panel's last button enters the frame; Shift+Tab from its first element leaves to
    // that button again; Tab past its last element goes on to what follows the slot.
    const focused = () => p.evaluate(() => {
      const a = document.activeElement as HTMLElement | null;
      return a?.tagName === "IFRAME" ? "frame " + a.closest<HTMLElement>("[data-frame-place]")?.dataset.framePlace : (a?.getAttribute("aria-label") ?? a?.textContent ?? "") + " in " + (a?.closest<HTMLElement>("[data-app-panel]")?.dataset.appPanel ?? "?");
    });
    const remove = "Remove from the grid (closes this view)";
    await p.locator(`[data-app-panel="app:_user/tally"] button[aria-label="${remove}"]`).focus();
    await p.keyboard.press("Tab");
    await expect.poll(focused).toBe("frame " + tally);
    await p.locator(`[data-app-panel="app:${projectA}/board"] button[aria-label="${remove}"]`).focus();
    await p.keyboard.press("Tab");
    await expect.poll(focused).toBe("frame " + board);
    await p.keyboard.press("Tab");
    await expect.poll(() => boardFrame.evaluate(() => document.activeElement?.id)).toBe("add");
    await p.keyboard.press("Shift+Tab");
    await expect.poll(focused).toBe(`${remove} in app:${projectA}/board`);
    await p.keyboard.press("Tab");
    await p.keyboard.press("Tab");
    await expect.poll(() => boardFrame.evaluate(() => document.activeElement?.id)).toBe("add");
    await p.keyboard.press("Tab");
    await expect.poll(focused).toBe("1×1 in app:_user/tally");

    // A real drag of the tally's header onto the left half of the board's frame: both frames are
    // shielded, the dragged one dimmed, and the drop lands on the board's panel beneath.
    await control.call("standin.received", { clear: true });
    const head = (await p.locator(`[data-app-panel="app:_user/tally"] .nv-panel-head`).boundingBox())!;
    await p.mouse.move(head.x + 40, head.y + head.height / 2);
    await p.mouse.down();
    await p.mouse.move(head.x + 60, head.y + head.height / 2 + 10, { steps: 4 });
    await expect.poll(() => shields(p)).toEqual([board, tally + " dimmed"].sort());
    const target = (await p.locator(`[data-frame-slot="${board}"]`).boundingBox())!;
    await p.mouse.move(target.x + target.width * 0.25, target.y + target.height / 2, { steps: 8 });
    // Leaving one element for another on the way did not end the drag.
    expect(await shields(p)).toEqual([board, tally + " dimmed"].sort());
    await p.mouse.up();
    await expect.poll(() => received("grid.set")).toBe(1);
    const saved = (await client.call("grid.get", { tagged: true })) as { kind: string; appId?: string }[];
    expect(saved.map((x) => x.appId ?? x.kind)).toEqual(["session", "tally", "board"]);
    await expect.poll(() => shields(p)).toEqual([]);
    await expect.poll(() => offSlot(p, tally)).toBeLessThan(1);

    // The drag state also ends when the pointer leaves the window, and on a move without buttons.
    const fire = (what: "enter" | "leave" | "move") => p.evaluate((w) => {
      if (w === "move") document.dispatchEvent(new MouseEvent("mousemove", { bubbles: true, buttons: 0 }));
      else if (w === "enter") document.dispatchEvent(new DragEvent("dragenter", { bubbles: true }));
      else document.dispatchEvent(new DragEvent("dragleave", { bubbles: true, relatedTarget: null, clientX: -4, clientY: 200 }));
    }, what);
    await fire("enter");
    await expect.poll(() => shields(p)).toEqual([board, tally].sort());
    await fire("leave");
    await expect.poll(() => shields(p)).toEqual([]);
    await fire("enter");
    await expect.poll(() => shields(p)).toHaveLength(2);
    await fire("move");
    await expect.poll(() => shields(p)).toEqual([]);
    expect(await marks(p, board)).toEqual([board, board, "1"]);
    expect(await marks(p, tally)).toEqual([tally, tally, "1"]);
    expect(problems).toEqual([]);
    await p.context().close();
  });
});
