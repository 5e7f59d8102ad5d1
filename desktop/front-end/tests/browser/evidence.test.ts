// The evidence panel in Chromium against the real stand-in host on a real git repository made
// here: a change's diff, staging and committing in the Git tab, the commit in History, a file in the
// code viewer, a cut diff, tabs by key, a shell in the Terminal tab, file links that open the viewer
// at a line, and the editor's remote open for projects on another machine.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildHost, openClient, openControl, startHost, type RunningHost } from "../integration/standin";
import { bridgeCalls, openApp, recordToasts, startHarness, toastsShown, type AppPage, type Harness } from "./harness";

const TOKEN = "integration-token";
let h: Harness;
let host: RunningHost;
let app: AppPage;
let page: Page;
let repo = "";
let control: Awaited<ReturnType<typeof openControl>>;
let sessionId = "";
// Folders of the projects on other machines: a plain host name, and a target VS Code cannot reach.
let remoteDir = "";

const git = (...args: string[]) => execFileSync("git", args, { cwd: repo, encoding: "utf8" });

beforeAll(async () => {
  repo = mkdtempSync(join(tmpdir(), "nv-evidence-"));
  git("init", "-q", "-b", "main");
  git("config", "user.email", "t@example.com");
  git("config", "user.name", "Tester");
  writeFileSync(join(repo, "a.txt"), "one\ntwo\n");
  writeFileSync(join(repo, "big.txt"), "x\n");
  writeFileSync(join(repo, "notes.md"), Array.from({ length: 300 }, (_, i) => `note line ${i + 1}`).join("\n") + "\n");
  mkdirSync(join(repo, "sub/dir"), { recursive: true });
  writeFileSync(join(repo, "sub/dir/deep.ts"), Array.from({ length: 200 }, (_, i) => `export const v${i + 1} = ${i + 1};`).join("\n") + "\n");
  git("add", "-A");
  git("commit", "-q", "-m", "first commit");
  writeFileSync(join(repo, "a.txt"), "one\ntwo\nthree added\n");
  host = await startHost(buildHost());
  control = await openControl(host.port);
  const { client } = await openClient(host.port);
  const project = (await client.call("projects.add", { path: repo })) as { id: string };
  const s = (await client.call("agents.createSession", { projectId: project.id, cwd: repo, tool: "standin" })) as { id: string };
  await client.call("sessions.rename", { sessionId: s.id, name: "links" });
  sessionId = s.id;
  // Projects on other machines: recorded here with a local folder so that their file tree lists.
  remoteDir = mkdtempSync(join(tmpdir(), "nv remote "));
  writeFileSync(join(remoteDir, "main.ts"), "export {};\n");
  const box = (await client.call("machines.add", { name: "box", sshTarget: "me@box", shell: "posix", wslDistro: null, command: null })) as { id: string };
  const odd = (await client.call("machines.add", { name: "odd", sshTarget: "-oProxyCommand=x", shell: "posix", wslDistro: null, command: null })) as { id: string };
  for (const [name, machine] of [["on box", box.id], ["on odd", odd.id]] as const) {
    const dir = name === "on box" ? remoteDir : mkdtempSync(join(tmpdir(), "nv-odd-"));
    writeFileSync(join(dir, "main.ts"), "export {};\n");
    const p = (await client.call("projects.add", { path: dir })) as { id: string };
    await control.call("standin.patch", { kind: "project", id: p.id, fields: { name, machine } });
  }
  client.close();
  h = await startHarness();
  app = await openApp(h, { port: host.port, token: TOKEN });
  page = app.page;
  await page.locator(".nv-project-head .nv-project-name").first().click();
  await page.getByTestId("evidence-panel").waitFor({ timeout: 20_000 });
  // Two builds (the stand-in and the front end) and a browser: slow when every browser suite starts at once.
}, 300_000);

afterAll(async () => {
  await page?.context().close();
  control?.close();
  await host?.stop();
  await h?.close();
});

