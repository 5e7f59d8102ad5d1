// Opening a long session in Debian's Chromium against the stand-in host: the time from a click in
// the sidebar to the first painted frame showing the session's rows in place, for sessions of 2,000
// stored messages. Each round loads the page afresh and opens every session in turn: the first
// opening of a round is the one a user meets after the window starts (nothing drawn or parsed yet),
// the later ones show the cost that stays. Prints the median and spread of both beside the goal,
// and the page's main-thread processor time during the first openings (from Chromium's timeline),
// which a loaded machine changes much less than the time by the clock;
// asserts nothing. NV_BENCH_PROFILE=1 adds the functions that took the most time during the first
// openings, NV_BENCH_TRACE=1 the main thread's time by kind of work then, and NV_BENCH_READABLE=1
// builds the page without shortening its names, so that the profile reads (slower to build).
//
//   node bench/run.mjs session-open [--rounds 7] [--sessions 4] [--messages 2000]
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import { startHost } from "../tests/integration/standin";
import { buildHostFolder } from "../tests/integration/hostBuild";
import { builtFrontEnd } from "../tests/browser/build";
import { openApp, startHarness } from "../tests/browser/harness";
import { busyShare, mainThreadSpans, markedWindows, type TraceEvent } from "./timeline";

function option(name: string, fallback: number): number {
  const i = process.argv.indexOf("--" + name);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
}

/** The main thread's processor time during the first opening of a round, from its marks. */
function firstOpenCpuMs(events: TraceEvent[]): number | null {
  const w = markedWindows(events).get("open0");
  return w && w.end > w.start ? busyShare(events, w).cpuMs : null;
}

interface Profile {
  nodes: { id: number; children?: number[]; callFrame: { functionName: string; url: string; lineNumber: number; columnNumber: number } }[];
  samples?: number[];
  timeDeltas?: number[];
}

/** The production build, or one with readable names for a profile (built here, thrown away after). */
async function frontEnd(readable: boolean): Promise<{ dist: string; done(): void }> {
  if (!readable) return { dist: await builtFrontEnd(), done() {} };
  const root = join(process.env.NV_SOURCE_DIR ?? ".", "desktop/front-end");
  const work = mkdtempSync(join(tmpdir(), "nv-bench-readable-"));
  const env = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  try {
    await build({ root, mode: "production", logLevel: "warn", build: { outDir: work, emptyOutDir: true, minify: false } });
  } finally {
    process.env.NODE_ENV = env;
  }
  return { dist: work, done: () => rmSync(work, { recursive: true, force: true }) };
}

