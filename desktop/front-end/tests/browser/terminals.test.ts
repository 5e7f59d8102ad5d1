// The Terminal tab in Chromium against the real stand-in host: one shell made under strict mode's
// double mount, typed keys echoed by the real shell into the rendered xterm, links opened only with
// Ctrl-click through the desktop opener, megabytes of output arriving whole and in order, and a
// shell's exit line and restart.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build as esbuild } from "esbuild";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildHost, openClient, startHost, type RunningHost } from "../integration/standin";
import { sharedBrowser } from "./harness";
import { pieceLimit } from "../../src/views/terminals/writeQueue";

const root = fileURLToPath(new URL("../..", import.meta.url));
let dir = "";
let hostDir = "";
let host: RunningHost;
let server: http.Server;
let base = "";
let browser: Browser;
const files: Record<string, { type: string; body: string }> = {};

beforeAll(async () => {
  dir = mkdtempSync("/tmp/nvterm-");
  hostDir = buildHost();
  host = await startHost(hostDir);
  const out = await esbuild({
    entryPoints: [join(root, "tests/browser/harness/terminals.tsx")],
    bundle: true,
    format: "esm",
    jsx: "automatic",
    outdir: join(dir, "out"),
    write: false,
  });
  for (const f of out.outputFiles) {
    files["/" + f.path.split("/").pop()] = { type: f.path.endsWith(".css") ? "text/css" : "text/javascript", body: f.text };
  }
  files["/"] = {
    type: "text/html",
    body: '<!doctype html><html><head><link rel="stylesheet" href="/terminals.css"></head><body><div id="root"></div><script type="module" src="/terminals.js"></script></body></html>',
  };
  server = http.createServer((req, res) => {
    const f = files[new URL(req.url ?? "/", "http://x").pathname];
    if (!f) return void res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": f.type }).end(f.body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  browser = await sharedBrowser();
});

afterAll(async () => {
  await browser?.close();
  await new Promise<void>((resolve) => (server ? server.close(() => resolve()) : resolve()));
  await host?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function projectWithFolder() {
  const folder = mkdtempSync(join(dir, "p-"));
  writeFileSync(join(folder, "marker.txt"), "x");
  const { client } = await openClient(host.port);
  const project = await client.call("projects.add", { path: folder });
  return { client, projectId: project.id };
}

/** `extra`: more of the page's query ("&gpu=1"). */
async function openTab(projectId: string, extra = ""): Promise<Page> {
  const page = await browser.newPage();
  await page.goto(`${base}/?port=${host.port}&token=integration-token&project=${projectId}${extra}`);
  await page.locator(".xterm-helper-textarea").first().waitFor({ state: "attached", timeout: 20_000 });
  await expect.poll(() => screenText(page), { timeout: 20_000 }).toContain("$");
  return page;
}

/** What the terminal shows, read from its buffer (either renderer). */
const screenText = (page: Page) => page.evaluate(() => (window as unknown as { testScreen: () => string }).testScreen());
/** What the DOM renderer drew into the document. */
const drawnRows = (page: Page) => page.locator(".xterm-rows").first().innerText();
const writtenChars = (page: Page) => page.evaluate(() => (window as unknown as { testWrites: string[] }).testWrites.reduce((n, w) => n + w.length, 0));
const writtenText = (page: Page) => page.evaluate(() => (window as unknown as { testWrites: string[] }).testWrites.join(""));
/**
 * Whether what was written to the terminal holds a match of `pattern` (of at most 64 characters),
 * read in the page: only the writes since the last look are scanned and only the answer crosses to
 * the test, where taking megabytes of written text out of the page at every poll slowed the flood
 * it watches.
 */
const wroteMatch = (page: Page, pattern: string) =>
  page.evaluate((source) => {
    const w = window as unknown as { testWrites: string[]; testSeen?: Record<string, { next: number; tail: string; found: boolean }> };
    const seen = (w.testSeen ??= {});
    const s = (seen[source] ??= { next: 0, tail: "", found: false });
    const re = new RegExp(source);
    while (!s.found && s.next < w.testWrites.length) {
      const text = s.tail + w.testWrites[s.next++]!;
      s.found = re.test(text);
      s.tail = text.slice(-64);
    }
    return s.found;
  }, pattern);

describe("the Terminal tab in Chromium", () => {
  it("makes one shell under a double mount and echoes typed keys", async () => {
    const { client, projectId } = await projectWithFolder();
    const page = await openTab(projectId);
    expect((await client.call("terminal.list", { projectId })).terminals).toHaveLength(1);
    await page.locator(".xterm-helper-textarea").first().focus();
    await page.keyboard.type("echo typed-$((6*7))\n");
    await expect.poll(() => screenText(page), { timeout: 20_000 }).toContain("typed-42");
    // The rows are drawn on a later frame than the buffer takes the text, late on a loaded machine.
    await expect.poll(() => drawnRows(page), { timeout: 20_000 }).toContain("typed-42");
    client.close();
    await page.close();
  });

  it("draws with the WebGL renderer on a graphics processor, and with the DOM renderer once its context is lost", async () => {
    const { client, projectId } = await projectWithFolder();
    const page = await openTab(projectId, "&gpu=1");
    // The WebGL renderer draws on its canvases and leaves no rows in the document.
    await expect.poll(() => page.locator(".xterm-screen canvas").count(), { timeout: 20_000 }).toBeGreaterThan(0);
    await expect.poll(() => page.locator(".xterm-rows").count(), { timeout: 20_000 }).toBe(0);
    await page.locator(".xterm-helper-textarea").first().focus();
    await page.keyboard.type("echo before-$((6*7))\n");
    await expect.poll(() => screenText(page), { timeout: 20_000 }).toContain("before-42");
    const lost = await page.evaluate(() => {
      let n = 0;
      for (const canvas of document.querySelectorAll<HTMLCanvasElement>(".xterm-screen canvas")) {
        const lose = canvas.getContext("webgl2")?.getExtension("WEBGL_lose_context");
        if (lose) {
          lose.loseContext();
          n += 1;
        }
      }
      return n;
    });
    expect(lost).toBeGreaterThan(0);
    // The DOM renderer takes over (after the add-on's wait for a restore) and draws what was there,
    // then what comes.
    await expect.poll(() => page.locator(".xterm-rows").count(), { timeout: 20_000 }).toBe(1);
    await expect.poll(() => drawnRows(page), { timeout: 20_000 }).toContain("before-42");
    await page.locator(".xterm-helper-textarea").first().focus();
    await page.keyboard.type("echo after-$((6*7))\n");
    await expect.poll(() => drawnRows(page), { timeout: 20_000 }).toContain("after-42");
    client.close();
    await page.close();
  }, 60_000);

  it("stops a flood that never ends on Ctrl+C, and the prompt comes back", async () => {
    const { client, projectId } = await projectWithFolder();
    const page = await openTab(projectId);
    await page.locator(".xterm-helper-textarea").first().focus();
    await page.keyboard.type("yes flood-line-xyz\n");
    // Well into the flood: more than the host lets a page fall behind.
    await expect.poll(() => writtenChars(page), { timeout: 60_000, interval: 100 }).toBeGreaterThan(3 * 1024 * 1024);
    const t0 = Date.now();
    await page.keyboard.press("Control+C");
    await page.keyboard.type("echo after-$((6*7))\n");
    await expect.poll(() => screenText(page), { timeout: 60_000, interval: 50 }).toContain("after-42");
    console.log(`Ctrl+C during a flood to the next command's output on screen: ${Date.now() - t0} ms`);
    // The shell ran the next command, so the flood had ended; nothing of it came after.
    const text = await writtenText(page);
    const end = text.lastIndexOf("after-42");
    expect(text.indexOf("flood-line-xyz", end)).toBe(-1);
    expect(text.slice(0, end)).toContain("^C");
    // The lines before were whole: a line of the flood, the ^C or the typed command, nothing torn in between.
    const lines = text.slice(text.indexOf("flood-line-xyz"), text.indexOf("^C")).split("\r\n").slice(0, -1);
    expect(lines.length).toBeGreaterThan(100_000);
    expect(lines.filter((l) => l !== "flood-line-xyz")).toEqual([]);
    // xterm.js parses each write whole in one task: under the flood none was long enough to hold
    // the page (the host's frames alone carry up to 64 KiB).
    const longest = await page.evaluate(() => (window as unknown as { testWrites: string[] }).testWrites.reduce((n, w) => Math.max(n, w.length), 0));
    expect(longest).toBeLessThanOrEqual(pieceLimit);
    client.close();
    await page.close();
  }, 120_000);

  it("opens a link only on Ctrl-click, through the opener", async () => {
    const { client, projectId } = await projectWithFolder();
    const page = await openTab(projectId);
    await page.locator(".xterm-helper-textarea").first().focus();
    await page.keyboard.type("echo 'see https://example.org/doc).'\n");
    const rows = page.locator(".xterm-rows > div");
    const row = rows.filter({ hasText: /^see\s?https/ }).first();
    await row.waitFor({ timeout: 20_000 });
    const box = (await row.boundingBox())!;
    // Over the address: the fourth character onwards of "see https://…".
    const x = box.x + 8 * 9;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.click(x, y);
    await page.waitForTimeout(100);
    expect(await page.evaluate(() => (window as unknown as { testOpened: string[] }).testOpened)).toEqual([]);
    await page.keyboard.down("Control");
    await page.mouse.click(x, y);
    await page.keyboard.up("Control");
    await expect.poll(() => page.evaluate(() => (window as unknown as { testOpened: string[] }).testOpened)).toEqual([
      "https://example.org/doc",
    ]);
    client.close();
    await page.close();
  });

  // A page that stalls its loop for most of the time reads its socket slowly: the host's socket
  // buffer passes its high mark and the host holds the shell's output at the source until the page
  // catches up, so the flood arrives in bursts with pauses between them.
  it.each([
    { how: "as fast as it comes", lines: 45_000, stallMs: 0 },
    { how: "while the page stalls, so the host holds the output back at its source", lines: 60_000, stallMs: 150 },
  ])("carries several megabytes of output into the terminal without losing, doubling or reordering a byte: $how", async ({ how, lines, stallMs }) => {
    const { client, projectId } = await projectWithFolder();
    const page = await openTab(projectId);
    const [terminal] = (await client.call("terminal.list", { projectId })).terminals;
    if (stallMs > 0) {
      await page.evaluate((ms) => {
        setInterval(() => {
          const end = performance.now() + ms;
          while (performance.now() < end);
        }, ms + 50);
      }, stallMs);
    }
    // Numbered lines of about 95 bytes with two-, three- and four-byte characters, so pipe reads
    // also cut characters apart; the prompt joins the same stream, so it cannot land mid-line.
    const input =
      "exec 2>&1\r" +
      "u=$(printf '\\342\\234\\223 \\303\\251 \\360\\237\\230\\200'); x=$(printf %070d 0 | tr 0 x)\r" +
      `seq -f "%09.0f $u $x" 1 ${lines}; echo DONE-$((6*7))\r`;
    await client.call("terminal.input", { terminalId: terminal!.terminalId, data: input });
    // A call to the host made once the flood has begun is answered, its answer taken out of the
    // same socket as the output without disturbing it.
    await expect.poll(() => wroteMatch(page, "\\d{9} "), { timeout: 120_000, interval: 50 }).toBe(true);
    const trip = await page.evaluate(() =>
      (window as unknown as { testTrip: () => Promise<{ ok: boolean; ms: number; writtenBefore: number }> }).testTrip(),
    );
    expect(trip.ok).toBe(true);
    await expect.poll(() => wroteMatch(page, "DONE-42"), { timeout: 120_000, interval: 250 }).toBe(true);
    const text = await writtenText(page);
    console.log(`round trip during the flood (${how}): ${trip.ms.toFixed(1)} ms`);
    // The shell's prompt comes before the first line, as the command was typed ahead.
    const got = text
      .split("\r\n")
      .map((l) => l.replace(/^(\$ )+/, ""))
      .filter((l) => /^\d{9} /.test(l));
    const want = (i: number) => `${String(i).padStart(9, "0")} ✓ é 😀 ${"x".repeat(70)}`;
    const firstBad = got.findIndex((l, i) => l !== want(i + 1));
    expect(firstBad === -1 ? null : { line: firstBad + 1, got: got[firstBad] }).toBeNull();
    expect(got.length).toBe(lines);
    expect(text.slice(text.indexOf(want(lines)) + want(lines).length)).toMatch(/^\r\nDONE-42\r\n/);
    // And the terminal drew the end of it.
    await expect.poll(() => screenText(page), { timeout: 20_000 }).toContain("DONE-42");
    expect(await screenText(page)).toContain(want(lines).slice(0, 20));
    client.close();
    await page.close();
  }, 240_000);

  it("writes the exit line of a shell and restarts it", async () => {
    const { client, projectId } = await projectWithFolder();
    const page = await openTab(projectId);
    await page.locator(".xterm-helper-textarea").first().focus();
    await page.keyboard.type("exit 5\n");
    await expect.poll(() => screenText(page), { timeout: 20_000 }).toContain("— shell exited (5) —");
    await page.getByRole("button", { name: "Restart" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Restart" }).count()).toBe(0);
    await page.locator(".xterm-helper-textarea").first().focus();
    await page.keyboard.type("echo again-$((1+1))\n");
    await expect.poll(() => screenText(page), { timeout: 20_000 }).toContain("again-2");
    client.close();
    await page.close();
  });
});
