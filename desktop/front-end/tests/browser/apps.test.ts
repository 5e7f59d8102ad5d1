// App views in Chromium against the real stand-in host, whose apps serve their screens on loopback
// ports of their own: the app's own view and its bridge (identity, context, tool calls, sizes, links,
// messages), the states that stand in for a frame, the panes, and a hostile frame that reaches for
// the desktop bridge, posts junk, asks for window commands and floods; the app's permission questions
// over its view, and screenshots attached to the fix bar's ask to the builder.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Frame, Page } from "playwright-core";
import { buildHost, openClient, openControl, startHost, type RunningHost } from "../integration/standin";
import { bridgeCalls, openApp, startHarness, toastsShown, type Harness } from "./harness";
import { APP_VERSION } from "../../src/desktop/version";

const TOKEN = "integration-token";
// A 1×1 PNG.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
let h: Harness;
let host: RunningHost;
let control: Awaited<ReturnType<typeof openControl>>;
let client: Awaited<ReturnType<typeof openClient>>["client"];
let inboxId = "";

beforeAll(async () => {
  host = await startHost(buildHost());
  control = await openControl(host.port);
  client = (await openClient(host.port)).client;
  h = await startHarness();
  const work = mkdtempSync(join(tmpdir(), "nv-apps-"));
  const project = (await client.call("projects.add", { path: work })) as { id: string };
  const s = (await client.call("agents.createSession", { projectId: project.id, cwd: work, tool: "standin" })) as { id: string };
  await client.call("sessions.rename", { sessionId: s.id, name: "apps inbox" });
  inboxId = s.id;
  await control.call("standin.putApp", { appId: "notes", name: "Notes", secrets: [{ name: "API_KEY", set: false }] });
  await control.call("standin.putApp", { appId: "hostile", name: "Hostile", page: "hostile" });
  await control.call("standin.putApp", { appId: "broken", name: "Broken", status: "failed", error: "exit code 3" });
  await control.call("standin.putApp", { appId: "tools-only", name: "Tools only", home: null, description: "Only tools for agents." });
}, 120_000);

afterAll(async () => {
  control?.close();
  client?.close();
  await host?.stop();
  await h?.close();
});

/** The page with the grid holding these apps, then the app's own view opened from its panel. */
async function openAppView(appId: string): Promise<Page> {
  await client.call("grid.set", { panels: [{ kind: "app", projectId: null, appId }] });
  const { page, problems } = await openApp(h, { port: host.port, token: TOKEN });
  (page as unknown as { problems: string[] }).problems = problems;
  const warnings: string[] = [];
  (page as unknown as { warnings: string[] }).warnings = warnings;
  page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
  await page.locator("[data-testid=grid-button]").click();
  await page.locator(`[data-app-panel="app:_user/${appId}"] button`, { hasText: "Open" }).click();
  await expect.poll(() => page.locator(".nv-app-head h2").textContent()).not.toBeNull();
  return page;
}

async function appFrame(page: Page, key: string): Promise<Frame> {
  const handle = await page.waitForSelector(`[data-frame-mode=full] iframe[data-app-frame="${key}"]`, { timeout: 15_000, state: "attached" });
  const frame = (await handle.contentFrame())!;
  await frame.waitForSelector("body[data-ready='1'], body[data-done='1']", { timeout: 15_000 });
  return frame;
}

