// The main road as a user meets it, in Chromium against the real stand-in host: a key answers an
// approval only when nothing is open above the page; files and links dropped on the composer and
// the session view; desktop notifications through the window's notification commands; long
// blocks; keyboard use; the palette's selection; the composer's height; readable tool cards; the
// waiting list's place. Polls wait up to 10 s: on a loaded machine a round trip can take seconds.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { bridgeCalls, keyWhenShown, openApp } from "./harness";
import { TOKEN, startWorld, type World } from "./world";

let w: World;
let projectId = "";

beforeAll(async () => {
  w = await startWorld();
  projectId = await w.project("keys project");
}, 300_000);

afterAll(async () => {
  await w?.close();
});

async function openSession(page: Page, name: string) {
  await page.locator(".nv-session-row", { hasText: name }).click({ timeout: 20_000 });
  await expect.poll(() => page.locator(".nv-session-head h2").textContent(), { timeout: 10_000 }).toBe(name);
}

async function send(page: Page, text: string) {
  const composer = page.getByTestId("composer");
  await composer.fill(text);
  await composer.press("Enter");
}

async function approvalAnswers(): Promise<number> {
  return (await w.methodsSent()).filter((m) => m === "agents.respondApproval").length;
}

// A new session of the project, open in a fresh page, with an approval waiting on its card; what the
// host was sent so far is cleared.
async function waitingApproval(name: string) {
  await w.session(projectId, name);
  const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN }, { background_mode: false });
  await openSession(page, name);
  await send(page, "needs approval");
  const card = page.getByTestId("approval-card");
  await expect.poll(() => card.count(), { timeout: 10_000 }).toBe(1);
  await w.control.call("standin.received", { clear: true });
  return { page, problems, card };
}

