// The first-run screen and the completion gust in Chromium against the real stand-in host: tools
// being detected, tools not connected with their commands, none ready with "Check again", choosing
// a card; then, on the page's controlled clock, the gust of a visible session's completion for
// 1,100 ms, restarted by a newer one, and none for a session that is not visible.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openApp } from "./harness";
import { TOKEN, startWorld, type World } from "./world";

let w: World;

// The stand-in configures only its own tool names; the labels are what the screen shows.
const claude = (loggedIn: boolean) => ({
  name: "standin", label: "Claude Code", mark: "C", install: "npm i -g @anthropic-ai/claude-code", login: "claude /login",
  installed: true, loggedIn, detail: "",
});
const codex = {
  name: "echo", label: "Codex", mark: "X", install: "npm i -g @openai/codex", login: "codex login", installed: false, loggedIn: false, detail: "not found",
};

beforeAll(async () => {
  w = await startWorld();
  await w.control.call("standin.fixture", { name: "tools", value: [claude(false), codex] });
}, 300_000);

afterAll(async () => {
  await w?.close();
});

const emit = (event: Record<string, unknown>) => w.control.call("standin.emit", { event });
// One frame of the page's clock: host events reach the views once per frame.
const FRAME = 16;

describe("the first run and the completion gust", () => {
  let page: Page;
  let problems: string[];

  it("lists the tools, waits while detecting, offers \"Check again\" and completes with the chosen tool", async () => {
    ({ page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN }));
    const screen = page.getByTestId("first-run");
    await expect.poll(() => screen.count(), { timeout: 20_000 }).toBe(1);
    await expect.poll(() => screen.locator(".nv-tool-card").count()).toBe(2);
    expect(await screen.locator("h1").textContent()).toBe("Meet your orchestrator.");
    expect(await screen.locator("h1 em").textContent()).toBe("orchestrator");
    expect(await screen.getByText("It watches every session and answers whatever you ask about this app.").count()).toBe(1);
    expect(await screen.getByText("Run it on:").count()).toBe(1);
    expect(await screen.getByText("You can change this later in Settings.").count()).toBe(1);
    // Not connected: disabled, with the login command of an installed tool and the install command of a missing one.
    const cards = screen.locator(".nv-tool-card");
    expect(await cards.allTextContents()).toEqual(["CClaude CodeNot connectedclaude /login", "XCodexNot connectednpm i -g @openai/codex"]);
    expect(await cards.evaluateAll((els) => els.map((e) => (e as HTMLButtonElement).disabled))).toEqual([true, true]);
    const none = screen.getByText("No tool is ready yet — run a command above in your terminal, then check again.");
    expect(await none.count()).toBe(1);

    // Checking again while the host takes its time shows the search, then the fresh answer.
    await w.control.call("standin.fixture", { name: "tools", value: [claude(true), codex] });
    await w.control.call("standin.gate", { method: "agents.detect", hold: true });
    await screen.getByRole("button", { name: "Check again" }).click();
    await expect.poll(() => screen.getByText("Looking for Claude Code and Codex…").count()).toBe(1);
    expect(await cards.count()).toBe(0);
    await w.control.call("standin.gate", { method: "agents.detect" });
    await expect.poll(() => cards.count()).toBe(2);
    expect(await cards.first().textContent()).toBe("CClaude Code");
    expect(await cards.evaluateAll((els) => els.map((e) => (e as HTMLButtonElement).disabled))).toEqual([false, true]);
    expect(await none.count()).toBe(0);
    expect(await screen.getByRole("button", { name: "Check again" }).count()).toBe(0);

    // Choosing a card configures the orchestrator with that tool and ends the first run.
    await w.control.call("standin.received", { clear: true });
    await cards.first().click();
    await expect.poll(() => screen.count()).toBe(0);
    // The screen goes as the choice is made; the call reaches the host after it.
    await expect.poll(w.methodsSent).toContain("orchestrator.configure");
    expect(problems).toEqual([]);
  });

  it("plays the gust for 1,100 ms on a visible session's completion, restarts it on a newer one, and not for a hidden session", async () => {
    const project = await w.project("gusty");
    const one = await w.session(project, "gust one");
    const two = await w.session(project, "gust two");
    // The page's timers from here on run on a clock the test moves.
    await page.clock.install();
    await page.reload();
    await page.locator(".nv-session-row", { hasText: "gust one" }).click({ timeout: 20_000 });
    await expect.poll(() => page.getByTestId("composer").count()).toBe(1);
    const gust = page.getByTestId("completion-gust");
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);

    // Host events reach the views at the next frame: each try moves the clock one frame on.
    const framed = <T,>(probe: () => Promise<T>) =>
      expect.poll(async () => {
        await page.clock.runFor(FRAME);
        return probe();
      }, { timeout: 10_000 });

    await emit({ type: "state_change", sessionId: one, state: "working" });
    await emit({ type: "turn_complete", sessionId: one });
    await framed(() => gust.count()).toBe(1);
    const first = Number(await gust.getAttribute("data-at"));
    await page.clock.runFor(1_000);
    expect(await gust.count()).toBe(1);
    // A newer completion 1,000 ms in starts the 1,100 ms again, from the frame that shows it.
    await emit({ type: "state_change", sessionId: one, state: "working" });
    await emit({ type: "turn_complete", sessionId: one });
    await framed(async () => Number(await gust.getAttribute("data-at")) > first).toBe(true);
    await page.clock.runFor(1_100 - FRAME - 1);
    expect(await gust.count()).toBe(1);
    await page.clock.runFor(FRAME + 2);
    await expect.poll(() => gust.count()).toBe(0);

    // A session that is not on the screen gets a notice, and no gust.
    await emit({ type: "state_change", sessionId: two, state: "working" });
    await emit({ type: "turn_complete", sessionId: two });
    await framed(() => page.getByTestId("notice").filter({ hasText: "gust two" }).count()).toBe(1);
    expect(await page.getByTestId("notice").filter({ hasText: "gust two" }).locator(".nv-notice-kind").textContent()).toBe("Finished");
    expect(await gust.count()).toBe(0);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});
