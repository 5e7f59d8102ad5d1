// The production build of the front end that the browser tests load, made in the test runner's own
// process before any test file runs (tests/buildOnce.ts): runs on the same sources share one build.
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { POLICY_FILE } from "../../vite.config";

const root = fileURLToPath(new URL("../..", import.meta.url));

// The sources a build is made from; runs of the same sources share one build.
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

// A finished build is renamed into place, so a reader never sees half of one.
export async function builtFrontEnd(): Promise<string> {
  const shared = join(tmpdir(), "nvfe-build-" + sourceDigest());
  if (existsSync(join(shared, POLICY_FILE))) return shared;
  const work = mkdtempSync(join(tmpdir(), "nvfe-app-"));
  const dist = join(work, "dist");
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
  } catch (e) {
    // Another run on the same sources put its build there first.
    if (!existsSync(join(shared, POLICY_FILE))) throw e;
  }
  rmSync(work, { recursive: true, force: true });
  return shared;
}
