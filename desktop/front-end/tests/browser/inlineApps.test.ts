// App views inline in a conversation, in Chromium against the real stand-in host: the view a tool
// call opened, drawn under the call's card with its frame connected, sized by the app and asking
// before a message goes into the conversation; a permission question over the frame; the view
// closing when the reader scrolls far away and coming back with "Reopen"; a frame that cannot be
// shown and a view the host refused.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Frame, Page } from "playwright-core";
import { openApp, type AppPage } from "./harness";
import { startWorld, TOKEN, type World } from "./world";

let w: World;
let app: AppPage;
let sessionId = "";
let control: World["control"];

beforeAll(async () => {
  w = await startWorld();
  control = w.control;
  const projectId = await w.project("inline");
  sessionId = await w.session(projectId, "inline views");
  // A long conversation above the views, so they can be scrolled far away.
  await control.call("standin.seedMessages", { sessionId, count: 160 });
  await control.call("standin.putApp", { appId: "notes", name: "Notes" });
  app = await openApp(w.h, { port: w.host.port, token: TOKEN });
}, 120_000);

afterAll(async () => {
  await app?.page.context().close();
  await w?.close();
});

const methodsSent = () => w.methodsSent();

/** A tool call of the session opens Notes' view; answers the call id once the frame is ready. */
async function openInline(page: Page, toolInput: Record<string, unknown>): Promise<{ callId: string; frame: Frame }> {
  const { callId } = (await control.call("standin.openInlineView", { sessionId, appId: "notes", toolInput, text: "Notes opened" })) as { callId: string };
  const frame = await inlineFrame(page, callId);
  return { callId, frame };
}

async function inlineFrame(page: Page, callId: string): Promise<Frame> {
  const handle = await page.waitForSelector(`[data-inline-app="${callId}"] iframe[data-app-frame="_user/notes"]`, { timeout: 15_000, state: "attached" });
  const frame = (await handle.contentFrame())!;
  await frame.waitForSelector("body[data-ready='1']", { timeout: 15_000 });
  return frame;
}

async function openSession(page: Page) {
  await page.locator(".nv-session-row", { hasText: "inline views" }).click();
  await expect.poll(() => page.locator(".nv-session-head h2").textContent()).toBe("inline views");
  await expect.poll(() => page.locator(".nv-stream:not(.nv-settling)").count(), { timeout: 10_000 }).toBe(1);
}

const scrollBy = (page: Page, screens: number) =>
  page.evaluate((n) => {
    const el = document.querySelector<HTMLElement>('[data-testid="stream"]')!;
    el.scrollTop += n * el.clientHeight;
  }, screens);

const toBottom = (page: Page) =>
  page.evaluate(() => {
    const el = document.querySelector<HTMLElement>('[data-testid="stream"]')!;
    el.scrollTop = el.scrollHeight;
  });