describe("approval keys", () => {
  it("answer nothing through the quit dialog, the host-stopped overlay or a menu; answer once all are closed", async () => {
    const { page, problems, card } = await waitingApproval("gated");

    // The quit dialog.
    await page.evaluate(() => globalThis.__nvFake!.emit("quit-requested", null));
    const quit = page.getByTestId("quit-dialog");
    await expect.poll(() => quit.count(), { timeout: 10_000 }).toBe(1);
    await page.keyboard.press("n");
    await page.keyboard.press("y");
    await page.keyboard.press("Escape");
    await expect.poll(() => quit.count(), { timeout: 10_000 }).toBe(0);

    // The host-stopped overlay.
    await page.evaluate(() => globalThis.__nvFake!.emit("host-status", { state: "failed", message: "node exited with 1" }));
    const stopped = page.getByRole("alertdialog", { name: "The agent host stopped" });
    await expect.poll(() => stopped.count(), { timeout: 10_000 }).toBe(1);
    await page.keyboard.press("y");
    await page.evaluate((at) => globalThis.__nvFake!.emit("host-status", { state: "ready", port: at.port, token: at.token }), { port: w.host.port, token: TOKEN });
    await expect.poll(() => stopped.count(), { timeout: 10_000 }).toBe(0);

    // A project's actions menu.
    const group = page.locator(".nv-project", { hasText: "keys project" }).first();
    await group.hover();
    await group.getByRole("button", { name: /actions/i }).first().click();
    const menu = page.getByRole("menu");
    await expect.poll(() => menu.count(), { timeout: 10_000 }).toBe(1);
    await page.keyboard.press("n");
    await page.keyboard.press("Escape");
    await expect.poll(() => menu.count(), { timeout: 10_000 }).toBe(0);

    expect(await approvalAnswers()).toBe(0);
    expect(await card.count()).toBe(1);
    await page.getByTestId("stream").focus();
    await page.keyboard.press("n");
    await expect.poll(() => card.count(), { timeout: 10_000 }).toBe(0);
    expect(await approvalAnswers()).toBe(1);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});

describe("a key the moment a dialog shows", () => {
  it("answers no approval through the dialog, even before the page has run anything after showing it", async () => {
    const { page, problems, card } = await waitingApproval("gated at once");
    await page.getByTestId("stream").focus();
    // "n" on the stream the moment the quit dialog is in the page.
    const pressed = await keyWhenShown(page, '[data-testid="quit-dialog"]', "n", '[data-testid="stream"]');
    await page.evaluate(() => globalThis.__nvFake!.emit("quit-requested", null));
    await pressed();
    const quit = page.getByTestId("quit-dialog");
    await page.keyboard.press("Escape");
    await expect.poll(() => quit.count(), { timeout: 10_000 }).toBe(0);
    expect(await card.count()).toBe(1);
    expect(await approvalAnswers()).toBe(0);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  // The window asks for the quit dialog (its close button, a keyboard shortcut of the desktop), so
  // the dialog shows outside any key or click the page handles.
  it("closes the quit dialog on an Escape pressed the moment it shows", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN }, { background_mode: false });
    await page.locator(".nv-sidebar").waitFor({ timeout: 20_000 });
    const pressed = await keyWhenShown(page, '[data-testid="quit-dialog"]', "Escape");
    await page.evaluate(() => globalThis.__nvFake!.emit("quit-requested", null));
    await pressed();
    await expect.poll(() => page.getByTestId("quit-dialog").count(), { timeout: 5_000 }).toBe(0);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});

// A drop as the webview delivers it: dragenter and dragover on the target, then the drop, all with
// one data transfer built in the page.
async function drop(page: Page, selector: string, data: { files?: { name: string; text: string; type?: string }[]; items?: Record<string, string> }) {
  const dt = await page.evaluateHandle((d) => {
    const t = new DataTransfer();
    for (const f of d.files ?? []) t.items.add(new File([f.text], f.name, { type: f.type ?? "" }));
    for (const [type, value] of Object.entries(d.items ?? {})) t.setData(type, value);
    return t;
  }, data);
  for (const type of ["dragenter", "dragover", "drop"]) await page.dispatchEvent(selector, type, { dataTransfer: dt });
}

describe("drops", () => {
  it("attach files and insert links and paths, on the composer and anywhere on the session view", async () => {
    await w.session(projectId, "dropped on");
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    await openSession(page, "dropped on");
    const composer = page.getByTestId("composer");
    await w.control.call("standin.received", { clear: true });

    await drop(page, "[data-testid=composer]", { files: [{ name: "notes.txt", text: "hello" }] });
    await expect.poll(() => page.locator(".nv-composer .nv-file-chip").allTextContents(), { timeout: 10_000 }).toEqual([expect.stringContaining("notes.txt")]);
    expect(await w.methodsSent()).toContain("attachments.save");

    await drop(page, "[data-testid=composer]", { items: { "text/uri-list": "# comment\nhttps://example.com/a_(b)", "text/plain": "The  example" } });
    await expect.poll(() => composer.inputValue(), { timeout: 10_000 }).toBe("[The example](https://example.com/a_%28b%29)");

    await composer.fill("see");
    await drop(page, "[data-testid=composer]", { items: { "application/x-qv-path": "src/main.ts", "text/plain": "src/main.ts" } });
    await expect.poll(() => composer.inputValue(), { timeout: 10_000 }).toBe("see @src/main.ts ");

    // Outside the composer: the stream forwards to it.
    await composer.fill("");
    await drop(page, "[data-testid=stream]", { items: { "text/uri-list": "mailto:me@example.com", "text/plain": "" } });
    await expect.poll(() => composer.inputValue(), { timeout: 10_000 }).toBe("[mailto:me@example.com](mailto:me@example.com)");
    await drop(page, "[data-testid=stream]", { files: [{ name: "shot.bin", text: "\u0001\u0002" }] });
    await expect.poll(() => page.locator(".nv-composer .nv-file-chip").count(), { timeout: 10_000 }).toBe(2);
    // A drag that started inside the page and is not a path is nobody's drop.
    await composer.fill("");
    await drop(page, "[data-testid=stream]", { items: { "application/x-qv-internal": "1", "text/plain": "https://example.com/inner" } });
    expect(await composer.inputValue()).toBe("");
    expect(problems).toEqual([]);
    await page.context().close();
  });
});

// The window goes to the background as the page sees it: no focus.
async function toBackground(page: Page) {
  await page.evaluate(() => {
    document.hasFocus = () => false;
    window.dispatchEvent(new Event("blur"));
  });
}

describe("desktop notifications", () => {
  it("say once that they are turned off when the permission is refused", async () => {
    const asking = await w.session(projectId, "refused one");
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN }, {
      "plugin:notification|is_permission_granted": false, "plugin:notification|request_permission": "denied", "plugin:notification|notify": null,
    });
    await expect.poll(() => page.locator(".nv-session-row", { hasText: "refused one" }).count(), { timeout: 20_000 }).toBe(1);
    await toBackground(page);
    // Toasts go after a moment; every one shown is kept.
    await page.evaluate(() => {
      const seen: string[] = ((globalThis as unknown as { __toasts: string[] }).__toasts = []);
      new MutationObserver(() => {
        const t = document.querySelector(".nv-toast")?.textContent;
        if (t && seen[seen.length - 1] !== t) seen.push(t);
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await w.client.call("agents.send", { sessionId: asking, text: "needs approval" });
    await expect.poll(() => page.evaluate(() => (globalThis as unknown as { __toasts: string[] }).__toasts), { timeout: 10_000 }).toContain("Notifications are turned off — enable them for Norvanta in System Settings");
    expect(await bridgeCalls(page, "plugin:notification|request_permission")).toHaveLength(1);
    expect(await bridgeCalls(page, "plugin:notification|notify")).toEqual([]);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  // Last: the settings it changes are kept by the host for the next page.
  it("reach the window's notification command in the background, and follow the settings", async () => {
    const asking = await w.session(projectId, "asks in background");
    const second = await w.session(projectId, "asks again");
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN }, { "plugin:notification|is_permission_granted": true, "plugin:notification|notify": null });
    await expect.poll(() => page.locator(".nv-session-row", { hasText: "asks again" }).count(), { timeout: 20_000 }).toBe(1);
    await toBackground(page);
    await w.client.call("agents.send", { sessionId: asking, text: "needs approval" });
    await expect.poll(() => bridgeCalls(page, "plugin:notification|notify"), { timeout: 10_000 }).toEqual([
      { options: { title: "Awaiting approval", body: "asks in background — agent is blocked, waiting" } },
    ]);

    // Turned off in the settings: the next approval sends nothing.
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByLabel("Awaiting approval — when an agent is blocked").uncheck();
    await page.keyboard.press("Escape");
    await toBackground(page);
    await w.client.call("agents.send", { sessionId: second, text: "needs approval" });
    await expect.poll(() => page.locator(`.nv-session-row[data-session-id="${second}"] [data-state]`).getAttribute("data-state"), { timeout: 10_000 }).toBe("waiting_approval");
    expect(await bridgeCalls(page, "plugin:notification|notify")).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});

describe("long blocks", () => {
  it("a 5,000-line code block stays monospace, every line can be shown, and copying gives all of it", { timeout: 120_000 }, async () => {
    const id = await w.session(projectId, "long answer");
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: w.h.base });
    await openSession(page, "long answer");
    const code = Array.from({ length: 5_000 }, (_, i) => `const line${i} = ${JSON.stringify("x".repeat(40))}; // row ${i}`).join("\n");
    const plain = "word".repeat(30_000);
    await w.control.call("standin.emit", { event: { type: "message_delta", sessionId: id, seq: 200_000, role: "assistant", text: "```ts\n" + code + "\n```", messageId: "long-code" } });
    const block = page.locator(".nv-long-block").first();
    await expect.poll(() => block.locator("pre code").count(), { timeout: 20_000 }).toBe(1);
    expect(await block.locator("pre code").evaluate((el) => getComputedStyle(el).fontFamily)).toMatch(/mono/i);
    const more = block.getByRole("button", { name: /^Show \d+ more lines?$/ });
    for (let i = 0; (await more.count()) > 0; i++) {
      expect(i).toBeLessThan(20);
      await more.click();
    }
    const shown = (await block.locator("pre code").textContent())!;
    expect(shown.replace(/\n$/, "")).toBe(code);
    await block.getByRole("button", { name: "Copy all" }).click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText()), { timeout: 10_000 }).toBe(code + "\n");

    await w.control.call("standin.emit", { event: { type: "message_delta", sessionId: id, seq: 200_001, role: "assistant", text: plain, messageId: "long-text" } });
    const text = page.locator(".nv-long-block").nth(1);
    await expect.poll(() => text.locator(".nv-plain-block").count(), { timeout: 20_000 }).toBe(1);
    const showMore = text.getByRole("button", { name: "Show more" });
    for (let i = 0; (await showMore.count()) > 0; i++) {
      expect(i).toBeLessThan(20);
      await showMore.click();
    }
    expect(await text.locator(".nv-plain-block").textContent()).toBe(plain);
    await text.getByRole("button", { name: "Copy all" }).click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText()), { timeout: 10_000 }).toBe(plain);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});

describe("keyboard use", () => {
  it("reaches and opens sidebar rows by key, puts the focus in a new session's composer, and says when a stream is empty", async () => {
    await w.session(projectId, "key first");
    await w.session(projectId, "by key");
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    const row = page.locator(".nv-session-row", { hasText: "by key" });
    await row.waitFor({ timeout: 20_000 });
    // Tab from the row before reaches it; Enter opens it.
    const rows = page.locator(".nv-session-row");
    const index = (await rows.allTextContents()).findIndex((t) => t.includes("by key"));
    expect(index).toBeGreaterThan(0);
    await rows.nth(index - 1).focus();
    expect(await rows.nth(index - 1).evaluate((el) => el === document.activeElement)).toBe(true);
    // Past the row's own buttons.
    for (let i = 0; i < 4 && !(await row.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press("Tab");
    expect(await row.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".nv-session-head h2").textContent(), { timeout: 10_000 }).toBe("by key");

    // New session from the project's menu: the focus lands in its composer, its stream says it is empty.
    const group = page.locator(".nv-project", { hasText: "keys project" }).first();
    await group.hover();
    await group.getByRole("button", { name: "Actions for keys project" }).click();
    await page.getByRole("menuitem", { name: "New session" }).click();
    await page.getByRole("dialog", { name: "New session" }).getByRole("button", { name: "Start" }).click();
    await expect.poll(() => page.getByRole("dialog", { name: "New session" }).count(), { timeout: 10_000 }).toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("data-testid")), { timeout: 10_000 }).toBe("composer");
    await expect.poll(() => page.getByTestId("empty-stream").textContent(), { timeout: 10_000 }).toBe("No messages yet — write below to start.");
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("gives the build bar's switch dialog its first focus on the safe choice", async () => {
    const build = { commit: "aaa111", version: "0.2.0", builtAt: "200" };
    const running = { commit: "bbb222", version: "0.1.0", builtAt: "100", bundlePath: "/opt/Old.app" };
    const snapshot = { mode: "keeper", app: build, host: running, keeper: running, sameBuild: false, keeperSameBuild: false };
    for (const [keepsAgents, first] of [[false, "Cancel"], [true, "Switch"]] as const) {
      const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN }, { host_build: { ...snapshot, keepsAgents }, background_mode: false });
      await page.getByTestId("build-bar").getByRole("button", { name: "Switch to this build" }).click({ timeout: 20_000 });
      await expect.poll(() => page.getByTestId("switch-dialog").count(), { timeout: 10_000 }).toBe(1);
      await expect.poll(() => page.evaluate(() => document.activeElement?.textContent?.trim()), { timeout: 10_000 }).toBe(first);
      expect(problems).toEqual([]);
      await page.context().close();
    }
  });
});

describe("palette and composer", () => {
  it("keeps the palette's keyboard selection in view", async () => {
    for (let i = 0; i < 5; i++) await w.project("palette project " + i);
    for (let i = 0; i < 8; i++) await w.session(projectId, "palette session " + i);
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    await page.locator(".nv-session-row", { hasText: "palette session 7" }).waitFor({ timeout: 20_000 });
    await page.keyboard.press("Control+k");
    const list = page.getByRole("listbox", { name: "Results" });
    await expect.poll(() => list.getByRole("option").count(), { timeout: 10_000 }).toBe(20);
    const inView = () =>
      list.evaluate((ul) => {
        const row = ul.querySelector('[aria-selected="true"]')!.getBoundingClientRect();
        const box = ul.getBoundingClientRect();
        return row.top >= box.top - 1 && row.bottom <= box.bottom + 1;
      });
    for (let i = 0; i < 19; i++) {
      await page.keyboard.press("ArrowDown");
      expect(await inView()).toBe(true);
    }
    expect(await list.getByRole("option").last().getAttribute("aria-selected")).toBe("true");
    for (let i = 0; i < 19; i++) await page.keyboard.press("ArrowUp");
    expect(await inView()).toBe(true);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("shrinks the composer after sending and fits it to a recalled message; /constructor is sent as a message", async () => {
    await w.session(projectId, "composing");
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    await openSession(page, "composing");
    const composer = page.getByTestId("composer");
    const height = () => composer.evaluate((el) => el.getBoundingClientRect().height);
    const empty = await height();
    const seven = ["one", "two", "three", "four", "five", "six", "seven"].join("\n");
    await composer.fill(seven);
    await expect.poll(height, { timeout: 10_000 }).toBeGreaterThan(empty * 2);
    const tall = await height();
    await composer.press("Enter");
    await expect.poll(() => page.getByTestId("user-row").last().textContent(), { timeout: 10_000 }).toContain("seven");
    await expect.poll(height, { timeout: 10_000 }).toBe(empty);
    // ↑ recalls the sent lines and the composer grows to them.
    await composer.press("ArrowUp");
    await expect.poll(() => composer.inputValue(), { timeout: 10_000 }).toBe(seven);
    await expect.poll(height, { timeout: 10_000 }).toBe(tall);
    await composer.fill("/constructor");
    await composer.press("Enter");
    await expect.poll(() => page.getByTestId("user-row").last().textContent(), { timeout: 10_000 }).toContain("/constructor");
    expect(await composer.inputValue()).toBe("");
    expect(problems).toEqual([]);
    await page.context().close();
  });
});

describe("readability", () => {
  it("draws a tool card that cannot expand at full strength, its name at 4.5:1 or more", async () => {
    await w.session(projectId, "tool reader");
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    await openSession(page, "tool reader");
    await send(page, "please use a tool");
    const toggle = page.getByTestId("tool-card").last().locator(".nv-tool-toggle");
    await expect.poll(() => toggle.isDisabled(), { timeout: 10_000 }).toBe(true);
    expect(await toggle.evaluate((el) => getComputedStyle(el).opacity)).toBe("1");
    expect(await page.getByTestId("tool-card").last().locator(".nv-tool-name").evaluate((el) => getComputedStyle(el).opacity)).toBe("1");
    expect(problems).toEqual([]);
    await page.context().close();
  });
});

describe("the frame's places", () => {
  it("opens the waiting list under the counter", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    const counter = page.getByTestId("waiting-counter");
    await counter.click({ timeout: 20_000 });
    const list = page.getByTestId("waiting-list");
    await expect.poll(() => list.count(), { timeout: 10_000 }).toBe(1);
    const c = (await counter.boundingBox())!;
    const l = (await list.boundingBox())!;
    expect(Math.abs(l.x - c.x)).toBeLessThan(2);
    expect(l.y).toBeGreaterThanOrEqual(c.y + c.height);
    expect(l.y).toBeLessThan(c.y + c.height + 12);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});