describe("an app's own view", () => {
  it("connects the bridge with the host's identity and context, relays tools and sizes, and confirms links and messages", { timeout: 90_000 }, async () => {
    const page = await openAppView("notes");
    const frame = await appFrame(page, "_user/notes");
    const init = (await frame.evaluate("window.app.init")) as { hostInfo: { name: string; version: string }; hostContext: Record<string, unknown>; hostCapabilities: Record<string, unknown> };
    expect(init.hostInfo).toEqual({ name: "Norvanta", version: APP_VERSION });
    expect(init.hostContext).toMatchObject({ theme: "dark", platform: "desktop", displayMode: "inline", availableDisplayModes: ["inline"] });
    expect((init.hostContext.styles as { variables: Record<string, string> }).variables["--color-background-primary"]).toBeTruthy();
    expect(init.hostCapabilities).toHaveProperty("message");
    expect(init.hostCapabilities).toHaveProperty(["experimental", "norvanta/notifications/changed"]);
    // The view's input and result arrive once the app is ready.
    await expect.poll(() => frame.locator("#result").textContent()).toContain("Notes is ready");
    // The frame's own sandbox: its origin is its own, so it keeps same-origin rights; it is never the page's.
    const src = await page.locator('[data-frame-mode=full] iframe[data-app-frame="_user/notes"]').getAttribute("src");
    expect(src).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/view\?instance=.+#color-scheme=dark$/);
    expect(new URL(src!).origin).not.toBe(new URL(page.url()).origin);

    // Tool calls go to the host; an answer without content comes back as an error result.
    expect(await frame.evaluate("app.request('tools/call', { name: 'echo_it', arguments: { a: 1 } })")).toEqual({ content: [{ type: "text", text: 'echo_it answered {"a":1}' }] });
    expect(await frame.evaluate("app.request('tools/call', { name: 'shapeless' })")).toEqual({ content: [{ type: "text", text: "an answer without content" }], isError: true });
    expect(await frame.evaluate("app.request('tools/call', { name: 'fail' })")).toMatchObject({ isError: true });
    expect(await frame.evaluate("app.request('resources/read', { uri: 'ui://notes/x' })")).toMatchObject({ contents: [{ uri: "ui://notes/x" }] });

    // A filling frame ignores size changes.
    const before = await page.locator('[data-frame-mode=full] iframe[data-app-frame="_user/notes"]').evaluate((el) => el.getBoundingClientRect().height);
    await frame.evaluate("app.notify('ui/notifications/size-changed', { height: 10 })");
    await expect.poll(() => page.locator('[data-frame-mode=full] iframe[data-app-frame="_user/notes"]').evaluate((el) => el.getBoundingClientRect().height)).toBe(before);

    // A file link is refused without asking; an https link opens only after "Open"; a newer one cancels the older.
    expect(await frame.evaluate("app.request('ui/open-link', { url: 'file:///etc/passwd' }).then(() => 'opened', (e) => e.message)")).toBe("Only http, https and mailto links can be opened");
    expect(await page.locator(".nv-app-frame-bar").count()).toBe(0);
    await frame.evaluate("(window.first = app.request('ui/open-link', { url: 'https://example.com/one' }).then(() => 'opened', (e) => e.message), 0)");
    await expect.poll(() => page.locator(".nv-app-frame-bar").textContent()).toContain("This app wants to open https://example.com/one");
    await frame.evaluate("(window.second = app.request('ui/open-link', { url: 'https://example.com/two' }).then(() => 'opened', (e) => e.message), 0)");
    expect(await frame.evaluate("window.first")).toBe("The user did not open the link");
    await page.locator(".nv-app-frame-bar button", { hasText: "Open" }).click();
    expect(await frame.evaluate("window.second")).toBe("opened");
    expect(await bridgeCalls(page, "plugin:opener|open_url")).toEqual([{ url: "https://example.com/two" }]);

    // A message asks which session gets it; the text only, with the dropped parts counted.
    await control.call("standin.received", { clear: true });
    await frame.evaluate("(window.sent = app.request('ui/message', { role: 'user', content: [{ type: 'text', text: 'hello from notes' }, { type: 'image', data: 'eA==', mimeType: 'image/png' }] }).then(() => 'sent', (e) => e.message), 0)");
    const ask = page.getByRole("dialog", { name: "App message" });
    await expect.poll(() => ask.textContent()).toContain("Notes wants to send this to a session:");
    expect(await ask.textContent()).toContain("1 non-text part will not be sent.");
    await ask.locator("button", { hasText: "apps inbox" }).click();
    expect(await frame.evaluate("window.sent")).toBe("sent");
    await expect.poll(() => page.locator(".nv-app-sent").textContent()).toBe("Sent to apps inbox");
    const log = (await control.call("standin.received")) as { method?: string }[];
    expect(log.filter((e) => e.method === "apps.viewMessage")).toHaveLength(1);
    expect((page as unknown as { problems: string[] }).problems).toEqual([]);
    await page.context().close();
  });

  it("shows runs and keeps a saved secret out of the page", { timeout: 60_000 }, async () => {
    const page = await openAppView("notes");
    await appFrame(page, "_user/notes");
    await page.locator(".nv-app-head button", { hasText: "Runs" }).click();
    await expect.poll(() => page.locator(".nv-runs li").count()).toBeGreaterThan(0);
    // Usage is read beside the runs and may come after them.
    await expect.poll(() => page.locator(".nv-app-pane").textContent(), { timeout: 20_000 }).toContain("Agent use");
    await page.locator(".nv-app-head button", { hasText: "Secrets · 1 missing" }).click();
    const field = page.getByLabel("API_KEY");
    await field.fill("s3cret-value");
    await page.locator(".nv-secret-row button", { hasText: "Save" }).click();
    await expect.poll(() => page.locator(".nv-app-pane [role=status]").textContent()).toBe("Saved API_KEY. Notes gets it the next time it starts");
    // A set secret shows no field until the user asks to replace it.
    await expect.poll(() => field.count()).toBe(0);
    await expect.poll(() => page.locator(".nv-app-head").textContent()).not.toContain("missing");
    expect(await page.content()).not.toContain("s3cret-value");
    await page.context().close();
  });

  it("marks a view opened again on new code as Updated for 8 s, every time it happens", { timeout: 90_000 }, async () => {
    await control.call("standin.putApp", { appId: "changing", name: "Changing", codeStamp: "c1" });
    const page = await openAppView("changing");
    await appFrame(page, "_user/changing");
    const mark = page.locator(".nv-app-head .nv-chip", { hasText: "Updated" });
    expect(await mark.count()).toBe(0);
    // The page's time runs on by itself; the jumps below move it at once.
    await page.clock.install();
    for (const stamp of ["c2", "c3"]) {
      await control.call("standin.putApp", { appId: "changing", name: "Changing", codeStamp: stamp });
      await expect.poll(() => mark.count(), { timeout: 20_000 }).toBe(1);
      await page.clock.fastForward(4_000);
      expect(await mark.count()).toBe(1);
      await page.clock.fastForward(4_500);
      await expect.poll(() => mark.count()).toBe(0);
    }
    expect((page as unknown as { problems: string[] }).problems).toEqual([]);
    await page.context().close();
  });

  it("stands in for the frame when the app cannot show one, and restarts a failed app", { timeout: 60_000 }, async () => {
    let page = await openAppView("broken");
    await expect.poll(() => page.locator(".nv-app-state h3").textContent()).toBe("This app stopped after failing repeatedly.");
    expect(await page.locator(".nv-app-state").textContent()).toContain("exit code 3");
    await control.call("standin.received", { clear: true });
    await page.locator(".nv-app-state button", { hasText: "Restart" }).click();
    await expect.poll(async () => ((await control.call("standin.received")) as { method?: string }[]).some((e) => e.method === "apps.restart")).toBe(true);
    await page.context().close();
    page = await openAppView("tools-only");
    await expect.poll(() => page.locator(".nv-app-state").textContent()).toBe("This app has no screen.Only tools for agents.");
    await page.context().close();
  });
});

