// The main road in Chromium against the real stand-in host: start-up into the main layout, the
// sidebar, a session's stream and composer, approvals and questions answered by key and card,
// hostile host text, and the quit dialog.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { buildHost, openClient, openControl, startHost, type RunningHost } from "../integration/standin";
import { bridgeCalls, openApp, startHarness, type Harness } from "./harness";

const TOKEN = "integration-token";
let h: Harness;
let host: RunningHost;
let control: Awaited<ReturnType<typeof openControl>>;
let client: Awaited<ReturnType<typeof openClient>>["client"];
let projectId = "";

async function newSession(name: string): Promise<string> {
  const work = mkdtempSync(join(tmpdir(), "nv-road-"));
  if (!projectId) projectId = ((await client.call("projects.add", { path: work })) as { id: string }).id;
  const s = (await client.call("agents.createSession", { projectId, cwd: work, tool: "standin" })) as { id: string };
  await client.call("sessions.rename", { sessionId: s.id, name });
  return s.id;
}

beforeAll(async () => {
  const dir = buildHost();
  host = await startHost(dir);
  control = await openControl(host.port);
  client = (await openClient(host.port)).client;
  h = await startHarness();
});

afterAll(async () => {
  control?.close();
  client?.close();
  await host?.stop();
  await h?.close();
});

async function openSession(page: Page, name: string) {
  await page.locator(".nv-session-row", { hasText: name }).click();
  await expect.poll(() => page.locator(".nv-session-head h2").textContent()).toBe(name);
}

async function send(page: Page, text: string) {
  const composer = page.getByTestId("composer");
  await composer.fill(text);
  await composer.press("Enter");
}

