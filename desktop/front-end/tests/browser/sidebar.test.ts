// The sidebar in Chromium against the real stand-in host: projects grouped by machine (one machine
// no longer listed), nested worktree sessions with their badges, the folded summary, renaming,
// reordering by drag with a refused save, the trust question and the actions menu, app rows, and
// a drop on the grid button.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openApp, toastsShown } from "./harness";
import { TOKEN, startWorld, type World } from "./world";

let w: World;

beforeAll(async () => {
  w = await startWorld();
  const web = await w.project("web");
  await w.project("api");
  const far = await w.project("far");
  await w.control.call("standin.patch", { kind: "project", id: far, fields: { machine: "gone-box" } });
  await w.control.call("standin.patch", { kind: "project", id: web, fields: { git: { branch: "main", changedFiles: 3, isRepo: true }, trusted: true } });
  const manager = await w.session(web, "manager");
  await w.session(web, "worker one", { parentSessionId: manager, worktree: { path: "/w/one", branch: "feat/one" }, worktreeMerged: true });
  await w.session(web, "worker two", { parentSessionId: manager, worktree: { path: "/w/two", branch: "feat/two" }, worktreePr: { number: 7, state: "closed", url: "https://x/pr/7" } });
  await w.session(web, "busy", { state: "working", backgroundTasks: [{ id: "t1", kind: "shell", description: "dev server", status: "running" }] });
  await w.session(w.ids.api!, "a1", { state: "working" });
  await w.session(w.ids.api!, "a2", { state: "working" });
  await w.session(w.ids.api!, "a3", { state: "working" });
  await w.session(w.ids.api!, "a4", { state: "waiting_approval" });
  await w.control.call("standin.fixture", {
    name: "machines.list",
    value: [{ id: "box", name: "Build box", sshTarget: "me@box", status: "connected", error: null }],
  });
  await w.control.call("standin.fixture", {
    name: "apps.list",
    value: [
      { appId: "board", projectId: web, dir: "/a", name: "Board", version: "1", description: "A board", home: null, trusted: true, status: "failed", error: null, warnings: [] },
      { appId: "notes", projectId: null, dir: "/b", name: "Notes", version: "1", description: "My notes", home: null, trusted: true, status: "running", error: null, warnings: [] },
      { appId: "remote", projectId: null, dir: "/c", name: "Remote tool", version: "1", description: "", home: null, trusted: true, status: "running", error: null, warnings: [], machine: "box" },
    ],
  });
  // Started beside other browser files on a loaded machine.
}, 300_000);

afterAll(async () => {
  await w?.close();
});