// The page comes back with the session it showed last: the first one opened in a round is another.
const args = { rounds: option("rounds", 7), sessions: Math.max(2, option("sessions", 4)), messages: option("messages", 2000) };
const profiling = process.env.NV_BENCH_PROFILE === "1";
const tracing = process.env.NV_BENCH_TRACE === "1";
const probe = readFileSync(join(process.env.NV_SOURCE_DIR ?? ".", "desktop/front-end/bench/streamProbe.js"), "utf8");
const folder = mkdtempSync(join(tmpdir(), "nv-bench-open-"));
const hostDir = await buildHostFolder();
const host = await startHost(hostDir);
const built = await frontEnd(process.env.NV_BENCH_READABLE === "1");
const h = await startHarness(built.dist);
const firsts: number[] = [];
const later: number[] = [];
const firstCpu: number[] = [];
const selfMs = new Map<string, number>();
const totalMs = new Map<string, number>();
const traced: TraceEvent[] = [];
try {
  const { page, problems } = await openApp(h, { port: host.port, token: "integration-token" });
  await page.waitForSelector(".nv-sidebar");
  const run = (given: object) => page.evaluate(`(async (args) => {${probe}\n})(${JSON.stringify({ ...args, port: host.port, controlToken: "integration-control", folder, ...given })})`);
  const made = (await run({ phase: "setup" })) as { names: string[]; ids: string[] };
  const cdp = await page.context().newCDPSession(page);
  cdp.on("Tracing.dataCollected", (e: { value: TraceEvent[] }) => traced.push(...e.value));
  for (let round = 0; round < args.rounds; round++) {
    await page.reload();
    await page.waitForSelector(".nv-sidebar");
    const roundStart = traced.length;
    // Recording starts before the first click, once the page has loaded.
    const started = Promise.all([
      profiling ? cdp.send("Profiler.enable").then(() => cdp.send("Profiler.setSamplingInterval", { interval: 200 })).then(() => cdp.send("Profiler.start")) : null,
      cdp.send("Tracing.start", { categories: tracing ? "devtools.timeline,v8,blink" : "toplevel,devtools.timeline", transferMode: "ReportEvents" }),
    ]);
    await started;
    let stopped: Promise<unknown> = Promise.resolve();
    const listener = (m: { text(): string }) => {
      if (m.text() === "bench: opened every session") {
        stopped = started.then(async () => {
          const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
          await cdp.send("Tracing.end");
          await complete;
          if (!profiling) return;
          const profile = (await cdp.send("Profiler.stop")).profile as Profile;
          const dt = new Map<number, number>();
          profile.samples?.forEach((id, i) => dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas?.[i] ?? 0)));
          const keyOf = new Map<number, string>();
          const parentOf = new Map<number, number>();
          for (const n of profile.nodes) {
            const f = n.callFrame;
            const key = (f.functionName || "(anonymous)") + " " + f.url.split("/").pop() + ":" + f.lineNumber;
            keyOf.set(n.id, key);
            for (const c of n.children ?? []) parentOf.set(c, n.id);
            selfMs.set(key, (selfMs.get(key) ?? 0) + (dt.get(n.id) ?? 0) / 1000 / args.rounds);
          }
          // Time inside each function, with what it called: each sample counts once per function
          // on its stack.
          for (const [id, ms] of dt) {
            const seen = new Set<string>();
            for (let at: number | undefined = id; at !== undefined; at = parentOf.get(at)) seen.add(keyOf.get(at)!);
            for (const key of seen) totalMs.set(key, (totalMs.get(key) ?? 0) + ms / 1000 / args.rounds);
          }
        });
      }
    };
    page.on("console", listener);
    const { opens } = (await run({ phase: "measure", ...made, names: made.names.slice(0, args.sessions), openOnly: true })) as { opens: number[] };
    await stopped;
    page.off("console", listener);
    firsts.push(opens[0]!);
    const cpu = firstOpenCpuMs(traced.slice(roundStart));
    if (cpu !== null) firstCpu.push(cpu);
    later.push(...opens.slice(1));
  }
  const sorted = (xs: number[]) => [...xs].sort((a, b) => a - b);
  const at = (xs: number[], q: number) => sorted(xs)[Math.min(xs.length - 1, Math.floor(q * xs.length))] ?? NaN;
  const line = (xs: number[]) => `median ${at(xs, 0.5).toFixed(0)} ms, spread ${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)} ms over ${xs.length}`;
  console.log(`session-open benchmark in Chromium: ${args.rounds} page loads, each opening ${args.sessions} sessions of ${args.messages} stored messages in turn`);
  console.log(`  first screen, first session opened after the page loads: ${line(firsts)} (goal: under 300 ms)`);
  console.log(`    each: ${firsts.map((x) => x.toFixed(0)).join(", ")} ms`);
  if (firstCpu.length > 0) console.log(`    the page's main thread on a processor meanwhile: ${line(firstCpu)}`);
  if (later.length > 0) console.log(`  first screen, later sessions: ${line(later)} (goal: under 300 ms)`);
  if (profiling) {
    for (const [k, v] of [...selfMs].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  profile ${v.toFixed(1)} ms per round in ${k}`);
    for (const [k, v] of [...totalMs].sort((a, b) => b[1] - a[1]).slice(0, Number(process.env.NV_BENCH_PROFILE_LINES ?? 60))) console.log(`  profile ${v.toFixed(1)} ms per round in ${k} and what it called`);
  }
  if (tracing) {
    const spans = mainThreadSpans(traced);
    const own = new Map<string, number>();
    const stack: { end: number; name: string }[] = [];
    for (const e of spans) {
      while (stack.length > 0 && stack[stack.length - 1].end <= e.ts) stack.pop();
      const parent = stack[stack.length - 1];
      if (parent) own.set(parent.name, (own.get(parent.name) ?? 0) - e.dur! / 1000);
      own.set(e.name, (own.get(e.name) ?? 0) + e.dur! / 1000);
      stack.push({ end: e.ts + e.dur!, name: e.name });
    }
    for (const [name, ms] of [...own].sort((a, b) => b[1] - a[1]).slice(0, 20)) console.log(`  trace ${(ms / args.rounds).toFixed(1)} ms per round in ${name}`);
  }
  if (problems.length > 0) console.log("  page problems: " + problems.join("; "));
} finally {
  await h.close();
  await host.stop();
  built.done();
  rmSync(folder, { recursive: true, force: true });
  rmSync(hostDir, { recursive: true, force: true });
}