describe("an app's requests in quick succession and under load", () => {
  it("shows the newer of two messages and refuses the older", { timeout: 60_000 }, async () => {
    const page = await openAppView("notes");
    const frame = await appFrame(page, "_user/notes");
    const ask = page.getByRole("dialog", { name: "App message" });
    for (const gap of [0, 300]) {
      await frame.evaluate(`(window.m1 = app.request('ui/message', { role: 'user', content: [{ type: 'text', text: 'first ${gap}' }] }).then(() => 'sent', (e) => e.message), 0)`);
      if (gap) await expect.poll(() => ask.textContent()).toContain("first " + gap);
      await frame.evaluate(`(window.m2 = app.request('ui/message', { role: 'user', content: [{ type: 'text', text: 'second ${gap}' }] }).then(() => 'sent', (e) => e.message), 0)`);
      await expect.poll(() => frame.evaluate("window.m1")).toBe("The message was not sent");
      await expect.poll(() => ask.textContent()).toContain("second " + gap);
      await ask.locator("button", { hasText: "Cancel" }).click();
      await expect.poll(() => frame.evaluate("window.m2")).toBe("The message was not sent");
      await expect.poll(() => ask.count()).toBe(0);
    }
    expect((page as unknown as { problems: string[] }).problems).toEqual([]);
    await page.context().close();
  });

  it("answers every one of 2,000 requests at once and refuses a 40 MB message without stalling", { timeout: 90_000 }, async () => {
    const page = await openAppView("notes");
    const frame = await appFrame(page, "_user/notes");
    await frame.evaluate(`(window.load = null, Promise.all(Array.from({ length: 2000 }, () => app.request('ping').then(() => 'ok', () => 'refused')))
      .then((all) => (window.load = { ok: all.filter((x) => x === 'ok').length, refused: all.filter((x) => x === 'refused').length })), 0)`);
    await expect.poll(() => frame.evaluate("window.load"), { timeout: 30_000 }).not.toBeNull();
    const load = (await frame.evaluate("window.load")) as { ok: number; refused: number };
    expect(load.ok + load.refused).toBe(2000);
    expect(load.ok).toBeGreaterThan(0);
    // A message far over the limit: the page answers the next request in good time. It comes once
    // the burst's second has passed (the bridge counts messages a second), so that its size, not the
    // burst, is what refuses it; a fast page answers the burst within that second.
    await page.waitForTimeout(1_100);
    await frame.evaluate(`(window.big = app.request('tools/call', { name: 'echo_it', arguments: { blob: 'x'.repeat(40 * 1024 * 1024) } }).then(() => 'ok', (e) => e.message), 0)`);
    await expect.poll(() => frame.evaluate("window.big"), { timeout: 30_000 }).toBe("The message is too large");
    // Measured inside the page, in one evaluation: the round trips of the test's own calls to the
    // page take seconds on a loaded machine and say nothing of the page's own loop.
    const turn = await page.evaluate(() => {
      const started = performance.now();
      return new Promise<number>((r) => setTimeout(() => r(performance.now() - started), 0));
    });
    expect(turn).toBeLessThan(5_000);
    expect(await frame.evaluate("app.request('ping').then(() => 'ok', (e) => e.message)")).toBe("ok");
    await page.context().close();
  });

  it("keeps Open and Cancel in reach for a 100 KB link", { timeout: 60_000 }, async () => {
    const page = await openAppView("notes");
    const frame = await appFrame(page, "_user/notes");
    await frame.evaluate(`(window.long = app.request('ui/open-link', { url: 'https://example.com/' + 'a'.repeat(100 * 1024) }).then(() => 'opened', (e) => e.message), 0)`);
    const bar = page.locator(".nv-app-frame-bar");
    await bar.waitFor();
    const view = page.viewportSize()!;
    for (const name of ["Open", "Cancel"]) {
      const b = (await bar.getByRole("button", { name, exact: true }).boundingBox())!;
      expect(b.x + b.width, name).toBeLessThanOrEqual(view.width);
      expect(b.y + b.height, name).toBeLessThanOrEqual(view.height);
      expect(b.y, name).toBeGreaterThanOrEqual(0);
    }
    expect((await bar.boundingBox())!.height).toBeLessThan(120);
    await bar.getByRole("button", { name: "Cancel", exact: true }).click();
    await expect.poll(() => frame.evaluate("window.long")).toBe("The user did not open the link");
    await page.context().close();
  });

  // The page restores the app last shown on its own screen (an earlier test's), whose frame stays
  // alive out of sight; the grid's frame is the one in the grid's place of the layer.
  it("carries a link dragged out of the frame into the composer", { timeout: 60_000 }, async () => {
    await client.call("grid.set", { panels: [{ kind: "app", projectId: null, appId: "notes" }, { kind: "session", sessionId: inboxId }] });
    const { page } = await openApp(h, { port: host.port, token: TOKEN });
    await page.locator("[data-testid=grid-button]").click();
    await page.locator(".nv-session-row", { hasText: "apps inbox" }).click();
    await page.locator("[data-testid=grid-button]").click();
    const handle = await page.waitForSelector('[data-frame-place="grid:_user/notes"] iframe[data-app-frame="_user/notes"]', { timeout: 15_000, state: "attached" });
    const frame = (await handle.contentFrame())!;
    // The frame may still be laid out of sight while the grid places it: its readiness is the mark.
    await frame.waitForSelector("body[data-ready='1']", { timeout: 15_000, state: "attached" });
    const drafts = () => page.locator("textarea").evaluateAll((els) => els.map((e) => (e as HTMLTextAreaElement).value).join("\n"));
    // A drop counts only while the frame has the focus and the session's composer listens: the drag
    // is made again until the composer shows it (a drop made twice only inserts the link twice).
    await expect.poll(() => page.locator("[data-slot=grid] textarea").count(), { timeout: 20_000 }).toBeGreaterThan(0);
    // The frame layer places the frame over its grid slot once the grid has laid out; only a shown
    // frame can take the focus.
    await expect.poll(() => handle.isVisible(), { timeout: 30_000 }).toBe(true);
    const drag = async () => {
      await handle.focus();
      if ((await page.evaluate(() => document.activeElement?.tagName)) !== "IFRAME") return "the frame has no focus";
      await frame.evaluate(`app.notify('norvanta/notifications/drag', { phase: 'start', uri: 'https://example.com/doc', text: 'The doc' })`);
      // Dropped on the page outside the frame (page coordinates in Chromium).
      await frame.evaluate(`app.notify('norvanta/notifications/drag', { phase: 'end', x: 3, y: 3, width: 1, height: 1 })`);
      return drafts();
    };
    await expect.poll(drag, { timeout: 30_000, interval: 500 }).toContain("https://example.com/doc");
    await page.context().close();
  });
});