// Each test walks through some forty steps in the page: about 10 s on a quiet machine, and past the
// run's 60 s per test beside other test runs, with no one step waiting long.
describe("the sidebar", { timeout: 150_000 }, () => {
  it("groups by machine, nests worktree sessions, shows badges, folds with a summary, renames and opens apps", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    const side = page.locator(".nv-sidebar");
    await expect.poll(() => side.locator(".nv-session-row").count(), { timeout: 20_000 }).toBe(8);
    expect(await side.locator(".nv-group-head").textContent()).toBe("This computer");
    expect(await side.locator(".nv-machine .nv-machine-name").allTextContents()).toEqual(["Build boxconnected", "gone-boxgone"]);
    expect(await side.locator(".nv-machine[data-machine-id='gone-box'] .nv-project-name").textContent()).toBe("far");
    // Worktree sessions follow their manager, indented; the manager counts them.
    const web = side.locator(`.nv-project[data-project-id='${w.ids.web}']`);
    expect(await web.locator(".nv-session-row .nv-row-name").allTextContents()).toEqual(["manager", "worker one", "worker two", "busy"]);
    expect(await web.locator(".nv-session-row.nv-nested").count()).toBe(2);
    expect(await web.locator(".nv-session-row", { hasText: "worker one" }).locator(".nv-tag").textContent()).toBe("merged");
    expect(await web.locator(".nv-session-row", { hasText: "worker two" }).locator(".nv-tag").getAttribute("data-tooltip")).toBe("Pull request #7 — closed\nhttps://x/pr/7");
    expect(await web.locator(".nv-session-row", { hasText: "worker two" }).locator(".nv-tag").textContent()).toBe("PR #7 ✕");
    expect(await web.locator(".nv-session-row", { hasText: "busy" }).locator(".nv-tag").textContent()).toBe("1 bg");
    expect(await web.locator(".nv-changed").getAttribute("data-tooltip")).toBe("3 uncommitted files");
    expect(await web.locator(".nv-app-row").textContent()).toBe("BBoardfailed");
    expect(await side.locator(".nv-your-apps .nv-app-row").textContent()).toBe("NNotes");
    if (process.env.NV_SHOTS) await page.screenshot({ path: join(process.env.NV_SHOTS, "nv-sidebar.png") });

    // Folding shows the waiting approval before the working sessions.
    await side.getByRole("button", { name: "Collapse api" }).click();
    const summary = side.locator(`.nv-project[data-project-id='${w.ids.api}'] [data-testid='folded-summary']`);
    expect(await summary.getAttribute("data-tooltip")).toBe("1 awaiting approval · 3 working");
    await side.getByRole("button", { name: "Expand api" }).click();

    // Renaming to blank or the same name sends nothing; a new name is saved trimmed.
    await w.control.call("standin.received", { clear: true });
    const row = web.locator(`.nv-session-row[data-session-id="${w.ids.busy}"]`);
    for (const value of ["   ", "busy"]) {
      await row.dblclick();
      await row.locator("input").fill(value);
      await row.locator("input").press("Enter");
    }
    await row.dblclick();
    await row.locator("input").fill("changed");
    await row.locator("input").press("Escape");
    expect(await row.locator(".nv-row-name").textContent()).toBe("busy");
    expect(await w.methodsSent()).not.toContain("sessions.rename");
    await row.dblclick();
    await row.locator("input").fill("  renamed  ");
    await row.locator("input").press("Enter");
    await expect.poll(() => web.locator(".nv-session-row .nv-row-name").nth(3).textContent()).toBe("renamed");
    expect(await w.methodsSent()).toContain("sessions.rename");

    // An app of another machine explains itself and calls nothing.
    await w.control.call("standin.received", { clear: true });
    await side.locator(".nv-app-row", { hasText: "Remote tool" }).click();
    await expect.poll(() => toastsShown(page)).toContain(
      "Apps on another machine open here in a later version of Norvanta. Their tools already work for the sessions on that machine.",
    );
    expect((await w.methodsSent()).filter((m) => m!.startsWith("apps."))).toEqual([]);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("reorders projects by drag, rolls back a refused save, and adds a dropped session to the grid once", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    const side = page.locator(".nv-sidebar");
    const names = () => side.locator(".nv-side-list > .nv-project .nv-project-name").allTextContents();
    await expect.poll(names, { timeout: 20_000 }).toEqual(["web", "api"]);
    await side.locator(`.nv-project[data-project-id='${w.ids.web}'] .nv-project-head`).dragTo(side.locator(`.nv-project[data-project-id='${w.ids.api}'] .nv-project-head`), {
      targetPosition: { x: 20, y: 18 },
    });
    await expect.poll(names).toEqual(["api", "web"]);
    await expect.poll(async () => ((await w.client.call("projects.list", {})) as { name: string }[]).map((p) => p.name)).toEqual(["api", "web", "far"]);

    await w.control.call("standin.gate", { method: "projects.reorder", error: { code: "internal", message: "disk full" } });
    await side.locator(`.nv-project[data-project-id='${w.ids.web}'] .nv-project-head`).dragTo(side.locator(`.nv-project[data-project-id='${w.ids.api}'] .nv-project-head`), {
      targetPosition: { x: 20, y: 2 },
    });
    await expect.poll(() => toastsShown(page)).toContain("Could not save order: disk full");
    expect(await names()).toEqual(["api", "web"]);
    await w.control.call("standin.gate", { method: "projects.reorder" });

    for (let i = 0; i < 2; i++) await side.locator(".nv-session-row", { hasText: "manager" }).dragTo(page.getByTestId("grid-button"));
    await expect.poll(async () => (await w.client.call("grid.get", { tagged: true })) as unknown[]).toEqual([{ kind: "session", sessionId: w.ids.manager }]);
    expect(await page.getByTestId("grid-button").textContent()).toBe("▦Grid1");
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("reorders a project's sessions by drag, each drag from the order the one before left", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    const api = page.locator(`.nv-sidebar .nv-project[data-project-id='${w.ids.api}']`);
    const row = (name: string) => api.locator(".nv-session-row", { has: page.locator(".nv-row-name", { hasText: new RegExp(`^${name}$`) }) });
    const shown = () => api.locator(".nv-session-row .nv-row-name").allTextContents();
    const stored = async () => ((await w.client.call("sessions.list", {})) as { name: string; projectId: string }[]).filter((s) => s.projectId === w.ids.api).map((s) => s.name);
    await expect.poll(shown, { timeout: 20_000 }).toEqual(["a1", "a2", "a3", "a4"]);
    // Onto the upper half of a row: before it; onto the lower half: after it.
    await row("a3").dragTo(row("a1"), { targetPosition: { x: 20, y: 2 } });
    await expect.poll(shown).toEqual(["a3", "a1", "a2", "a4"]);
    await expect.poll(stored).toEqual(["a3", "a1", "a2", "a4"]);
    await row("a1").dragTo(row("a4"), { targetPosition: { x: 20, y: 20 } });
    await expect.poll(shown).toEqual(["a3", "a2", "a4", "a1"]);
    await expect.poll(stored).toEqual(["a3", "a2", "a4", "a1"]);
    await row("a1").dragTo(row("a3"), { targetPosition: { x: 20, y: 2 } });
    await expect.poll(stored).toEqual(["a1", "a3", "a2", "a4"]);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("marks the open session's row, and only it, as the open session changes", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    const api = page.locator(`.nv-sidebar .nv-project[data-project-id='${w.ids.api}']`);
    const marked = () => page.locator(".nv-sidebar .nv-session-row[aria-current=page] .nv-row-name").allTextContents();
    await expect.poll(() => api.locator(".nv-session-row").count(), { timeout: 20_000 }).toBe(4);
    for (const name of ["a2", "a4", "a2"]) {
      await api.locator(".nv-session-row .nv-row-name", { hasText: new RegExp(`^${name}$`) }).click();
      await expect.poll(marked).toEqual([name]);
      expect(await page.locator(".nv-sidebar .nv-session-row.nv-selected").count()).toBe(1);
    }
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("asks to trust a new project, trusts from the menu, and shows a refused trust change", async () => {
    const dir = mkdtempSync(join(tmpdir(), "nv-side-new-"));
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN }, { "plugin:dialog|open": dir });
    const side = page.locator(".nv-sidebar");
    await expect.poll(() => side.locator(".nv-project").count(), { timeout: 20_000 }).toBeGreaterThan(1);
    await side.getByRole("button", { name: /Add project/ }).click();
    const ask = side.getByRole("group", { name: "Trust this project?" });
    await expect.poll(() => ask.count()).toBe(1);
    await ask.getByRole("button", { name: "Trust" }).click();
    await expect.poll(() => ask.count()).toBe(0);
    await expect.poll(async () => ((await w.client.call("projects.list", {})) as { path: string; trusted: boolean }[]).find((p) => p.path === dir)?.trusted).toBe(true);

    const head = side.locator(`.nv-project[data-project-id='${w.ids.api}'] .nv-project-head`);
    await head.hover();
    await head.getByRole("button", { name: "Actions for api" }).click();
    const menu = page.getByRole("menu", { name: "Actions for api" });
    expect(await menu.getByRole("menuitem").allTextContents()).toEqual(["New session", "New app…", "Trust this project", "Collapse other projects", "Delete project…"]);
    await page.keyboard.press("Escape");
    await expect.poll(() => menu.count()).toBe(0);
    await w.control.call("standin.gate", { method: "projects.setTrusted", error: { code: "internal", message: "read-only store" } });
    await head.getByRole("button", { name: "Actions for api" }).click();
    await menu.getByRole("menuitem", { name: "Trust this project" }).click();
    await expect.poll(() => toastsShown(page)).toContain("Could not change trust: read-only store");
    await w.control.call("standin.gate", { method: "projects.setTrusted" });
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("leaves every row as it is while an answer streams into a session not shown, until its turn ends", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    const side = page.locator(".nv-sidebar");
    const api = side.locator(`.nv-project[data-project-id='${w.ids.api}']`);
    await expect.poll(() => api.locator(".nv-session-row").count(), { timeout: 20_000 }).toBe(4);
    // Another session is open; "a1" works already, so the stream changes none of its marks.
    await side.locator(".nv-session-row", { hasText: "a2" }).click();
    await expect.poll(() => page.locator(".nv-session-head h2").textContent()).toBe("a2");
    const a1 = api.locator(".nv-session-row", { hasText: "a1" });
    const id = (await a1.getAttribute("data-session-id"))!;
    await page.evaluate(() => {
      const seen: string[] = [];
      const describe = (n: Node) => (n instanceof Element ? n.className + "@" + (n.closest("[data-session-id]")?.getAttribute("data-session-id") ?? "") : n.nodeName);
      new MutationObserver((records) => {
        for (const r of records) seen.push(r.type + " " + (r.attributeName ?? "") + " " + describe(r.target));
      }).observe(document.querySelector(".nv-sidebar")!, { subtree: true, attributes: true, childList: true, characterData: true });
      (window as unknown as { sidebarChanges: string[] }).sidebarChanges = seen;
    });
    // Over a second of deltas, many frames on any machine; the turn's end comes after the last one.
    await w.control.call("standin.stream", { sessionId: id, count: 300, perSecond: 200, text: "word " });
    await expect.poll(() => a1.locator("[data-state]").getAttribute("data-state"), { timeout: 30_000 }).toBe("waiting_input");
    const changes = (await page.evaluate(() => (window as unknown as { sidebarChanges: string[] }).sidebarChanges)) as string[];
    // Marked unread at its first delta, and its mark changed when the turn ended: each once.
    const repeated = changes.filter((c, i) => changes.indexOf(c) !== i);
    expect(repeated).toEqual([]);
    expect(changes.every((c) => c.endsWith("@" + id))).toBe(true);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});
