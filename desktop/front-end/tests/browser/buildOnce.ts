// Builds the production front end once, before any test file runs: test files in parallel workers
// would otherwise all find no build and make one each at the same moment, and a worker busy
// bundling for a minute misses the test runner's own calls.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { builtFrontEnd } from "./harness";

export default async function buildOnce(): Promise<void> {
  await builtFrontEnd(mkdtempSync(join(tmpdir(), "nvfe-app-")));
}