describe("the error note", () => {
  it("hands a crash to the builder once, then shows the builder beside the app", { timeout: 60_000 }, async () => {
    const at = Date.now();
    await control.call("standin.putApp", {
      appId: "crashy", name: "Crashy", status: "crashed",
      errors: [{ kind: "crash", at, message: "segfault in render", stderr: ["one", "two"], tool: null, args: null, runId: null, denied: null, text: "", sentAt: null }],
    });
    const builder = (await client.call("apps.createBuilder", { appId: "crashy", projectId: null })) as { id: string };
    expect(builder.id).toBeTruthy();
    const page = await openAppView("crashy");
    const note = page.locator(".nv-app-note");
    await expect.poll(() => note.locator("strong").textContent(), { timeout: 10_000 }).toBe("The app stopped");
    expect(await note.locator("pre").textContent()).toBe("one\ntwo");
    await control.call("standin.received", { clear: true });
    await note.locator("button", { hasText: "Send to builder" }).click();
    await expect.poll(() => note.textContent(), { timeout: 10_000 }).toContain("Sent to the builder. Show");
    const sent = ((await control.call("standin.received")) as { method?: string }[]).flatMap((e) => (e.method ? [e.method] : []));
    expect(sent.filter((m) => m === "apps.sendError")).toHaveLength(1);
    expect(await page.locator(".nv-builder-pane").count()).toBe(0);
    await note.locator("button", { hasText: /^Show$/ }).click();
    await expect.poll(() => page.locator(".nv-builder-pane").count(), { timeout: 10_000 }).toBe(1);
    await note.locator("button", { hasText: "Hide this error" }).click();
    await expect.poll(() => note.count()).toBe(0);
    expect((page as unknown as { problems: string[] }).problems).toEqual([]);
    await page.context().close();
  });
});

