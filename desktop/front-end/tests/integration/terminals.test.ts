// The Terminal tab's host side on the real stand-in: one shell made for a project without any, even
// when the tab mounts twice at once; keystrokes reach a real shell and its output comes back; a log
// of a finished command run is read in order.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { createHostPlatform } from "../../src/host/platform";
import type { SocketFactory } from "../../src/host/client";
import { openProjectTerminals, sendTerminalInput } from "../../src/views/terminals/projectTerminals";
import { LogFeed } from "../../src/views/terminals/logFeed";
import { buildHost, startHost, until, webSocketClass, type RunningHost } from "./standin";

let hostDir = "";
let work = "";
let running: RunningHost | null = null;
const disposers: (() => void)[] = [];

beforeAll(() => {
  hostDir = buildHost();
  work = mkdtempSync(join(tmpdir(), "standin-term-"));
});
afterEach(async () => {
  for (const d of disposers.splice(0)) d();
  await running?.stop();
  running = null;
});
afterAll(() => {
  rmSync(work, { recursive: true, force: true });
});

async function platformOn(port: number) {
  const Ws = await webSocketClass();
  const socketFactory: SocketFactory = (url) => new Ws(url);
  const platform = createHostPlatform({ hostUrl: `ws://127.0.0.1:${port}`, token: "integration-token", socketFactory });
  disposers.push(() => platform.dispose());
  await until(() => platform.client.isReady, "the greeting");
  return platform;
}

describe("terminals on the stand-in host", () => {
  it("a double mount creates exactly one shell, which echoes what is typed", async () => {
    running = await startHost(hostDir);
    const p = await platformOn(running.port);
    const project = await p.projects.add(work);
    const [a, b] = await Promise.all([openProjectTerminals(p.terminal, project.id), openProjectTerminals(p.terminal, project.id)]);
    expect(a).toEqual(b);
    expect(await p.terminal.list(project.id)).toHaveLength(1);
    // A later opening lists the shell instead of making another.
    expect((await openProjectTerminals(p.terminal, project.id))[0].terminalId).toBe(a[0].terminalId);

    let output = "";
    p.terminal.onOutput((o) => {
      if (o.terminalId === a[0].terminalId) output += o.data;
    });
    expect(sendTerminalInput("connected", p.terminal, a[0].terminalId, "echo marker-$((40+2))\n")).toBe(true);
    await until(() => output.includes("marker-42"), "the shell's echo");
    await p.terminal.close(a[0].terminalId);
  });

  it("the log of a finished run gives its history and exit line", async () => {
    running = await startHost(hostDir);
    const p = await platformOn(running.port);
    const project = await p.projects.add(work);
    const exits: number[] = [];
    p.terminal.onExit((e) => exits.push(e.exitCode ?? -1));
    const run = await p.commands.run(project.id, "printf 'one\\ntwo\\n'; exit 3");
    await until(() => exits.length > 0, "the run's exit");
    const log = await p.commands.log(project.id, run.command);
    const out: string[] = [];
    const feed = new LogFeed(run.runId, (s) => out.push(s));
    feed.logRead(log);
    const text = out.join("");
    expect(text).toMatch(/one\r?\ntwo/);
    expect(text).toContain("— exited (3) —");
  });
});