// Generous deadlines: the suite runs beside other browser tests on a loaded machine.
const eventually = <T>(probe: () => T | Promise<T>) => expect.poll(probe, { timeout: 20_000 });
const change = (path: string, staged: boolean) => page.locator(`.nv-ev-change[data-path="${path}"][data-staged="${staged}"]`);

describe("the evidence panel", () => {
  it("shows a change's diff in the wide view", async () => {
    await change("a.txt", false).locator(".nv-ev-path").click();
    const overlay = page.getByTestId("evidence-overlay");
    await eventually(() => overlay.locator(".nv-ev-diff-add").allTextContents()).toEqual(["+three added"]);
    expect(await overlay.locator(".nv-ev-diff-file").first().innerText()).toBe("a.txt");
    // Copying takes the code with its markers, the ends cut at the selection.
    const copied = await page.evaluate(() => {
      const rows = [...document.querySelectorAll(".nv-ev-diff-row")];
      const code = (text: string) => rows.find((r) => r.textContent === text)!.querySelector(".nv-ev-code")!.firstChild!;
      const range = document.createRange();
      range.setStart(code("two"), 1);
      range.setEnd(code("+three added"), 5);
      getSelection()!.removeAllRanges();
      getSelection()!.addRange(range);
      const event = new ClipboardEvent("copy", { clipboardData: new DataTransfer(), bubbles: true, cancelable: true });
      range.startContainer.parentElement!.dispatchEvent(event);
      return event.clipboardData!.getData("text/plain");
    });
    expect(copied).toBe("wo\n+three");
    // Escape from inside the panel leaves the wide view open; from the view itself it closes it.
    await page.keyboard.press("Escape");
    expect(await overlay.count()).toBe(1);
    await overlay.locator(".nv-ev-diff-scroll").click();
    await page.keyboard.press("Escape");
    await eventually(() => overlay.count()).toBe(0);
  });

  it("stages and commits a change, which then shows in History", { timeout: 120_000 }, async () => {
    await change("a.txt", false).getByRole("button", { name: "Stage" }).click();
    await change("a.txt", true).waitFor();
    const commit = page.getByRole("button", { name: "Commit", exact: true });
    expect(await commit.isDisabled()).toBe(true);
    await page.getByLabel("Commit message").fill("Add the third line");
    const toasts = await recordToasts(page);
    await commit.click();
    await expect.poll(toasts, { timeout: 90_000 }).toContain("Committed");
    expect(git("log", "-1", "--format=%s").trim()).toBe("Add the third line");
    expect(await page.getByLabel("Commit message").inputValue()).toBe("");
    await eventually(() => page.getByTestId("git-tab").textContent()).toContain("No changes");
    await page.getByRole("tab", { name: "History" }).click();
    const rows = page.getByTestId("history-tab").locator(".nv-ev-subject");
    await eventually(() => rows.allInnerTexts()).toEqual(["Add the third line", "first commit"]);
    await rows.first().click();
    await eventually(() => page.getByTestId("evidence-overlay").locator(".nv-ev-overlay-title").textContent()).toBe("1 files");
  });

  it("opens a file from the tree in the code viewer and finds lines in it", async () => {
    await page.keyboard.press("Control+Shift+Digit3");
    await page.getByTestId("file-tree").locator('[data-path="notes.md"]').click();
    const viewer = page.getByTestId("code-viewer");
    await eventually(() => viewer.locator(".nv-ev-code-row .nv-ev-code").first().textContent()).toBe("note line 1");
    // Virtualised: far fewer rows rendered than the file has.
    expect(await viewer.locator(".nv-ev-code-row").count()).toBeLessThan(120);
    await viewer.getByLabel("Search in file").fill("LINE 29");
    await eventually(() => viewer.locator(".nv-ev-search .nv-ev-faint").textContent()).toBe("11 lines");
    await viewer.getByLabel("Search in file").press("Enter");
    await eventually(() => viewer.locator(".nv-ev-search .nv-ev-faint").textContent()).toBe("1/11");
    await eventually(() => viewer.locator(".nv-ev-current .nv-ev-code").textContent()).toBe("note line 29");
    await page.locator(".nv-ev-overlay-head").getByRole("button", { name: /back to chat/ }).click();
  });

  it("marks the files the session's agent touched, also while it streams an answer", async () => {
    await page.keyboard.press("Control+Shift+Digit3");
    const tree = page.getByTestId("file-tree");
    const touched = (path: string) => tree.locator(`[data-path="${path}"] .nv-ev-touched`).count();
    await control.call("standin.emit", { event: { type: "files_touched", sessionId, seq: 300_000, paths: ["notes.md"] } });
    await eventually(() => touched("notes.md")).toBe(1);
    expect(await touched("a.txt")).toBe(0);
    // The session's summary changes at every frame of the answer; a path touched meanwhile still shows.
    await control.call("standin.stream", { sessionId, count: 100_000, perSecond: 200, text: "word " });
    try {
      await eventually(() => page.getByTestId("activity-row").count()).toBe(1);
      await control.call("standin.emit", { event: { type: "files_touched", sessionId, seq: 300_001, paths: ["a.txt"] } });
      await eventually(() => touched("a.txt")).toBe(1);
      expect(await touched("notes.md")).toBe(1);
    } finally {
      await control.call("standin.stopStream", { sessionId, complete: true });
    }
    await eventually(() => page.getByTestId("activity-row").count()).toBe(0);
    expect(app.problems).toEqual([]);
  });

  it("cuts a huge diff and says so", async () => {
    writeFileSync(join(repo, "big.txt"), "changed line\n".repeat(100_000));
    await page.keyboard.press("Control+Shift+Digit1");
    await change("big.txt", false).locator(".nv-ev-path").click();
    const overlay = page.getByTestId("evidence-overlay");
    await eventually(() => overlay.locator(".nv-ev-cut").textContent()).toBe(
      "…diff is too large; showing part of it. Open in your IDE to see the rest.",
    );
    git("checkout", "-q", "--", "big.txt");
  });

  it("runs a shell in the Terminal tab and shows its output", async () => {
    await page.keyboard.press("Control+Shift+Digit4");
    const input = page.locator(".nv-ev-terminal .xterm-helper-textarea").first();
    await input.waitFor({ state: "attached", timeout: 20_000 });
    await input.focus();
    await page.keyboard.type("echo evidence-$((6*7))\n");
    await eventually(() => page.locator(".nv-ev-terminal .xterm-rows").first().innerText()).toContain("evidence-42");
    expect(app.problems).toEqual([]);
  });
});