describe("the app's permission questions", () => {
  type Questions = { open: { id: string }[]; answered: { questionId: string; decision: string }[] };
  const questions = async () => (await control.call("standin.appQuestions")) as Questions;

  it("shows the question over the app's own view, answered by y and n unless typed into a field, and by the buttons", { timeout: 60_000 }, async () => {
    const page = await openAppView("notes");
    await appFrame(page, "_user/notes");
    await control.call("standin.appQuestions", { clear: true });
    const first = (await control.call("standin.askApp", { appId: "notes", text: "run your default agent in a new session" })) as { id: string };
    const card = page.locator("[data-frame-mode=full]").getByRole("alertdialog", { name: "App permission" });
    await expect.poll(() => card.textContent(), { timeout: 10_000 }).toContain("Notes wants to run your default agent in a new session.");
    expect(await card.textContent()).toContain("You can change it later under Runs → Permissions.");
    expect(await card.locator("button").allTextContents()).toEqual(["y Allow", "n Deny"]);
    await page.locator(".nv-app-head h2").click();
    // The keys answer once the card says they do, not merely once it is drawn.
    await card.and(page.locator("[data-keys=armed]")).waitFor({ timeout: 20_000 });
    await page.keyboard.press("y");
    await expect.poll(async () => (await questions()).answered, { timeout: 10_000 }).toEqual([{ questionId: first.id, decision: "allow" }]);
    await expect.poll(() => card.count(), { timeout: 10_000 }).toBe(0);

    // Typed into a field, n is a letter; outside it, n denies.
    const second = (await control.call("standin.askApp", { appId: "notes", text: "read your sessions" })) as { id: string };
    await expect.poll(() => card.textContent(), { timeout: 10_000 }).toContain("Notes wants to read your sessions.");
    await page.locator(".nv-app-head button", { hasText: "Secrets" }).click();
    await page.locator(".nv-secret-row button", { hasText: "Replace" }).click();
    const field = page.getByLabel("API_KEY");
    await field.press("n");
    expect(await field.inputValue()).toBe("n");
    expect((await questions()).open.map((q) => q.id)).toEqual([second.id]);
    await page.locator(".nv-app-head h2").click();
    await card.and(page.locator(`[data-question="${second.id}"][data-keys=armed]`)).waitFor({ timeout: 20_000 });
    await page.keyboard.press("n");
    await expect.poll(async () => (await questions()).answered.at(-1), { timeout: 10_000 }).toEqual({ questionId: second.id, decision: "deny" });
    expect((await questions()).answered).toHaveLength(2);

    // A failed answer leaves the card and says why; the button answers once the host takes it.
    const third = (await control.call("standin.askApp", { appId: "notes", text: "call other apps: maps" })) as { id: string };
    await control.call("standin.gate", { method: "apps.answerQuestion", error: { code: "internal", message: "the question store is locked" } });
    try {
      await card.locator("button", { hasText: "Allow" }).click();
      await expect.poll(() => toastsShown(page)).toContain("the question store is locked");
      await expect.poll(() => card.locator("button", { hasText: "Allow" }).isEnabled()).toBe(true);
      expect(await card.textContent()).toContain("Notes wants to call other apps: maps.");
    } finally {
      await control.call("standin.gate", { method: "apps.answerQuestion" });
    }
    await card.locator("button", { hasText: "Allow" }).click();
    await expect.poll(async () => (await questions()).answered.at(-1), { timeout: 10_000 }).toEqual({ questionId: third.id, decision: "allow" });
    await expect.poll(() => card.count(), { timeout: 10_000 }).toBe(0);
    expect((page as unknown as { problems: string[] }).problems).toEqual([]);
    await page.context().close();
  });
});

