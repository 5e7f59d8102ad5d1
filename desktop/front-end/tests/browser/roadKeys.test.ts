// Keys, drops and notifications on the main road in Chromium against the real stand-in host: a key
// answers an approval only when nothing is open above the page; files and links dropped on the
// composer and the session view; desktop notifications through the window's notification commands.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { bridgeCalls, openApp } from "./harness";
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
  await expect.poll(() => page.locator(".nv-session-head h2").textContent()).toBe(name);
}

async function send(page: Page, text: string) {
  const composer = page.getByTestId("composer");
  await composer.fill(text);
  await composer.press("Enter");
}

async function approvalAnswers(): Promise<number> {
  return (await w.methodsSent()).filter((m) => m === "agents.respondApproval").length;
}

describe("approval keys", () => {
  it("answer nothing through the quit dialog, the host-stopped overlay or a menu; answer once all are closed", async () => {
    await w.session(projectId, "gated");
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN }, { background_mode: false });
    await openSession(page, "gated");
    await send(page, "needs approval");
    const card = page.getByTestId("approval-card");
    await expect.poll(() => card.count(), { timeout: 10_000 }).toBe(1);
    await w.control.call("standin.received", { clear: true });

    // The quit dialog.
    await page.evaluate(() => globalThis.__nvFake!.emit("quit-requested", null));
    const quit = page.getByTestId("quit-dialog");
    await expect.poll(() => quit.count()).toBe(1);
    await page.keyboard.press("n");
    await page.keyboard.press("y");
    await page.keyboard.press("Escape");
    await expect.poll(() => quit.count()).toBe(0);

    // The host-stopped overlay.
    await page.evaluate(() => globalThis.__nvFake!.emit("host-status", { state: "failed", message: "node exited with 1" }));
    const stopped = page.getByRole("alertdialog", { name: "The agent host stopped" });
    await expect.poll(() => stopped.count()).toBe(1);
    await page.keyboard.press("y");
    await page.evaluate((at) => globalThis.__nvFake!.emit("host-status", { state: "ready", port: at.port, token: at.token }), { port: w.host.port, token: TOKEN });
    await expect.poll(() => stopped.count()).toBe(0);

    // A project's actions menu.
    const group = page.locator(".nv-project", { hasText: "keys project" }).first();
    await group.hover();
    await group.getByRole("button", { name: /actions/i }).first().click();
    const menu = page.getByRole("menu");
    await expect.poll(() => menu.count()).toBe(1);
    await page.keyboard.press("n");
    await page.keyboard.press("Escape");
    await expect.poll(() => menu.count()).toBe(0);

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
    await expect.poll(() => page.locator(".nv-composer .nv-file-chip").allTextContents()).toEqual([expect.stringContaining("notes.txt")]);
    expect(await w.methodsSent()).toContain("attachments.save");

    await drop(page, "[data-testid=composer]", { items: { "text/uri-list": "# comment\nhttps://example.com/a_(b)", "text/plain": "The  example" } });
    await expect.poll(() => composer.inputValue()).toBe("[The example](https://example.com/a_%28b%29)");

    await composer.fill("see");
    await drop(page, "[data-testid=composer]", { items: { "application/x-qv-path": "src/main.ts", "text/plain": "src/main.ts" } });
    await expect.poll(() => composer.inputValue()).toBe("see @src/main.ts ");

    // Outside the composer: the stream forwards to it.
    await composer.fill("");
    await drop(page, "[data-testid=stream]", { items: { "text/uri-list": "mailto:me@example.com", "text/plain": "" } });
    await expect.poll(() => composer.inputValue()).toBe("[mailto:me@example.com](mailto:me@example.com)");
    await drop(page, "[data-testid=stream]", { files: [{ name: "shot.bin", text: "\u0001\u0002" }] });
    await expect.poll(() => page.locator(".nv-composer .nv-file-chip").count()).toBe(2);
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
    await expect.poll(() => page.getByTestId("waiting-counter").textContent(), { timeout: 10_000 }).toBe("02");
    expect(await bridgeCalls(page, "plugin:notification|notify")).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.context().close();
  });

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
});