describe("file links", () => {
  // The marked row sits in the middle of the viewer's scroll area.
  const markedCentred = () =>
    page.evaluate(() => {
      const row = document.querySelector("[data-testid=code-viewer] .nv-ev-current");
      const scroll = document.querySelector("[data-testid=code-viewer] .nv-ev-code-scroll");
      if (!row || !scroll) return null;
      const r = row.getBoundingClientRect();
      const b = scroll.getBoundingClientRect();
      return Math.abs(r.top + r.height / 2 - (b.top + b.height / 2)) <= r.height;
    });

  const back = () => page.locator(".nv-ev-overlay-head").getByRole("button", { name: /back to chat/ }).click();

  it("open the code viewer at the line, centred and marked, also when the viewer finds the file by name", async () => {
    await page.locator(".nv-session-row", { hasText: "links" }).click();
    const text = "Look at `notes.md:150`, [the middle](notes.md:200) and `deep.ts:120`.";
    await control.call("standin.emit", { event: { type: "message_delta", sessionId, seq: 300_000, role: "assistant", text, messageId: "links" } });
    const links = page.getByTestId("assistant-row").last().locator(".nv-file-link");
    await eventually(() => links.count()).toBe(3);
    expect(await links.first().getAttribute("data-tooltip")).toBe("Open notes.md at line 150 · Right-click: Reveal in Files");

    const viewer = page.getByTestId("code-viewer");
    const marked = viewer.locator(".nv-ev-current .nv-ev-code");
    await links.nth(0).click();
    await eventually(() => marked.textContent()).toBe("note line 150");
    await eventually(markedCentred).toBe(true);
    // A Markdown link to a line (its target reads like a scheme to a URL parser).
    await back();
    await links.nth(1).click();
    await eventually(() => marked.textContent()).toBe("note line 200");
    await eventually(markedCentred).toBe(true);

    // A bare name that is not at the root: the one file of that name elsewhere opens at the line.
    await back();
    await links.nth(2).click();
    await eventually(() => page.locator(".nv-ev-band-file").first().textContent()).toBe("sub/dir/deep.ts");
    await eventually(() => marked.textContent()).toBe("export const v120 = 120;");
    await eventually(markedCentred).toBe(true);
    await back();
    expect(app.problems).toEqual([]);
  });
});

