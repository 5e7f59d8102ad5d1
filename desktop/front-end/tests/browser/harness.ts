// Test support for the application in Debian's Chromium against the real stand-in host: serves the
// front end's production build (made once before any test file runs, tests/buildOnce.ts) with the
// content security policy the build wrote for the window program, injects the bridge's test double
// answering with the stand-in's address, and fails a page that breaks the policy.
import { readFileSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
import type { Browser, Page } from "playwright-core";
import { inject } from "vitest";
import { POLICY_FILE } from "../../vite.config";
import { bundleFakeBridge, connectBrowser, launchBrowser } from "./browser";

const types: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

export interface Harness {
  base: string;
  browser: Browser;
  fakeBridge: string;
  close(): Promise<void>;
}

/** The content security policy the build wrote for its pages, the one the window program sends. */
export function builtPolicy(dist: string): string {
  return readFileSync(join(dist, POLICY_FILE), "utf8");
}

/**
 * A connection to the run's browser (tests/browser/browser.ts). Closing it closes the contexts this
 * file opened and leaves the browser to the other files.
 */
export function sharedBrowser(): Promise<Browser> {
  return connectBrowser(inject("browserEndpoint"));
}

/**
 * The harness on the run's shared build and browser, or on `dist` with a browser of its own (a
 * program outside the test runner).
 */
export async function startHarness(dist?: string): Promise<Harness> {
  const inRunner = dist === undefined;
  const folder = dist ?? inject("frontEndBuild");
  const csp = builtPolicy(folder);
  const server = http.createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    try {
      const body = readFileSync(join(folder, path === "/" ? "index.html" : path));
      res.writeHead(200, { "Content-Type": types[extname(path)] ?? "text/html", "Content-Security-Policy": csp });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const fakeBridge = inRunner ? inject("fakeBridge") : await bundleFakeBridge();
  const browser = inRunner ? await sharedBrowser() : await launchBrowser();
  return {
    base: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    browser,
    fakeBridge,
    async close() {
      await browser.close();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}

export interface AppPage {
  page: Page;
  /** Page errors, policy violations and alerts: a page with any of them failed. */
  problems: string[];
}

/**
 * A new page of the application with a bridge whose host_info names the host, answering `answers`
 * as well, and refusing each command of `failures` with its text from the very start (a refusal set
 * after the page opened could come after the page's first call).
 */
export async function openApp(h: Harness, host: { port: number; token: string } | null, answers: Record<string, unknown> = {}, failures: Record<string, string> = {}): Promise<AppPage> {
  const context = await h.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push("pageerror: " + e.message));
  page.on("dialog", (d) => {
    problems.push("dialog: " + d.message());
    void d.dismiss();
  });
  await page.exposeFunction("__nvViolation", (text: string) => problems.push("policy: " + text));
  await page.addInitScript({ content: h.fakeBridge });
  await page.addInitScript(keepToasts);
  await page.addInitScript(
    ({ host, answers, failures }) => {
      document.addEventListener("securitypolicyviolation", (e) => (window as unknown as { __nvViolation(t: string): void }).__nvViolation(e.violatedDirective + " " + e.blockedURI));
      const fake = globalThis.__nvFake!;
      fake.handle("host_info", () => host);
      fake.handle("host_error", () => null);
      fake.handle("shortcut_keys", () => ({ mod: "Ctrl", alt: "Alt", join: "+" }));
      fake.handle("file_manager_name", () => "Files");
      fake.handle("host_build", () => ({ mode: "direct" }));
      for (const cmd of ["plugin:opener|open_url", "quit_app", "focus_window", "restart_host", "set_badge", "alert"]) fake.handle(cmd, () => null);
      for (const [cmd, value] of Object.entries(answers)) fake.handle(cmd, () => value);
      for (const [cmd, text] of Object.entries(failures)) fake.handle(cmd, () => Promise.reject(text));
    },
    { host, answers, failures },
  );
  // Loading the page took longer than the browser's own 30 s on a loaded machine; the test's limit holds.
  await page.goto(h.base + "/", { timeout: 60_000 });
  return { page, problems };
}

/** Bridge commands the page called with that name. */
export function bridgeCalls(page: Page, cmd: string): Promise<unknown[]> {
  return page.evaluate((c) => globalThis.__nvFake!.calls.filter((x) => x.cmd === c).map((x) => x.args ?? null), cmd);
}

/**
 * Keeps every text the page's toast shows, from the page's first script on. A toast goes after a
 * few seconds, and a poll on a loaded machine can come too late to see it (one shown as the page
 * starts can be gone before the page is ready to be read at all): the page records it as it
 * appears.
 */
function keepToasts() {
  const seen: string[] = [];
  (window as unknown as { __nvToasts: string[] }).__nvToasts = seen;
  // The same text shown twice, with a gap between, counts twice.
  let showing: string | null = null;
  const look = () => {
    const text = document.querySelector('[data-testid="toast"]')?.textContent ?? null;
    if (text === showing) return;
    showing = text;
    if (text !== null) seen.push(text);
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true });
}

/** Every text the page's toast showed since the page opened (or since `recordToasts`), in order. */
export function toastsShown(page: Page): Promise<string[]> {
  return page.evaluate(() => [...(window as unknown as { __nvToasts: string[] }).__nvToasts]);
}

/** Forgets the toasts shown so far and reads those shown from now on. */
export async function recordToasts(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => void ((window as unknown as { __nvToasts: string[] }).__nvToasts.length = 0));
  return () => toastsShown(page);
}

/**
 * Until the conversation list under `root` has stood still for ten frames: settled, its rows around
 * the view drawn and measured, its question pinned. A list's first rows show while it still settles,
 * and on a slow page the rest comes long after them.
 */
export function untilStill(page: Page, root: string): Promise<void> {
  return page.evaluate(
    (selector) =>
      new Promise<void>((done) => {
        const look = () => {
          const el = document.querySelector(selector);
          const list = el?.querySelector<HTMLElement>(".nv-stream");
          return [list?.className, list?.scrollTop, list?.scrollHeight, el?.querySelectorAll(".nv-row").length, el?.querySelector(".nv-sticky-user")?.getAttribute("data-seq")].join();
        };
        let last = look();
        let same = 0;
        const step = () => {
          const now = look();
          same = now === last ? same + 1 : 0;
          last = now;
          if (same >= 10) done();
          else requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
    root,
  );
}

/**
 * Presses `key` (a keydown on the element `target` selects, else on the focused element) the moment
 * an element `shown` selects is in the page: in the page's next turn after the change that put it
 * there, before anything else the page runs. Call it before whatever shows the element; the function
 * it gives waits until the key was pressed.
 */
export async function keyWhenShown(page: Page, shown: string, key: string, target?: string): Promise<() => Promise<void>> {
  await page.evaluate(
    ({ shown, key, target }) => {
      const seen = new MutationObserver(() => {
        if (!document.querySelector(shown)) return;
        seen.disconnect();
        const at = target ? document.querySelector(target) : document.activeElement;
        (at ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
        document.body.dataset.keyWhenShown = "sent";
      });
      seen.observe(document.body, { childList: true, subtree: true });
    },
    { shown, key, target },
  );
  return () => page.locator("body[data-key-when-shown]").waitFor({ state: "attached" });
}
