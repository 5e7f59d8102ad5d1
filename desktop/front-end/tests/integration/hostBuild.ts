// Bundles the stand-in agent host (with the front end's schemas inside) into a fresh folder, in a
// child process the caller waits on without blocking its own event loop.
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const repo = fileURLToPath(new URL("../../../..", import.meta.url));

export async function buildHostFolder(): Promise<string> {
  const out = mkdtempSync(join(tmpdir(), "standin-bundle-"));
  const child = spawn(process.execPath, [join(repo, "tools/agent-host/build.mjs"), out], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const code = await new Promise<number | null>((resolve, reject) => {
    child.once("error", reject);
    child.once("close", resolve);
  });
  if (code !== 0) throw new Error(`building the stand-in failed: ${err}`);
  return out;
}
