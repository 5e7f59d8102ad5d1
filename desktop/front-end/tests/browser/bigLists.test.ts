// Big repositories in Chromium against the real stand-in host: the Git tab and the file tree of a
// repository with thousands of changed files draw only the rows in view, and the rows they draw,
// select and stage are the right ones when scrolled far down.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildHost, openClient, startHost, type RunningHost } from "../integration/standin";
import { openApp, startHarness, type AppPage, type Harness } from "./harness";

const TOKEN = "integration-token";
const FILES = 3_000;
let h: Harness;
let host: RunningHost;
let app: AppPage;
let page: Page;
let repo = "";

const git = (...args: string[]) => execFileSync("git", args, { cwd: repo, encoding: "utf8" });
const name = (i: number) => `many/f${String(i).padStart(4, "0")}.txt`;

beforeAll(async () => {
  repo = mkdtempSync(join(tmpdir(), "nv-big-"));
  git("init", "-q", "-b", "main");
  git("config", "user.email", "t@example.com");
  git("config", "user.name", "Tester");
  writeFileSync(join(repo, "README.md"), "big\n");
  git("add", "-A");
  git("commit", "-q", "-m", "first commit");
  mkdirSync(join(repo, "many"));
  for (let i = 0; i < FILES; i++) writeFileSync(join(repo, name(i)), `file ${i}\n`);
  host = await startHost(buildHost());
  const { client } = await openClient(host.port);
  await client.call("projects.add", { path: repo });
  client.close();
  h = await startHarness();
  app = await openApp(h, { port: host.port, token: TOKEN });
  page = app.page;
  await page.locator(".nv-project-head .nv-project-name").first().click();
  await page.getByTestId("evidence-panel").waitFor({ timeout: 90_000 });
}, 300_000);

afterAll(async () => {
  await page?.context().close();
  await host?.stop();
  await h?.close();
});

// Every wait is on the page's own state or the repository's; the limits are for a fault only. A
// repository of thousands of changed files is slow to read back after each change on a loaded
// machine (twenty seconds were seen to pass between a press of Stage and the index holding it).
const eventually = <T>(probe: () => T | Promise<T>) => expect.poll(probe, { timeout: 90_000 });
const slow = { timeout: 240_000 };

/** Scrolls the list until the row matching `selector` is drawn, from the top or the bottom. */
async function scrollTo(list: Locator, selector: string, fraction: number): Promise<Locator> {
  await list.evaluate((el, f) => {
    el.scrollTop = (el.scrollHeight - el.clientHeight) * f;
  }, fraction);
  const row = list.locator(selector);
  await row.waitFor();
  await row.scrollIntoViewIfNeeded();
  return row;
}

describe("the Git tab of a big repository", slow, () => {
  const list = () => page.getByTestId("git-tab").locator(".nv-ev-changes");

  it("draws only the rows in view and the right ones at any scroll position", async () => {
    await eventually(() => page.getByTestId("git-tab").locator(".nv-ev-subhead span").first().textContent()).toBe(FILES + " changes");
    const drawn = list().locator(".nv-ev-change");
    expect(await drawn.count()).toBeLessThan(150);
    expect(await drawn.first().getAttribute("data-path")).toBe(name(0));
    await scrollTo(list(), `[data-path="${name(FILES - 1)}"]`, 1);
    expect(await drawn.count()).toBeLessThan(150);
    // What is drawn is one run of consecutive files, in order.
    const paths = await drawn.evaluateAll((rows) => rows.map((r) => r.getAttribute("data-path")!));
    const first = Number(/f(\d+)/.exec(paths[0]!)![1]);
    expect(paths).toEqual(paths.map((_, k) => name(first + k)));
  });

  it("opens the diff of the row clicked far down the list", async () => {
    const row = await scrollTo(list(), `[data-path="${name(2_222)}"]`, 2_222 / FILES);
    await row.locator(".nv-ev-path").click();
    const overlay = page.getByTestId("evidence-overlay");
    await eventually(() => overlay.locator(".nv-ev-diff-add").allTextContents()).toEqual(["+file 2222"]);
    // Escape from inside the panel stays there; from the overlay it closes the overlay.
    await overlay.locator(".nv-ev-diff-scroll").click();
    await page.keyboard.press("Escape");
    await eventually(() => overlay.count()).toBe(0);
  });

  it("stages exactly the row whose button was pressed, which then shows under Staged", async () => {
    const row = await scrollTo(list(), `.nv-ev-change[data-path="${name(2_717)}"][data-staged="false"]`, 2_717 / FILES);
    await row.getByRole("button", { name: "Stage" }).click();
    await eventually(() => git("diff", "--cached", "--name-only").trim()).toBe(name(2_717));
    // Staged comes first: its heading and the one file lead the list.
    await list().evaluate((el) => (el.scrollTop = 0));
    await eventually(() => list().locator('.nv-ev-group-head[data-group="Staged"]').textContent()).toContain("1");
    await list().locator(`.nv-ev-change[data-path="${name(2_717)}"][data-staged="true"]`).waitFor();
    await list().locator(`.nv-ev-change[data-path="${name(2_717)}"][data-staged="true"]`).getByRole("button", { name: "Unstage" }).click();
    await eventually(() => git("diff", "--cached", "--name-only").trim()).toBe("");
    expect(app.problems).toEqual([]);
  });
});

describe("the file tree of a big folder", slow, () => {
  it("opens a folder of thousands of entries, draws only what is in view, and opens the file clicked", async () => {
    await page.keyboard.press("Control+Shift+Digit3");
    const tree = page.getByTestId("file-tree");
    const list = tree.locator(".nv-ev-tree");
    await tree.locator('[data-path="many"]').click();
    await tree.locator(`[data-path="${name(0)}"]`).waitFor();
    expect(await list.locator(".nv-ev-file").count()).toBeLessThan(150);
    const row = await scrollTo(list, `[data-path="${name(FILES - 1)}"]`, 1);
    expect(await list.locator(".nv-ev-file").count()).toBeLessThan(150);
    await row.click();
    const viewer = page.getByTestId("code-viewer");
    await eventually(() => viewer.locator(".nv-ev-code-row .nv-ev-code").first().textContent()).toBe(`file ${FILES - 1}`);
    expect(app.problems).toEqual([]);
  });
});