describe("the fix bar", () => {
  it("attaches screenshots for the builder and sends them with the ask", { timeout: 60_000 }, async () => {
    const page = await openAppView("notes");
    await appFrame(page, "_user/notes");
    await page.locator(".nv-app-head button", { hasText: "Builder" }).click();
    const pane = page.locator(".nv-builder-pane");
    const start = pane.locator("button", { hasText: "Start builder" });
    await expect.poll(async () => (await start.count()) + (await pane.locator(".nv-fix-bar").count()), { timeout: 10_000 }).toBe(1);
    if (await start.count()) await start.click();
    const bar = pane.locator(".nv-fix-bar");
    const text = bar.locator("textarea");
    await expect.poll(() => text.getAttribute("placeholder"), { timeout: 10_000 }).toBe("Ask Notes builder to change this app…");
    await control.call("standin.received", { clear: true });

    expect(await bar.getByLabel("Attach a screenshot").getAttribute("data-tooltip")).toBe("Attach a screenshot");
    await bar.locator("input[type=file]").setInputFiles([
      { name: "shot.png", mimeType: "image/png", buffer: PNG },
      { name: "other.png", mimeType: "image/png", buffer: PNG },
    ]);
    await expect.poll(() => bar.locator(".nv-thumb img").evaluateAll((els) => els.map((e) => e.getAttribute("alt"))), { timeout: 10_000 }).toEqual(["shot.png", "other.png"]);
    await bar.getByLabel("Remove attachment other.png").click();
    await expect.poll(() => bar.locator(".nv-thumb").count()).toBe(1);

    await text.fill("make the title bigger");
    await text.press("Enter");
    await expect.poll(() => bar.locator("[role=status]").textContent(), { timeout: 10_000 }).toBe("Sent to Notes builder. Show the conversation");
    expect(await text.inputValue()).toBe("");
    expect(await bar.locator(".nv-thumb").count()).toBe(0);
    const sent = ((await control.call("standin.received")) as { method?: string }[]).flatMap((e) => (e.method ? [e.method] : []));
    expect(sent.filter((m) => m === "attachments.save")).toHaveLength(2);
    expect(sent.filter((m) => m === "apps.askBuilder")).toHaveLength(1);
    // The builder got the ask with the one screenshot left, as its own message.
    const asked = pane.locator("[data-testid=user-row]", { hasText: "make the title bigger" });
    await expect.poll(() => asked.locator(".nv-thumb").count(), { timeout: 15_000 }).toBe(1);
    expect(await asked.locator(".nv-thumb").getAttribute("data-tooltip")).toBe("shot.png");
    // The conversation is one press away: the builder's session takes the main area.
    await bar.locator("[role=status] button", { hasText: "Show the conversation" }).click();
    await expect.poll(() => page.locator(".nv-session-head h2").first().textContent(), { timeout: 10_000 }).toBe("Notes builder");
    expect(await page.locator(".nv-app-screen").count()).toBe(0);
    expect((page as unknown as { problems: string[] }).problems).toEqual([]);
    await page.context().close();
  });
});

