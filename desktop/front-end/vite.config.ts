import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig, type Plugin } from "vitest/config";
import { startingScreenHtml } from "./src/startup/startingScreen";

// The first-paint script lives in its own file so that it can be tested on its own; the build
// inlines it into index.html, where the window program hashes it into the content security policy.
// The starting screen goes into the page as markup, so the first paint waits for no script.
function inlineFirstPaint(): Plugin {
  const file = fileURLToPath(new URL("./src/startup/first-paint.js", import.meta.url));
  return {
    name: "norvanta-first-paint",
    transformIndexHtml(html) {
      const script = readFileSync(file, "utf8");
      if (script.includes("</script")) throw new Error(`${file}: must not contain a closing script tag`);
      if (!html.includes("<!--starting-screen-->")) throw new Error("index.html: no place for the starting screen");
      return html.replace("<!--first-paint-->", `<script>${script}</script>`).replace("<!--starting-screen-->", startingScreenHtml());
    },
  };
}

// The file of the build that holds the page's content security policy. The window program's embed
// step computes the policy on its own from the same page and refuses a build whose file differs; the
// browser tests serve the pages with it.
export const POLICY_FILE = "content-security-policy.txt";

/** The exact text of every inline script (a script element without a src attribute) of a page. */
function inlineScripts(html: string): string[] {
  return [...html.matchAll(/<script(?![^>]*\ssrc\s*=)[^>]*>([\s\S]*?)<\/script>/gi)].map((m) => m[1]);
}

/** The policy for a page whose inline scripts are `scripts`, as the window program sends it. */
function contentSecurityPolicy(scripts: string[]): string {
  const hashes = scripts.map((s) => `'sha256-${createHash("sha256").update(s, "utf8").digest("base64")}'`);
  return [
    "default-src 'self'",
    "connect-src 'self' ws://127.0.0.1:* http://127.0.0.1:* ipc:",
    "img-src 'self' data: blob:",
    "style-src 'self' 'unsafe-inline'",
    ["script-src 'self'", ...hashes].join(" "),
    "frame-src http://127.0.0.1:*",
  ].join("; ");
}

// Runs after the page is written out, so the hash is of the script exactly as the build emits it.
function writePolicy(): Plugin {
  return {
    name: "norvanta-content-security-policy",
    apply: "build",
    enforce: "post",
    generateBundle(_, bundle) {
      const page = bundle["index.html"];
      if (page?.type !== "asset") throw new Error("the build emitted no index.html");
      const scripts = inlineScripts(String(page.source));
      if (scripts.length !== 1) throw new Error(`index.html: expected exactly one inline script, found ${scripts.length}`);
      this.emitFile({ type: "asset", fileName: POLICY_FILE, source: contentSecurityPolicy(scripts) });
    },
  };
}

export default defineConfig({
  plugins: [inlineFirstPaint(), tailwindcss(), writePolicy()],
  // React's automatic JSX runtime through esbuild; no React plugin is needed for a build. Other
  // characters than ASCII are written escaped: the window's engine keeps a script or style sheet of
  // ASCII only at one byte a character on the bytes it loaded, and copies any other at two.
  esbuild: { jsx: "automatic", charset: "ascii" },
  build: {
    target: "es2022",
    // Every asset is embedded in the window program; inline data URLs would only bypass that table.
    assetsInlineLimit: 0,
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tests/**/*.test.ts"],
    globalSetup: ["tests/buildOnce.ts"],
    setupFiles: ["tests/turnBetweenTests.ts"],
    // Each file runs in a fresh worker thread rather than a fresh child process: the same isolation
    // of modules and globals, without starting a Node.js process and loading the runner into it for
    // each of the ninety files (a second or two apiece on two loaded cores). The tests' own hosts,
    // keepers and browser are processes of their own either way.
    pool: "threads",
    testTimeout: 60_000,
    hookTimeout: 120_000,
    // A poll waits on the page's or the host's own state; its limit is for a fault only. The runner's
    // default of one second failed tests on two loaded cores where a page took longer to answer.
    expect: { poll: { timeout: 30_000 } },
  },
});