describe("an app view inline in a conversation", () => {
  it("draws under its tool card, connected, sized by the app, and asks before the app's message goes into the conversation", { timeout: 90_000 }, async () => {
    const { page, problems } = app;
    await openSession(page);
    const { callId, frame } = await openInline(page, { day: "today" });
    // Under the tool card of the very call that opened it, in the same row.
    const row = page.locator(".nv-row", { has: page.locator(`[data-inline-app="${callId}"]`) });
    expect(await row.locator("[data-testid=tool-card] .nv-tool-name").textContent()).toBe("show_notes");
    const view = page.locator(`[data-inline-app="${callId}"]`);
    expect(await view.locator(".nv-panel-name").textContent()).toBe("Notes");
    expect(await view.locator("header button", { hasText: "Pin" }).getAttribute("data-tooltip")).toBe("Open Notes in its own view, beside your sessions");

    // An inline frame does not fill its place: it reports the largest height, and gets input and result.
    const init = (await frame.evaluate("window.app.init")) as { hostContext: Record<string, unknown>; hostCapabilities: Record<string, unknown> };
    expect(init.hostContext.containerDimensions).toEqual({ maxHeight: 2000 });
    expect(init.hostCapabilities).toHaveProperty("message");
    await expect.poll(() => frame.locator("#input").textContent()).toBe('{"day":"today"}');
    await expect.poll(() => frame.locator("#result").textContent()).toContain("Notes opened");

    // Heights start at 160 and follow the app between 24 and 2,000.
    const iframe = view.locator("iframe");
    const height = () => iframe.evaluate((el) => Math.round(el.getBoundingClientRect().height));
    expect(await height()).toBe(160);
    for (const [asked, got] of [[10, 24], [5000, 2000], [300.2, 301]]) {
      await frame.evaluate(`app.notify('ui/notifications/size-changed', { height: ${asked} })`);
      await expect.poll(height).toBe(got);
    }

    // A message: text parts only, after the user agrees; a cancelled one is refused to the app.
    await control.call("standin.received", { clear: true });
    await frame.evaluate("(window.sent = app.request('ui/message', { role: 'user', content: [{ type: 'text', text: 'pick Tuesday' }, { type: 'image', data: 'eA==', mimeType: 'image/png' }, { type: 'image', data: 'eQ==', mimeType: 'image/png' }] }).then(() => 'sent', (e) => e.message), 0)");
    const ask = view.getByRole("dialog", { name: "App message" });
    await expect.poll(() => ask.textContent()).toContain("Notes wants to send this to this conversation:");
    const text = await ask.textContent();
    expect(text).toContain("pick Tuesday");
    expect(text).toContain("2 non-text parts will not be sent.");
    expect(text).toContain("The agent will see it as the app's message, not as yours.");
    await ask.locator("button", { hasText: "Send" }).click();
    await expect.poll(() => frame.evaluate("window.sent")).toBe("sent");
    expect((await methodsSent()).filter((m) => m === "apps.viewMessage")).toHaveLength(1);
    await frame.evaluate("(window.sent = app.request('ui/message', { role: 'user', content: [{ type: 'text', text: 'again' }] }).then(() => 'sent', (e) => e.message), 0)");
    await ask.locator("button", { hasText: "Cancel" }).click();
    await expect.poll(() => frame.evaluate("window.sent")).toBe("The message was not sent");
    expect((await methodsSent()).filter((m) => m === "apps.viewMessage")).toHaveLength(1);

    // A permission question shows over the frame; keys do not answer it here, the buttons do.
    const { id } = (await control.call("standin.askApp", { appId: "notes", text: "read your sessions" })) as { id: string };
    const card = view.getByRole("alertdialog", { name: "App permission" });
    await expect.poll(() => card.textContent()).toContain("Notes wants to read your sessions.");
    await page.locator('[data-testid="stream"]').focus();
    await page.keyboard.press("y");
    await page.keyboard.press("n");
    // The card is still there, unanswered, after the key presses were handled.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(((await control.call("standin.appQuestions")) as { open: unknown[] }).open).toHaveLength(1);
    await card.locator("button", { hasText: "Deny" }).click();
    await expect.poll(() => card.count()).toBe(0);
    expect(((await control.call("standin.appQuestions")) as { answered: unknown[] }).answered).toEqual([{ questionId: id, decision: "deny" }]);
    expect(problems).toEqual([]);
  });

  it("stays open while scrolled near, closes when scrolled far away, and reopens with the same input", { timeout: 90_000 }, async () => {
    const { page, problems } = app;
    await openSession(page);
    await toBottom(page);
    const { callId } = await openInline(page, { day: "friday" });
    const view = page.locator(`[data-inline-app="${callId}"]`);
    await toBottom(page);
    await expect.poll(() => view.getAttribute("data-state")).toBe("live");
    // The same frame element all along while the view stays within reach: it is never reloaded.
    await view.locator("iframe").evaluate((el) => ((el as HTMLIFrameElement & { mark?: number }).mark = 7));
    await scrollBy(page, -1.5);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await view.getAttribute("data-state")).toBe("live");
    expect(await view.locator("iframe").evaluate((el) => (el as HTMLIFrameElement & { mark?: number }).mark)).toBe(7);

    await control.call("standin.received", { clear: true });
    await scrollBy(page, -4);
    // Closing waits up to a second for the app's teardown answer: the default second of polling is
    // too short on a busy machine.
    await expect.poll(async () => (await methodsSent()).includes("apps.closeView"), { timeout: 15_000 }).toBe(true);
    await toBottom(page);
    await expect.poll(() => view.getAttribute("data-state")).toBe("parked");
    expect(await view.locator(".nv-inline-app-closed").textContent()).toContain("Notes's view is closed · Closed when it scrolled out of view");
    expect(await view.locator("iframe").count()).toBe(0);

    await view.locator("button", { hasText: "Reopen" }).click();
    const frame = await inlineFrame(page, callId);
    expect(await view.getAttribute("data-state")).toBe("live");
    await expect.poll(() => frame.locator("#input").textContent()).toBe('{"day":"friday"}');
    await expect.poll(() => frame.locator("#result").textContent()).toContain("Notes opened");
    expect(await methodsSent()).toContain("apps.inlineReopen");
    expect(problems).toEqual([]);
  });

  it("closes a view whose frame cannot be shown with the reason, and shows why a refused one was not shown", { timeout: 60_000 }, async () => {
    const { page, problems } = app;
    await openSession(page);
    await toBottom(page);
    await control.call("standin.gate", { method: "apps.viewFrame", error: { code: "internal", message: "the app's server is gone" } });
    try {
      const { callId } = (await control.call("standin.openInlineView", { sessionId, appId: "notes", text: "Notes opened" })) as { callId: string };
      const view = page.locator(`[data-inline-app="${callId}"]`);
      await expect.poll(() => view.getAttribute("data-state"), { timeout: 15_000 }).toBe("parked");
      expect(await view.locator(".nv-inline-app-closed").textContent()).toContain("Notes's view is closed · This view could not be shown: the app's server is gone");
    } finally {
      await control.call("standin.gate", { method: "apps.viewFrame" });
    }
    const { callId: refusedCall } = (await control.call("standin.openInlineView", { sessionId, appId: "notes", refuse: "the project is not trusted" })) as { callId: string };
    const refused = page.locator(`[data-inline-app="${refusedCall}"]`);
    await expect.poll(() => refused.locator(".nv-inline-app-closed").textContent(), { timeout: 15_000 }).toContain("This view was not shown: the project is not trusted");
    expect(await refused.locator("button", { hasText: "Reopen" }).count()).toBe(0);
    expect(problems).toEqual([]);
  });
});