describe("a hostile frame", () => {
  it("reaches no window command: junk is dropped, commands are refused, a flood is cut and the page lives on", { timeout: 90_000 }, async () => {
    const page = await openAppView("hostile");
    const handle = await page.waitForSelector('iframe[data-app-frame="_user/hostile"]', { timeout: 15_000, state: "attached" });
    const frame = (await handle.contentFrame())!;
    await frame.waitForSelector("body[data-done='1']", { timeout: 15_000 });
    const reached = (await frame.evaluate("window.hostile.reached")) as string[];
    expect(reached.filter((r) => r.endsWith(": reached"))).toEqual([]);
    // Every request is answered, a malformed one with a refusal; what is not JSON-RPC 2.0 is not.
    await expect.poll(async () => ((await frame.evaluate("window.hostile.answers")) as unknown[]).length).toBe(7);
    const answers = (await frame.evaluate("window.hostile.answers")) as { id: string; error?: { code: number; message: string } }[];
    for (const a of answers) expect(a.error?.code, a.id).toBeLessThan(0);
    // A tool call without a tool name is refused naming what is wrong.
    expect(answers.find((a) => a.id === "badtool")?.error?.message).toContain("name");
    for (const cmd of ["quit_app", "host_info", "plugin:opener|open_url", "focus_window", "restart_host"]) {
      expect(await bridgeCalls(page, cmd), cmd).toEqual(cmd === "host_info" ? expect.any(Array) : []);
    }
    // host_info is the page's own start-up call, made once before any frame existed.
    expect((await bridgeCalls(page, "host_info")).length).toBe(1);
    // Junk and the flood were dropped before any handler saw them.
    const warnings = (page as unknown as { warnings: string[] }).warnings;
    await expect.poll(() => warnings).toContain("[apps] hostile: dropped messages from its frame (flood)");
    expect(warnings).toContain("[apps] hostile: dropped messages from its frame (shape)");
    expect(await page.locator(".nv-app-head h2").textContent()).toBe("Hostile");
    expect((page as unknown as { problems: string[] }).problems).toEqual([]);
    await page.context().close();
  });
});

