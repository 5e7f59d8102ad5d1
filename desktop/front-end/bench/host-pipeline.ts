// Benchmark of the host event pipeline on loopback: the real stand-in host (its own process)
// streams message deltas at a fixed rate through a real WebSocket into the HostClient, which checks
// every frame against the event schema, and into the store's timeline reducer. Prints events per
// second, CPU per event on each side, heap growth, and a reconnection storm (connections dropped
// every 500 ms) with the number of lost and repeated events. Bounded time; shorter by argument:
//
//   node bench/run.mjs host-pipeline [--seconds 30] [--rate 2000] [--storm-seconds 60] [--drop-ms 500]
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { HostClient, type ConnectionChange, type SocketLike } from "../src/host/client";
import type { HostEvent } from "../src/protocol/events";
import { LocalNumbers, type TimelineItem } from "../src/store/timelineItems";
import { reduceTimeline } from "../src/store/timelineReducer";

const repo = process.env.NV_SOURCE_DIR ?? fileURLToPath(new URL("../../..", import.meta.url));
const TOKEN = "bench-token";
const CONTROL = "bench-control";

function arg(name: string, fallback: number): number {
  const i = process.argv.indexOf(`--${name}`);
  const v = i >= 0 ? Number(process.argv[i + 1]) : NaN;
  return Number.isFinite(v) && v > 0 ? v : fallback;
}
const seconds = arg("seconds", 30);
const rate = arg("rate", 2000);
const stormSeconds = arg("storm-seconds", 60);
const dropMs = arg("drop-ms", 500);

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
async function until(cond: () => boolean, what: string, ms: number): Promise<void> {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

// CPU seconds a process has used, from /proc (user + system).
function cpuOf(pid: number): number {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1]!.split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

const gc = (globalThis as { gc?: () => void }).gc ?? (() => {});
const heap = () => {
  gc();
  return process.memoryUsage().heapUsed;
};

async function main() {
  const hostDir = mkdtempSync(join(tmpdir(), "nv-bench-host-"));
  const built = spawnSync(process.execPath, [join(repo, "tools/agent-host/build.mjs"), hostDir], { encoding: "utf8" });
  if (built.status !== 0) throw new Error(`building the stand-in failed: ${built.stderr}`);
  const host = spawn(process.execPath, [join(hostDir, "main.mjs"), "--port", "0"], {
    env: { ...process.env, QV_HOST_TOKEN: TOKEN, STANDIN_CONTROL_TOKEN: CONTROL },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const port = await new Promise<number>((resolve, reject) => {
    createInterface({ input: host.stdout! }).on("line", (l) => {
      try {
        const o = JSON.parse(l);
        if (o.ready) resolve(o.port);
      } catch {
        // a report line
      }
    });
    host.once("exit", () => reject(new Error("the host exited")));
  });

  const Ws = (globalThis as { WebSocket?: new (url: string) => SocketLike }).WebSocket;
  if (!Ws) throw new Error("run under Node.js 22 (bench/run.mjs does)");

  // The control channel, on a plain socket of its own.
  const ctl = new Ws(`ws://127.0.0.1:${port}/__control`);
  const answers = new Map<string, (v: unknown) => void>();
  let nextId = 1;
  ctl.onmessage = (m) => {
    const f = JSON.parse(String(m.data));
    if (f.kind === "res") answers.get(f.id)?.(f.result);
  };
  await new Promise((r) => (ctl.onopen = r));
  ctl.send(JSON.stringify({ kind: "hello", token: CONTROL, protocolVersion: 1 }));
  const control = (method: string, params: unknown = {}) => {
    const id = String(nextId++);
    const p = new Promise((r) => answers.set(id, r));
    ctl.send(JSON.stringify({ kind: "rpc", id, method, params }));
    return p;
  };

  const client = new HostClient({ url: `ws://127.0.0.1:${port}`, token: TOKEN, socketFactory: (url) => new Ws(url) });
  let sessionId = "";
  const ids = new LocalNumbers();
  let timeline: TimelineItem[] = [];
  let deltas: string[] = [];
  let finished = false;
  const changes: ConnectionChange[] = [];
  client.onConnectionChange((c) => changes.push(c));
  client.onEvent((e: HostEvent) => {
    if (e.sessionId !== sessionId) return;
    if (e.type === "message_delta") deltas.push(e.text);
    if (e.type === "turn_complete") finished = true;
    timeline = reduceTimeline(timeline, e, ids);
  });
  client.connect();
  await until(() => client.isReady, "the greeting", 10_000);
  const dir = mkdtempSync(join(tmpdir(), "nv-bench-project-"));
  const project = (await client.call("projects.add", { path: dir })) as { id: string };

  async function run(count: number, during?: () => Promise<void>) {
    const session = (await client.call("agents.createSession", { projectId: project.id, cwd: dir, tool: "standin" })) as { id: string };
    sessionId = session.id;
    timeline = [];
    deltas = [];
    finished = false;
    const startWall = performance.now();
    const startCpu = process.cpuUsage();
    const startHostCpu = cpuOf(host.pid!);
    await control("standin.stream", { sessionId, count, perSecond: rate });
    if (during) await during();
    await until(() => finished, "the end of the stream", (count / rate) * 1000 + 30_000);
    const wall = (performance.now() - startWall) / 1000;
    const cpu = process.cpuUsage(startCpu);
    return { wall, clientCpu: (cpu.user + cpu.system) / 1e6, hostCpu: cpuOf(host.pid!) - startHostCpu };
  }

  function check(count: number) {
    let lost = 0;
    let repeated = 0;
    const seen = new Map<number, number>();
    for (const t of deltas) {
      const n = Number(t.slice(0, -1));
      seen.set(n, (seen.get(n) ?? 0) + 1);
    }
    for (let i = 0; i < count; i++) {
      const k = seen.get(i) ?? 0;
      if (k === 0) lost += 1;
      if (k > 1) repeated += k - 1;
    }
    return { lost, repeated };
  }

  // 1. Steady stream.
  const count = Math.round(seconds * rate);
  const heapBefore = heap();
  const steady = await run(count);
  const heapAfter = heap();
  const steadyCheck = check(count);
  const perEvent = (s: number) => ((s / count) * 1e6).toFixed(1);
  console.log(`host pipeline: ${count} message deltas at ${rate}/s over ${steady.wall.toFixed(1)} s`);
  console.log(`  delivered          ${(count / steady.wall).toFixed(0)} events/s (${steadyCheck.lost} lost, ${steadyCheck.repeated} repeated)`);
  console.log(`  client CPU         ${perEvent(steady.clientCpu)} µs/event (socket, frame and event schema, timeline reducer)`);
  console.log(`  host CPU           ${perEvent(steady.hostCpu)} µs/event (stand-in: event check, ring, send)`);
  console.log(`  heap growth        ${((heapAfter - heapBefore) / 1024 / 1024).toFixed(2)} MiB (the timeline's text kept: ${(deltas.join("").length / 1024).toFixed(0)} KiB)`);

  // 2. Reconnection storm.
  timeline = [];
  const stormCount = Math.round(stormSeconds * rate);
  const connectedBefore = changes.filter((c) => c === "connected").length;
  let drops = 0;
  const storm = await run(stormCount, async () => {
    const end = Date.now() + stormSeconds * 1000;
    while (Date.now() < end && !finished) {
      await sleep(dropMs);
      await control("standin.drop");
      drops += 1;
    }
  });
  const stormCheck = check(stormCount);
  const reconnections = changes.filter((c) => c === "connected").length - connectedBefore;
  console.log(`reconnect storm: ${stormCount} deltas at ${rate}/s, connections dropped every ${dropMs} ms for ${storm.wall.toFixed(1)} s`);
  console.log(`  drops ${drops}, reconnections ${reconnections}, resyncs ${changes.filter((c) => c === "resync_required").length}`);
  console.log(`  lost events        ${stormCheck.lost}`);
  console.log(`  repeated events    ${stormCheck.repeated}`);

  client.close();
  ctl.close();
  host.kill("SIGTERM");
  await new Promise((r) => host.once("exit", r));
  rmSync(hostDir, { recursive: true, force: true });
  rmSync(dir, { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
