// Builds the production front end and the stand-in host once, before any test file runs, starts the
// browser the browser tests share (tests/browser/browser.ts) and bundles the bridge's test double,
// and hands them to the test files. Test files in parallel workers would otherwise each build them,
// and a build inside a worker holds that worker: a worker that stops answering the test runner for
// a minute ends the run with the runner's own time-out ("Timeout calling onTaskUpdate").
import { rmSync } from "node:fs";
import type { TestProject } from "vitest/node";
import { bundleFakeBridge, launchBrowserServer } from "./browser/browser";
import { builtFrontEnd } from "./browser/build";
import { buildHostFolder } from "./integration/hostBuild";

declare module "vitest" {
  export interface ProvidedContext {
    frontEndBuild: string;
    standinHost: string;
    browserEndpoint: string;
    fakeBridge: string;
  }
}

export default async function buildOnce(project: TestProject): Promise<() => Promise<void>> {
  const [frontEnd, host, browser, fakeBridge] = await Promise.all([builtFrontEnd(), buildHostFolder(), launchBrowserServer(), bundleFakeBridge()]);
  project.provide("frontEndBuild", frontEnd);
  project.provide("standinHost", host);
  project.provide("browserEndpoint", browser.wsEndpoint());
  project.provide("fakeBridge", fakeBridge);
  return async () => {
    await browser.close();
    rmSync(host, { recursive: true, force: true });
  };
}
