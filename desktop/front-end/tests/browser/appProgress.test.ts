// Progress notifications of an app's tool call in Chromium against the real stand-in host, on the
// page's controlled clock: while the call runs, "notifications/progress" reaches the frame every
// 20,000 ms with a growing counter; once the call has answered, none follows.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Frame, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildHost, openClient, openControl, startHost, type RunningHost } from "../integration/standin";
import { openApp, startHarness, type AppPage, type Harness } from "./harness";

const TOKEN = "integration-token";
let h: Harness;
let host: RunningHost;
let control: Awaited<ReturnType<typeof openControl>>;
let app: AppPage;
let page: Page;
let frame: Frame;

beforeAll(async () => {
  host = await startHost(buildHost());
  control = await openControl(host.port);
  const { client } = await openClient(host.port);
  const work = mkdtempSync(join(tmpdir(), "nv-progress-"));
  await client.call("projects.add", { path: work });
  await control.call("standin.putApp", { appId: "notes", name: "Notes" });
  await client.call("grid.set", { panels: [{ kind: "app", projectId: null, appId: "notes" }] });
  client.close();
  h = await startHarness();
  app = await openApp(h, { port: host.port, token: TOKEN });
  page = app.page;
  await page.locator("[data-testid=grid-button]").click();
  await page.locator('[data-app-panel="app:_user/notes"] button', { hasText: "Open" }).click();
  const handle = await page.waitForSelector('[data-frame-mode=full] iframe[data-app-frame="_user/notes"]', { timeout: 20_000, state: "attached" });
  frame = (await handle.contentFrame())!;
  await frame.waitForSelector("body[data-ready='1']", { timeout: 20_000 });
}, 300_000);

afterAll(async () => {
  await page?.context().close();
  control?.close();
  await host?.stop();
  await h?.close();
});

const eventually = <T>(probe: () => T | Promise<T>) => expect.poll(probe, { timeout: 20_000 });

/**
 * The progress notes the frame has received. A ping answered first makes sure every message the
 * page posted before it has arrived: the page's messages to one frame keep their order.
 */
async function progressSeen(): Promise<unknown[]> {
  await frame.evaluate("app.request('ping')");
  return (await frame.evaluate("app.of('notifications/progress').map((m) => m.params)")) as unknown[];
}

describe("a tool call of an app", () => {
  it("sends progress every 20,000 ms with a growing counter while it runs, and none after it answered", async () => {
    await control.call("standin.gate", { method: "apps.invoke", hold: true });
    // The page's time stands still from here; only the jumps below move it.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1_000);
    await frame.evaluate("window.slow = app.request('tools/call', { name: 'slow_one', arguments: {}, _meta: { progressToken: 'p-1' } }); true");
    await eventually(async () => ((await control.call("standin.received")) as { method?: string }[]).some((e) => e.method === "apps.invoke")).toBe(true);

    await page.clock.fastForward(19_999);
    expect(await progressSeen()).toEqual([]);
    await page.clock.fastForward(1);
    await eventually(progressSeen).toEqual([{ progressToken: "p-1", progress: 1 }]);
    // A jump fires a due timer once: one step of the interval at a time.
    await page.clock.fastForward(20_000);
    await page.clock.fastForward(20_000);
    await eventually(async () => ((await progressSeen()) as { progress: number }[]).map((p) => p.progress)).toEqual([1, 2, 3]);

    await control.call("standin.gate", { method: "apps.invoke" });
    expect(await frame.evaluate("window.slow")).toMatchObject({ content: [{ type: "text" }] });
    for (let i = 0; i < 3; i++) await page.clock.fastForward(20_000);
    expect(await progressSeen()).toHaveLength(3);
    expect(app.problems).toEqual([]);
  });
});