describe("app management", () => {
  it("names the asking app of a broker run and restores the previous version", { timeout: 60_000 }, async () => {
    const now = Date.now();
    const run = (fields: Record<string, unknown>) => ({
      projectId: null, kind: "tool", callerKind: "view", callerSessionId: null, parentRunId: null, status: "ok", durationMs: 12,
      argsDigest: "", argsSummary: "{}", error: null, createdAt: now, sessionId: null, tokens: null, failure: null, ...fields,
    });
    const version = (id: string, at: number, current: boolean) => ({ id, at, files: 2, bytes: 100, reason: "Started on new code", current });
    await control.call("standin.putApp", {
      appId: "keeper", name: "Keeper",
      runs: [run({ id: "c1", appId: "keeper", kind: "broker", callerKind: "app", parentRunId: "p1", tool: "store" }), run({ id: "p1", appId: "notes", tool: "lookup" })],
      versions: [version("v3", now - 1_000, true), version("v1", now - 300_000, false), version("v2", now - 60_000, false)],
    });
    const page = await openAppView("keeper");
    await page.locator(".nv-app-head button", { hasText: "Runs" }).click();
    const child = page.locator("[data-run=c1]");
    await expect.poll(() => child.textContent(), { timeout: 20_000 }).toContain("Asked by Notes");
    await page.locator(".nv-app-head button", { hasText: "Versions" }).click();
    await page.getByRole("button", { name: "Restore previous version" }).click();
    const when = await page.evaluate((at) => new Date(at).toLocaleString(), now - 60_000);
    const ask = page.locator(".nv-app-pane [role=dialog]");
    await expect.poll(() => ask.textContent()).toContain(`Replace Keeper's files with the version from ${when}?`);
    await control.call("standin.received", { clear: true });
    await ask.getByRole("button", { name: "Restore", exact: true }).click();
    await expect.poll(async () => ((await control.call("standin.received")) as { method?: string }[]).some((e) => e.method === "apps.restoreVersion")).toBe(true);
    await page.context().close();
  });

  it("opens the new-app dialog in the modal layer, on the orchestrator's tool, and closes it with Escape", { timeout: 60_000 }, async () => {
    await control.call("standin.createSession", { kind: "orchestrator", projectId: null, tool: "echo", name: "Orchestrator", cwd: "/" });
    // The page's lists held back, as a slow host would: the dialog opened before they come still
    // starts on the orchestrator's tool once they do.
    await control.call("standin.gate", { method: "agents.detect", hold: true });
    let held = true;
    try {
      const { page, problems } = await openApp(h, { port: host.port, token: TOKEN });
      await page.getByRole("button", { name: "New app for every project" }).click({ timeout: 20_000 });
      const dialog = page.getByRole("dialog", { name: "New app" });
      await dialog.waitFor();
      expect(await dialog.getAttribute("aria-modal")).toBe("true");
      await expect.poll(async () => ((await control.call("standin.received")) as { method?: string }[]).some((e) => e.method === "agents.detect")).toBe(true);
      await control.call("standin.gate", { method: "agents.detect" });
      held = false;
      await expect.poll(() => dialog.locator("select").inputValue()).toBe("echo");
      // Opened from the first screen, before any view of apps: it brings its own look, its fields
      // under their labels and a list drawn in the page's colours, not the desktop's.
      const look = await dialog.evaluate((d) => {
        const select = d.querySelector("select")!;
        const floor = getComputedStyle(d).getPropertyValue("--color-surface-floor").trim();
        const probe = document.createElement("span");
        probe.style.color = floor;
        d.append(probe);
        const floorColour = getComputedStyle(probe).color;
        probe.remove();
        return {
          label: getComputedStyle(d.querySelector("label")!).flexDirection,
          appearance: getComputedStyle(select).appearance,
          background: getComputedStyle(select).backgroundColor === floorColour,
        };
      });
      expect(look).toEqual({ label: "column", appearance: "none", background: true });
      await page.keyboard.press("Escape");
      await expect.poll(() => dialog.count()).toBe(0);
      expect(problems).toEqual([]);
      await page.context().close();
    } finally {
      if (held) await control.call("standin.gate", { method: "agents.detect" });
    }
  });
});
