// The built front end in Debian's Chromium, served with the content security policy the build wrote
// for the window program to send, with the test double of the desktop bridge in place of the window.
import { createHash } from "node:crypto";
import { cpSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { builtPolicy, sharedBrowser } from "./harness";

const types: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
};

function inlineScript(html: string): string {
  const scripts = [...html.matchAll(/<script(?![^>]*\ssrc=)[^>]*>([\s\S]*?)<\/script>/gi)];
  expect(scripts).toHaveLength(1);
  return scripts[0][1];
}

let dir = "";
let server: http.Server;
let base = "";
let browser: Browser;
let fakeBridge = "";

beforeAll(async () => {
  dir = mkdtempSync("/tmp/nvfe-");
  // The build the other browser files share, copied: this file adds a tampered page beside it.
  const dist = join(dir, "dist");
  cpSync(inject("frontEndBuild"), dist, { recursive: true });
  const index = readFileSync(join(dist, "index.html"), "utf8");
  const script = inlineScript(index);
  // The same page with its inline script changed by one byte.
  const changed = script.replace('"#141414"', '"#141415"');
  expect(changed).not.toBe(script);
  writeFileSync(join(dist, "tampered.html"), index.replace(script, changed));
  // The policy the build wrote for the untampered page, as the window program sends it.
  const csp = builtPolicy(dist);
  expect(csp).toContain(`'sha256-${createHash("sha256").update(script, "utf8").digest("base64")}'`);

  server = http.createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    const file = join(dist, path === "/" ? "index.html" : path);
    try {
      const body = readFileSync(file);
      res.writeHead(200, {
        "Content-Type": types[extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": csp,
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;

  fakeBridge = inject("fakeBridge");
  browser = await sharedBrowser();
});

afterAll(async () => {
  await browser?.close();
  await new Promise<void>((resolve) => (server ? server.close(() => resolve()) : resolve()));
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The page with the bridge's test double; answers maps commands to the values they answer from the
// start (before the page's first script runs).
async function openPage(localTheme?: unknown, answers?: Record<string, unknown>): Promise<Page> {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript({ content: fakeBridge });
  if (answers) {
    await page.addInitScript((a) => {
      for (const [cmd, value] of Object.entries(a)) globalThis.__nvFake!.handle(cmd, () => value);
    }, answers);
  }
  if (localTheme !== undefined) {
    await page.addInitScript((theme) => localStorage.setItem("qv-theme", JSON.stringify(theme)), localTheme);
  }
  return page;
}

const statusText = (page: Page) => page.locator("#host-status-text");

describe("front end in Chromium", () => {
  it("shows the host status the bridge reports and ignores other payloads", async () => {
    const page = await openPage();
    await page.goto(base + "/");
    await expect.poll(() => statusText(page).textContent()).toBe("Starting the agent host…");
    expect(await page.locator("#host-status-hint").textContent()).toBe(
      "On first run, your system may ask for folder access.",
    );
    await expect.poll(() => page.evaluate(() => globalThis.__nvFake!.listenerCount("host-status"))).toBe(1);

    await page.evaluate(() => globalThis.__nvFake!.emit("host-status", { state: "ready", port: 4321, token: "t" }));
    await expect.poll(() => statusText(page).textContent()).toBe("Agent host ready on port 4321");
    await page.evaluate(() => {
      globalThis.__nvFake!.emit("host-status", "shutdown");
      globalThis.__nvFake!.emit("host-status", { state: "restarting", attempt: 3 });
    });
    await expect.poll(() => statusText(page).textContent()).toBe("Restarting the agent host (attempt 3)…");
    await page.evaluate(() => globalThis.__nvFake!.emit("host-status", { state: "failed", message: "node: not found" }));
    await expect.poll(() => statusText(page).textContent()).toBe("The agent host stopped");
    expect(await page.locator("#host-status-message").textContent()).toBe("node: not found");
    await page.context().close();
  });

  it("asks the window for the host when the ready event came before the page listened", async () => {
    const page = await openPage(undefined, { host_info: { port: 4321, token: "t" }, host_error: null });
    await page.goto(base + "/");
    await expect.poll(() => statusText(page).textContent()).toBe("Agent host ready on port 4321");
    // Later statuses still reach the screen (the application and the host client each listen).
    await expect.poll(() => page.evaluate(() => globalThis.__nvFake!.listenerCount("host-status"))).toBe(2);
    await page.evaluate(() => globalThis.__nvFake!.emit("host-status", { state: "failed", message: "gone" }));
    await expect.poll(() => statusText(page).textContent()).toBe("The agent host stopped");
    await page.context().close();
  });

  it("shows the start failure that host_error reports", async () => {
    const page = await openPage(undefined, { host_info: null, host_error: 'node exited\n"3"' });
    await page.goto(base + "/");
    await expect.poll(() => statusText(page).textContent()).toBe("Could not start the agent host");
    expect(await page.locator("#host-status-message").textContent()).toBe('node exited\n"3"');
    await page.context().close();
  });

  it("paints the cached floor before the application runs", async () => {
    const rows: [string, unknown, string, string][] = [
      ["nothing cached", undefined, "rgb(20, 20, 20)", "dark"],
      [
        "light mode",
        { mode: "light", dark: {}, light: { base: "light", preset: "light", tokens: {} } },
        "rgb(232, 232, 232)",
        "light",
      ],
      [
        "a floor token that is not a colour",
        { mode: "dark", dark: { base: "dark", preset: "hc-dark", tokens: { "--color-surface-floor": "nope" } } },
        "rgb(0, 0, 0)",
        "dark",
      ],
      ["unreadable cache", "{", "rgb(20, 20, 20)", "dark"],
    ];
    for (const [name, theme, background, scheme] of rows) {
      const page = await openPage(theme);
      await page.route("**/assets/*.js", (route) => route.abort());
      await page.goto(base + "/");
      const root = await page.evaluate(() => [
        document.documentElement.style.backgroundColor,
        document.documentElement.style.colorScheme,
      ]);
      expect(root, name).toEqual([background, scheme]);
      await page.context().close();
    }
  });

  it("does not run an inline script changed by one byte", async () => {
    const page = await openPage();
    const violations: string[] = [];
    page.on("console", (m) => {
      if (m.text().includes("Content Security Policy")) violations.push(m.text());
    });
    await page.goto(base + "/tampered.html");
    await expect.poll(() => statusText(page).textContent()).toBe("Starting the agent host…");
    expect(await page.evaluate(() => document.documentElement.style.backgroundColor)).toBe("");
    expect(violations.length).toBeGreaterThan(0);
    await page.context().close();
  });
});

describe("the built front end", () => {
  // The window's engine holds a script or style sheet of ASCII only at one byte a character, on the
  // very bytes it loaded; one other character makes it decode the whole file into a copy at two
  // bytes a character (about 5 MiB of the page's start).
  it("writes its scripts and style sheets in ASCII only", () => {
    const assets = join(inject("frontEndBuild"), "assets");
    const files = readdirSync(assets).filter((f) => /\.(js|css)$/.test(f));
    expect(files.length).toBeGreaterThan(0);
    const others = files.flatMap((f) => {
      const found = readFileSync(join(assets, f), "utf8").match(/\P{ASCII}/gu);
      return found ? [`${f}: ${[...new Set(found)].join(" ")}`] : [];
    });
    expect(others).toEqual([]);
  });
});