describe("the main road", () => {
  it("starts into the layout, lists the session and streams a turn with a tool card", async () => {
    await newSession("road one");
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN });
    await expect.poll(() => page.locator("#host-status-text").textContent()).toBe(`Agent host ready on port ${host.port}`);
    await expect.poll(() => page.getByTestId("waiting-counter").textContent()).toBe("00");
    await openSession(page, "road one");
    await send(page, "please use a tool");
    await expect.poll(() => page.getByTestId("user-row").last().textContent(), { timeout: 10_000 }).toContain("please use a tool");
    await expect.poll(() => page.getByTestId("assistant-row").last().textContent(), { timeout: 10_000 }).toBe("Stand-in reply to: please use a tool");
    const card = page.getByTestId("tool-card").last();
    expect(await card.locator("pre").textContent()).toBe("done");
    expect(await card.locator(".nv-more").count()).toBe(0);
    expect(await page.getByTestId("composer").inputValue()).toBe("");
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("renders host text as text: HTML, script links, huge lines and unknown events run nothing", { timeout: 120_000 }, async () => {
    const id = await newSession("road hostile");
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN });
    await openSession(page, "road hostile");
    const hostile = 'look <img src=x onerror="alert(1)"><script>alert(2)</script> [click](javascript:alert(3)) [web](https://example.com/a)';
    await send(page, hostile);
    const reply = page.getByTestId("assistant-row").last();
    // The reply streams in pieces of a few characters, so its text holds "click" well before the
    // link's closing parenthesis has come: wait for the link at the end of the reply, which is
    // formed only once everything before it has come.
    await expect.poll(() => reply.locator("a", { hasText: "web" }).count(), { timeout: 10_000 }).toBe(1);
    await expect.poll(() => reply.locator(".nv-plain-link", { hasText: "click" }).count()).toBe(1);
    expect(await page.locator(".nv-stream img, .nv-stream script").count()).toBe(0);
    expect(await reply.locator('a[href^="javascript"]').count()).toBe(0);
    expect(await page.getByTestId("user-row").last().textContent()).toContain('<img src=x onerror="alert(1)">');
    // A web link opens through the desktop opener, never in the page.
    await reply.locator("a", { hasText: "web" }).click();
    await expect.poll(() => bridgeCalls(page, "plugin:opener|open_url")).toEqual([{ url: "https://example.com/a" }]);
    expect(page.url()).toMatch(/^http:\/\/127\.0\.0\.1/);

    // Sequence numbers far past the turn's, so neither event is taken for one already seen.
    await control.call("standin.emit", { event: { type: "no_such_event", sessionId: id, seq: 100_000, text: "<b>x</b>" } });
    const huge = "A".repeat(5 * 1024 * 1024);
    await control.call("standin.emit", { event: { type: "message_delta", sessionId: id, seq: 100_001, role: "assistant", text: huge, messageId: "huge" } });
    await expect.poll(() => page.locator(".nv-long-block").textContent(), { timeout: 20_000 }).toContain(`${huge.length - 20_000} more characters not shown`);
    expect(await page.locator(".nv-stream b").count()).toBe(0);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("answers an approval by key from the stream, once, and never from the composer", async () => {
    await newSession("road approval");
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN });
    await openSession(page, "road approval");
    await send(page, "needs approval");
    const card = page.getByTestId("approval-card");
    await expect.poll(() => card.count(), { timeout: 10_000 }).toBe(1);
    expect(await card.locator("pre").textContent()).toContain("rm -rf build");
    await expect.poll(() => page.getByTestId("waiting-counter").textContent()).toBe("01");
    // Typing in the composer writes the letter and answers nothing.
    await control.call("standin.received", { clear: true });
    await page.getByTestId("composer").focus();
    await page.keyboard.press("y");
    expect(await page.getByTestId("composer").inputValue()).toBe("y");
    await page.getByTestId("composer").fill("");
    // From the stream Alt+a answers "always" for the project, once.
    await page.getByTestId("stream").focus();
    await page.keyboard.down("Alt");
    await page.keyboard.press("a");
    await page.keyboard.press("a");
    await page.keyboard.up("Alt");
    await expect.poll(() => card.count(), { timeout: 10_000 }).toBe(0);
    const log = (await control.call("standin.received")) as { method?: string }[];
    expect(log.filter((e) => e.method === "agents.respondApproval")).toHaveLength(1);
    await expect.poll(() => page.getByTestId("assistant-row").last().textContent(), { timeout: 10_000 }).toBe("Stand-in reply to: needs approval");
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("answers a question on its card", async () => {
    await newSession("road question");
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN });
    await openSession(page, "road question");
    await send(page, "a question please");
    const card = page.getByTestId("question-card");
    await expect.poll(() => card.count(), { timeout: 10_000 }).toBe(1);
    const answer = card.getByRole("button", { name: "Answer" });
    expect(await answer.isDisabled()).toBe(true);
    await card.locator("ul button").first().click();
    expect(await answer.isDisabled()).toBe(false);
    await answer.click();
    await expect.poll(() => card.count(), { timeout: 10_000 }).toBe(0);
    await expect.poll(() => page.getByTestId("assistant-row").last().textContent(), { timeout: 10_000 }).toBe("Stand-in reply to: a question please");
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("opens the quit dialog on a close request and quits from it", async () => {
    await control.call("standin.setStrays", { strays: [{ pid: 999999, command: "npm run dev", cwd: "/tmp/x" }] });
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN }, { background_mode: false });
    await expect.poll(() => page.locator(".nv-sidebar").count()).toBe(1);
    await page.evaluate(() => globalThis.__nvFake!.emit("quit-requested", null));
    const dialog = page.getByTestId("quit-dialog");
    await expect.poll(() => dialog.count()).toBe(1);
    expect(await bridgeCalls(page, "quit_app")).toEqual([]);
    await expect.poll(() => dialog.textContent()).toContain("1 process started in your project folders will keep running:");
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    await page.evaluate(() => globalThis.__nvFake!.emit("quit-requested", null));
    await expect.poll(() => dialog.count()).toBe(1);
    await dialog.getByRole("button", { name: "Quit completely" }).click();
    await expect.poll(() => bridgeCalls(page, "quit_app")).toHaveLength(1);
    await control.call("standin.setStrays", { strays: [] });
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("shows the start failure with its log hint, and Retry starts over", async () => {
    const { page } = await openApp(h, null, { host_error: "node exited with 3" });
    await expect.poll(() => page.locator("#host-status-text").textContent()).toBe("Could not start the agent host");
    expect(await page.locator(".nv-hint").textContent()).toBe("If restarting hits the same problem, check ~/.norvanta/host.log.");
    await page.evaluate(() => {
      const fake = globalThis.__nvFake!;
      fake.handle("host_error", () => null);
    });
    await page.getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => bridgeCalls(page, "restart_host")).toHaveLength(1);
    await expect.poll(() => page.locator("#host-status-text").textContent()).toBe("Starting the agent host…");
    await page.context().close();
  });
});
