// Builds the production front end and the stand-in host once, before any test file runs, and hands
// their folders to the test files. Test files in parallel workers would otherwise each build them,
// and a build inside a worker holds that worker: a worker that stops answering the test runner for
// a minute ends the run with the runner's own time-out ("Timeout calling onTaskUpdate").
import { rmSync } from "node:fs";
import type { TestProject } from "vitest/node";
import { builtFrontEnd } from "./browser/build";
import { buildHostFolder } from "./integration/hostBuild";

declare module "vitest" {
  export interface ProvidedContext {
    frontEndBuild: string;
    standinHost: string;
  }
}

export default async function buildOnce(project: TestProject): Promise<() => void> {
  const [frontEnd, host] = await Promise.all([builtFrontEnd(), buildHostFolder()]);
  project.provide("frontEndBuild", frontEnd);
  project.provide("standinHost", host);
  return () => rmSync(host, { recursive: true, force: true });
}
