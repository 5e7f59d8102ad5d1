// One Chromium for the whole run: started by the test runner's own process before any test file
// runs (tests/buildOnce.ts), and each browser test file connects to it (harness.ts, sharedBrowser)
// and opens contexts of its own.
// Starting Chromium for every file cost seconds each on a loaded machine; a context is as separate
// from another as two browsers are (its own storage, cookies and pages). The bridge's test double is
// bundled there once too. Imported by the runner's process, so no import of the test runner here.
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build as esbuild } from "esbuild";
import { chromium, type Browser, type BrowserServer } from "playwright-core";

const root = fileURLToPath(new URL("../..", import.meta.url));

const launchOptions = {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
};

/** A browser of the caller's own (a program outside the test runner). */
export function launchBrowser(): Promise<Browser> {
  return chromium.launch(launchOptions);
}

/** The run's browser, for tests/buildOnce.ts: test files reach it through harness.ts's `sharedBrowser`. */
export function launchBrowserServer(): Promise<BrowserServer> {
  return chromium.launchServer(launchOptions);
}

/** A connection to the run's browser at `endpoint`. */
export function connectBrowser(endpoint: string): Promise<Browser> {
  return chromium.connect(endpoint);
}

/** The bridge's test double as one script to put in a page before its own scripts run. */
export async function bundleFakeBridge(): Promise<string> {
  const bundled = await esbuild({ entryPoints: [join(root, "src/desktop/fakeBridge.install.ts")], bundle: true, format: "iife", write: false });
  return bundled.outputFiles[0]!.text;
}
