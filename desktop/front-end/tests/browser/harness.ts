// Test support for the application in Debian's Chromium against the real stand-in host: builds the
// front end once, serves it with the content security policy the build wrote for the window program, injects the bridge's
// test double answering with the stand-in's address, and fails a page that breaks the policy.
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { build as esbuild } from "esbuild";
import { chromium, type Browser, type Page } from "playwright-core";
import { build } from "vite";
import { POLICY_FILE } from "../../vite.config";

const root = fileURLToPath(new URL("../..", import.meta.url));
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

// The sources a build is made from; files of the same sources share one build.
function sourceDigest(): string {
  const hash = createHash("sha256");
  const walk = (dir: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else hash.update(p).update(readFileSync(p));
    }
  };
  walk(join(root, "src"));
  for (const f of ["index.html", "vite.config.ts", "package-lock.json"]) hash.update(f).update(readFileSync(join(root, f)));
  hash.update("production");
  return hash.digest("hex").slice(0, 16);
}

// Test files run in parallel processes; each building the front end again only loads the machine.
// A finished build is renamed into place, so a reader never sees half of one.
export async function builtFrontEnd(dir: string): Promise<string> {
  const shared = join(tmpdir(), "nvfe-build-" + sourceDigest());
  if (existsSync(join(shared, POLICY_FILE))) return shared;
  const dist = join(dir, "dist");
  // The test runner sets NODE_ENV to "test", which would give React's development build: several
  // times slower than what the window ships, so timings under load would not be the product's.
  const env = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  try {
    await build({ root, mode: "production", logLevel: "warn", build: { outDir: dist, emptyOutDir: true } });
  } finally {
    process.env.NODE_ENV = env;
  }
  try {
    renameSync(dist, shared);
    return shared;
  } catch {
    return existsSync(join(shared, POLICY_FILE)) ? shared : dist;
  }
}

export async function startHarness(): Promise<Harness> {
  const dir = mkdtempSync(join(tmpdir(), "nvfe-app-"));
  const dist = await builtFrontEnd(dir);
  const csp = builtPolicy(dist);
  const server = http.createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    try {
      const body = readFileSync(join(dist, path === "/" ? "index.html" : path));
      res.writeHead(200, { "Content-Type": types[extname(path)] ?? "text/html", "Content-Security-Policy": csp });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const bundled = await esbuild({ entryPoints: [join(root, "src/desktop/fakeBridge.install.ts")], bundle: true, format: "iife", write: false });
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
  return {
    base: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    browser,
    fakeBridge: bundled.outputFiles[0].text,
    async close() {
      await browser.close();
      await new Promise<void>((resolve) => server.close(() => resolve()));
      rmSync(dir, { recursive: true, force: true });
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
  await page.goto(h.base + "/");
  return { page, problems };
}

/** Bridge commands the page called with that name. */
export function bridgeCalls(page: Page, cmd: string): Promise<unknown[]> {
  return page.evaluate((c) => globalThis.__nvFake!.calls.filter((x) => x.cmd === c).map((x) => x.args ?? null), cmd);
}
