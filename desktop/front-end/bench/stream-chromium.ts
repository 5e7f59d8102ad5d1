// The conversation stream in Debian's Chromium against the stand-in host: the time to show the
// first screen of a session with 2,000 stored messages, frame times while 2,000 deltas a second
// stream into the open session, and the page's JavaScript heap after opening 50 sessions in turn
// (after a full collection), and the main thread's busy share while the page is idle, while the
// deltas stream into the open session and while they stream into one not shown, from Chromium's
// timeline. Prints figures beside their goals; asserts nothing. NV_BENCH_PROFILE=1 adds the
// functions that took the most time, NV_BENCH_TRACE=1 the main thread's time by kind of work, both
// from the idle stretch to the end (the kinds of work for each stream alone as well), or while the
// sessions open with NV_BENCH_PHASE=open;
// NV_BENCH_RENDERS=1 the components React drew per 1,000 deltas of each stream (through the hook
// React offers its developer tools; walking the drawn fibers costs time, so the timings of such a
// run are not the page's). NV_BENCH_SAMPLE_US sets the profile's sampling interval in microseconds
// (1,000 when not set). Beside the figures of a stream not shown it prints what a blank page spends
// taking the same WebSocket messages (socketFloor.ts).
//
//   node bench/run.mjs stream-chromium [--sessions 50] [--messages 2000] [--rate 2000] [--seconds 5]
//                                      [--text "word "] [--background] [--project-screen]
// --text sets each delta's text; --background streams into the second session while the first stays
// open, which measures taking the deltas in without the stream drawing them; --project-screen then
// shows the project screen, every session a panel, and streams into the first session's panel.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost } from "../tests/integration/standin";
import { buildHostFolder } from "../tests/integration/hostBuild";
import { builtFrontEnd } from "../tests/browser/build";
import { openApp, startHarness } from "../tests/browser/harness";
import { socketFloor } from "./socketFloor";
import { busyShare, mainThreadSpans, markedWindows, type TraceEvent } from "./timeline";

/**
 * The main thread's time in top-level tasks: by the clock and on a processor. The processor time
 * depends much less on how loaded the machine is, so it compares runs on a shared machine.
 */
function busyTime(events: TraceEvent[]): { wallMs: number; cpuMs: number; spanMs: number } {
  const spans = mainThreadSpans(events);
  let end = -1;
  let wall = 0;
  let cpu = 0;
  for (const e of spans) {
    if (e.ts < end) continue;
    end = e.ts + e.dur!;
    wall += e.dur!;
    cpu += e.tdur ?? 0;
  }
  const span = spans.length > 0 ? end - spans[0].ts : 0;
  return { wallMs: wall / 1000, cpuMs: cpu / 1000, spanMs: span / 1000 };
}

/**
 * Own time (without nested events) and count by event name on the renderer's main thread, largest
 * first; only inside tasks of at least `withinTasksOverMs` when given.
 */
function mainThreadTime(events: TraceEvent[], withinTasksOverMs = 0): [string, { ms: number; count: number }][] {
  const spans = mainThreadSpans(events);
  const own = new Map<string, { ms: number; count: number }>();
  const add = (name: string, ms: number, count: number) => {
    const was = own.get(name) ?? { ms: 0, count: 0 };
    own.set(name, { ms: was.ms + ms, count: was.count + count });
  };
  const stack: { end: number; name: string }[] = [];
  let taskEnd = -1;
  for (const e of spans) {
    while (stack.length > 0 && stack[stack.length - 1].end <= e.ts) stack.pop();
    if (stack.length === 0) taskEnd = e.dur! / 1000 >= withinTasksOverMs ? e.ts + e.dur! : -1;
    if (e.ts >= taskEnd) continue;
    const parent = stack[stack.length - 1];
    if (parent) add(parent.name, -e.dur! / 1000, 0);
    add(e.name, e.dur! / 1000, 1);
    stack.push({ end: e.ts + e.dur!, name: e.name });
  }
  return [...own].sort((a, b) => b[1].ms - a[1].ms);
}