describe("file names with control characters", () => {
  it("shows them escaped in the Git and Files tabs, and one such name fails only itself", async () => {
    writeFileSync(join(repo, "line\nbreak.txt"), "x\n");
    writeFileSync(join(repo, "plain-new.txt"), "y\n");
    await page.keyboard.press("Control+Shift+Digit1");
    const tab = page.getByTestId("git-tab");
    await eventually(() => tab.textContent()).toContain("line\\nbreak.txt");
    expect(await tab.textContent()).toContain("plain-new.txt");
    await tab.getByRole("button", { name: "Stage all", exact: true }).click();
    await eventually(() => change("plain-new.txt", true).count()).toBe(1);
    await eventually(() => toastsShown(page)).toContainEqual(expect.stringContaining("line\\nbreak.txt"));
    expect(git("diff", "--cached", "--name-only")).toContain("plain-new.txt");
    await page.keyboard.press("Control+Shift+Digit3");
    await eventually(() => page.getByTestId("file-tree").textContent()).toContain("line\\nbreak.txt");
    git("reset", "-q");
    expect(app.problems).toEqual([]);
  });
});

describe("a project on another machine", () => {
  const opened = async () => ((await bridgeCalls(page, "plugin:opener|open_url")) as { url: string }[]).map((c) => c.url);
  const folder = () => "vscode://vscode-remote/ssh-remote+me@box" + remoteDir.split("/").map(encodeURIComponent).join("/");

  it("opens its folder in VS Code from the project's actions, when the machine allows it", async () => {
    await page.getByRole("button", { name: "Actions for on box" }).click();
    const item = page.getByRole("menuitem", { name: "Open in VS Code" });
    expect(await item.getAttribute("data-tooltip")).toBe("Opens it on box in VS Code, over Remote-SSH to me@box");
    await item.click();
    await eventually(opened).toContain(folder());
    // A target that would read as an ssh option is never offered.
    await page.getByRole("button", { name: "Actions for on odd" }).click();
    await page.getByRole("menuitem", { name: "New session" }).waitFor();
    expect(await page.getByRole("menuitem", { name: "Open in VS Code" }).count()).toBe(0);
    await page.keyboard.press("Escape");
  });

  it("offers only the remote open in the file tree's menu, and no menu when the machine cannot be reached that way", async () => {
    await page.locator(".nv-project-head .nv-project-name", { hasText: "on box" }).click();
    await page.keyboard.press("Control+Shift+Digit3");
    const tree = page.getByTestId("file-tree");
    await tree.locator('[data-path="main.ts"]').click({ button: "right" });
    const menu = page.locator(".nv-ev-menu");
    await eventually(() => menu.getByRole("menuitem").allTextContents()).toEqual(["Open in VS Code"]);
    await menu.getByRole("menuitem").click();
    await eventually(opened).toContain(folder() + "/main.ts");
    expect(await menu.count()).toBe(0);

    await page.locator(".nv-project-head .nv-project-name", { hasText: "on odd" }).click();
    await page.keyboard.press("Control+Shift+Digit3");
    await tree.locator('[data-path="main.ts"]').click({ button: "right" });
    expect(await menu.count()).toBe(0);
    expect(app.problems).toEqual([]);
  });
});