// Installed before the page's scripts: React hands each commit to this hook. A component was drawn
// in a commit when its fiber performed work (React's flag 1); a subtree whose children are the ones
// of the commit before was not visited at all, and is skipped. Counts in window.__nvRenders.
const renderCounter = `(() => {
  const COMPONENT = new Set([0, 1, 11, 14, 15]);
  const counts = { commits: 0, components: 0 };
  window.__nvRenders = counts;
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true, isDisabled: false, renderers: new Map(),
    inject() { return 1; }, checkDCE() {}, onCommitFiberUnmount() {}, onPostCommitFiberRoot() {}, onScheduleFiberRoot() {},
    onCommitFiberRoot(_id, root) {
      counts.commits += 1;
      const stack = [root.current];
      while (stack.length > 0) {
        const f = stack.pop();
        if (COMPONENT.has(f.tag) && (f.flags & 1) !== 0) counts.components += 1;
        if (f.alternate && f.alternate.child === f.child) continue;
        for (let c = f.child; c; c = c.sibling) stack.push(c);
      }
    },
  };
})();`;

function option(name: string, fallback: number): number {
  const i = process.argv.indexOf("--" + name);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
}

const textAt = process.argv.indexOf("--text");
const args = {
  sessions: option("sessions", 50),
  messages: option("messages", 2000),
  rate: option("rate", 2000),
  seconds: option("seconds", 5),
  text: textAt >= 0 ? process.argv[textAt + 1] : "word ",
  background: process.argv.includes("--background"),
  projectScreen: process.argv.includes("--project-screen"),
};
const probe = readFileSync(join(process.env.NV_SOURCE_DIR ?? ".", "desktop/front-end/bench/streamProbe.js"), "utf8");
const folder = mkdtempSync(join(tmpdir(), "nv-bench-stream-"));
const hostDir = await buildHostFolder();
const host = await startHost(hostDir);
const h = await startHarness(await builtFrontEnd());
try {
  const { page, problems } = await openApp(h, { port: host.port, token: "integration-token" });
  page.on("console", (m) => m.text().startsWith("bench:") && console.log("  " + m.text()));
  await page.waitForSelector(".nv-sidebar");
  const cdp = await page.context().newCDPSession(page);
  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    return (await cdp.send("Runtime.getHeapUsage")).usedSize;
  };
  // Evaluated as a script by the debugger, which the page's policy does not restrict.
  const run = (given: object) => page.evaluate(`(async (args) => {${probe}\n})(${JSON.stringify({ ...args, port: host.port, controlToken: "integration-control", folder, ...given })})`);
  const made = (await run({ phase: "setup" })) as { names: string[]; ids: string[] };
  if (process.env.NV_BENCH_RENDERS === "1") await page.addInitScript({ content: renderCounter });
  await page.reload();
  await page.waitForSelector(".nv-sidebar");
  const heapBefore = await heap();
  // NV_BENCH_PROFILE=1: the functions that took the most time while the answer streamed.
  const profiling = process.env.NV_BENCH_PROFILE === "1";
  // NV_BENCH_TRACE=1: the page's main thread while the answer streamed, its own time by kind of
  // work (script, style, layout, paint, collection), from Chromium's timeline.
  const tracing = process.env.NV_BENCH_TRACE === "1";
  const openPhaseOnly = process.env.NV_BENCH_PHASE === "open";
  // The busy shares need the timeline of the measured stretches: it is always recorded then, with
  // the lighter categories unless the kinds of work are asked for.
  const recording = tracing || !openPhaseOnly;
  const traced: TraceEvent[] = [];
  let started: Promise<unknown> = Promise.resolve();
  if (recording) cdp.on("Tracing.dataCollected", (e: { value: TraceEvent[] }) => traced.push(...e.value));
  const openPhase = openPhaseOnly;
  let stopped: Promise<unknown> = Promise.resolve();
  const collect = async () => {
    await started;
    if (recording) {
      const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
      await cdp.send("Tracing.end");
      await complete;
    }
    return profiling ? (await cdp.send("Profiler.stop")).profile : null;
  };
  page.on("console", (m) => {
    if (openPhase && m.text() === "bench: opened every session") stopped = collect();
    if (m.text() !== (openPhase ? "bench: the sidebar lists the sessions" : "bench: measuring")) return;
    started = Promise.all([
      profiling ? cdp.send("Profiler.enable").then(() => cdp.send("Profiler.setSamplingInterval", { interval: Number(process.env.NV_BENCH_SAMPLE_US ?? 1000) })).then(() => cdp.send("Profiler.start")) : null,
      recording ? cdp.send("Tracing.start", { categories: tracing ? "devtools.timeline,v8,blink" : "toplevel,devtools.timeline", transferMode: "ReportEvents" }) : null,
    ]).then(() => page.evaluate("window.__nvBenchRecording = true"));
  });
  const figures = await run({ phase: "measure", ...made, handshake: !openPhase });
  if (!openPhase) stopped = collect();
  const profile = await stopped;
  if (tracing) {
    const busy = busyTime(traced);
    console.log(`  trace main thread busy ${busy.wallMs.toFixed(0)} ms, on a processor ${busy.cpuMs.toFixed(0)} ms, over ${busy.spanMs.toFixed(0)} ms`);
    for (const [name, { ms, count }] of mainThreadTime(traced).slice(0, 20)) console.log(`  trace ${ms.toFixed(0)} ms in ${count} × ${name}`);
    const long = mainThreadTime(traced, 50);
    for (const [name, { ms, count }] of long.slice(0, 12)) console.log(`  trace in tasks over 50 ms: ${ms.toFixed(0)} ms in ${count} × ${name}`);
    // The same for each stretch of streaming alone, from its start to its turn's end on the page.
    for (const [stretch, w] of markedWindows(traced)) {
      if (stretch === "idle" || w.done <= w.start) continue;
      const inside = traced.filter((e) => e.ph !== "X" || (e.ts >= w.start && e.ts < w.done));
      for (const [name, { ms, count }] of mainThreadTime(inside).slice(0, 10)) console.log(`  trace ${stretch}: ${ms.toFixed(0)} ms in ${count} × ${name}`);
    }
  }
  if (profile) {
    const self = new Map<string, number>();
    const dt = new Map<number, number>();
    profile.samples?.forEach((id, i) => dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas?.[i] ?? 0)));
    for (const n of profile.nodes) {
      const f = n.callFrame;
      const key = (f.functionName || "(anonymous)") + " " + f.url.split("/").pop() + ":" + f.lineNumber + ":" + f.columnNumber;
      self.set(key, (self.get(key) ?? 0) + (dt.get(n.id) ?? 0) / 1000);
    }
    for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  profile ${v.toFixed(0)} ms ${k}`);
  }
  const windows = markedWindows(traced);
  const busy = new Map([...windows].map(([name, w]) => [name, busyShare(traced, w)]));
  // All the work of a stream's deltas, from its start to its turn's end on the page, less what the
  // idle page spends in as long: processor time per 1,000 deltas, which a loaded machine changes
  // much less than frame times or shares of the clock.
  const idleShare = busy.get("idle")?.cpu ?? 0;
  const perThousand = (name: string) => {
    const w = windows.get(name);
    if (!w || w.done <= w.start) return "not measured";
    const all = busyShare(traced, { start: w.start, end: w.done }).cpuMs - idleShare * ((w.done - w.start) / 1000);
    return ((all / Math.round(args.rate * args.seconds)) * 1000).toFixed(0) + " ms";
  };
  const heapAfter = await heap();
  // The application's page is done with: the blank page's figure is taken alone in the browser.
  await page.close();
  const floor = await socketFloor(h.browser, { count: Math.round(args.rate * args.seconds), rate: args.rate, text: args.text });
  const mb = (n: number) => Math.round((n / 1048576) * 10) / 10;
  const into = args.background ? "into a session not shown" : "into the open session, then into one not shown";
  console.log(`stream benchmark in Chromium: ${args.sessions} sessions of ${args.messages} stored messages, ${args.rate} deltas/s of ${JSON.stringify(args.text)} ${into} for ${args.seconds} s each`);
  for (const [k, v] of Object.entries(figures as Record<string, unknown>)) console.log(`  ${k}: ${v}`);
  const f = figures as Record<string, number | null>;
  const drawn = (prefix: string) => {
    const commits = f[prefix + "Commits"];
    const components = f[prefix + "ComponentsDrawn"];
    if (typeof commits !== "number" || typeof components !== "number") return;
    const per = (n: number) => ((n / Math.round(args.rate * args.seconds)) * 1000).toFixed(0);
    console.log(`    React per 1,000 deltas: ${per(commits)} commits, ${per(components)} components drawn (${(components / Math.max(1, commits)).toFixed(1)} a commit)`);
  };
  // The processor time per 1,000 deltas that a share of the main thread allows at the rate streamed.
  const allowed = (share: number) => `${((share * 1000 * 1000) / args.rate).toFixed(0)} ms is ${share * 100} % at ${args.rate.toLocaleString("en")} deltas/s`;
  const pct = (x: number | undefined) => (x === undefined ? "not measured" : (x * 100).toFixed(1) + " %");
  const busyLine = (name: string) => `by the clock ${pct(busy.get(name)?.wall)}, on a processor ${pct(busy.get(name)?.cpu)}`;
  console.log(`  idle page: frame p50/p95 ${f.idleFrameP50Ms}/${f.idleFrameP95Ms} ms; main thread busy ${busyLine("idle")}`);
  if (f.shownFrameP95Ms !== undefined) {
    console.log(`  streaming into the open session: frame p50/p95 ${f.shownFrameP50Ms}/${f.shownFrameP95Ms} ms (goal: p95 at most 16 ms)`);
    console.log(`    main thread busy ${busyLine("shown")} (goal: at most 25 %)`);
    console.log(`    processor time per 1,000 deltas, taking them in and drawing them: ${perThousand("shown")} (${allowed(0.25)})`);
    drawn("shown");
  }
  if (f.hiddenFrameP95Ms !== undefined) {
    console.log(`  streaming into a session not shown: frame p50/p95 ${f.hiddenFrameP50Ms}/${f.hiddenFrameP95Ms} ms`);
    console.log(`    main thread busy ${busyLine("hidden")} (goal: at most 5 %)`);
    console.log(`    processor time per 1,000 deltas taken in: ${perThousand("hidden")} (${allowed(0.05)})`);
    console.log(`    a blank page taking the same messages and reading their JSON: ${floor.cpuMsPerThousand.toFixed(0)} ms per 1,000, busy ${pct(floor.busy)} on a processor (the engine's own cost of one message per delta)`);
    drawn("hidden");
  }
  if (f.projectFrameP95Ms !== undefined) {
    console.log(`  streaming into a panel of the project screen (${args.sessions} panels): frame p50/p95 ${f.projectFrameP50Ms}/${f.projectFrameP95Ms} ms`);
    console.log(`    main thread busy ${busyLine("project")}`);
    console.log(`    processor time per 1,000 deltas, taking them in and drawing them: ${perThousand("project")}`);
    drawn("project");
  }
  const opened = figures as { firstOpenMs: number; openP95Ms: number };
  console.log(`  first screen of a session of ${args.messages} messages: ${opened.firstOpenMs} ms the first, p95 ${opened.openP95Ms} ms (goal: under 300 ms)`);
  console.log(`  heapBeforeMB: ${mb(heapBefore)}`);
  console.log(`  heapAfter${args.sessions}SessionsMB: ${mb(heapAfter)}`);
  if (problems.length > 0) console.log("  page problems: " + problems.join("; "));
} finally {
  await h.close();
  await host.stop();
  rmSync(folder, { recursive: true, force: true });
  rmSync(hostDir, { recursive: true, force: true });
}
