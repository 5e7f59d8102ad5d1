// Benchmark of the application store alone: what taking in one host event costs as the number of
// sessions grows. For each size it fills a real store with that many sessions (each with a short
// timeline, as a user's sessions have), then times session_created events arriving on top of them and
// a stream of answer deltas (text, and reasoning with token estimates) into one hidden session. Events
// go in as the page's host subscription hands them over (folded, notified once per frame), with one
// subscriber. Prints microseconds per event for each size and the ratio of the largest to the
// smallest beside its goal.
//
//   node bench/run.mjs store-cost [--sizes 100,1000,10000] [--deltas 20000] [--created 2000]
import type { HostEvent } from "../src/protocol/events";
import { createAppStore } from "../src/store/appStore";
import type { FrameClock } from "../src/store/foldedNotify";
import { sessionSample } from "../src/protocol/testing/samples";

function arg(name: string, fallback: string): string {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && process.argv[i + 1] !== undefined ? process.argv[i + 1]! : fallback;
}
const sizes = arg("sizes", "100,1000,10000").split(",").map(Number).filter((n) => n > 0);
const deltas = Number(arg("deltas", "20000"));
const createdCount = Number(arg("created", "2000"));
/** Events per frame: 2,000 deltas a second at 60 frames a second. */
const PER_FRAME = 33;
const GOAL_RATIO = 2;

const gc = (globalThis as { gc?: () => void }).gc ?? (() => {});

function sessionRecord(id: string) {
  return { ...sessionSample, id, name: "S " + id };
}

interface Run {
  created: number;
  delta: number;
  /** A view's first Object.values of the sessions after a change (what a list view pays per frame). */
  values: number;
}

function measure(n: number): Run {
  const waiting: (() => void)[] = [];
  const frames: FrameClock = {
    nextFrame(callback) {
      waiting.push(callback);
      return () => {
        const at = waiting.indexOf(callback);
        if (at >= 0) waiting.splice(at, 1);
      };
    },
  };
  const { store, inner } = createAppStore({ frames, log: () => {} });
  let told = 0;
  store.subscribe(() => {
    told += 1;
  });
  let sent = 0;
  const feed = (event: HostEvent) => {
    inner.fold!.folding(() => store.getState().dispatchEvent(event));
    sent += 1;
    if (sent % PER_FRAME === 0) for (const run of waiting.splice(0)) run();
  };
  const created = (id: string) => feed({ type: "session_created", sessionId: id, session: sessionRecord(id) } as HostEvent);

  // The rest of the state: n sessions, each with a short answered turn in its timeline.
  for (let i = 0; i < n; i += 1) created("s" + i);
  for (let i = 0; i < n; i += 1) {
    const id = "s" + i;
    feed({ type: "user_message", sessionId: id, seq: 1, text: "hello" } as HostEvent);
    feed({ type: "message_delta", sessionId: id, seq: 2, role: "assistant", text: "hi" } as HostEvent);
    feed({ type: "turn_complete", sessionId: id } as HostEvent);
  }

  gc();
  let start = performance.now();
  for (let i = 0; i < createdCount; i += 1) created("new" + i);
  const createdUs = ((performance.now() - start) * 1000) / createdCount;

  const target = "s0";
  feed({ type: "user_message", sessionId: target, seq: 3, text: "go on" } as HostEvent);
  gc();
  let seq = 4;
  start = performance.now();
  for (let i = 0; i < deltas; i += 1) {
    // A new stored message every 200 deltas; a fifth of each is reasoning with a token estimate.
    if (i % 200 === 0) seq += 1;
    if (i % 200 < 40) {
      feed({ type: "reasoning_delta", sessionId: target, seq, text: "think ", estTokens: 1 } as HostEvent);
    } else {
      feed({ type: "message_delta", sessionId: target, seq, role: "assistant", text: "word " } as HostEvent);
    }
  }
  const deltaUs = ((performance.now() - start) * 1000) / deltas;
  let valuesMs = 0;
  for (let i = 0; i < 20; i += 1) {
    feed({ type: "usage_update", sessionId: "s1", tokens: { input: i, output: i } } as HostEvent);
    const t = performance.now();
    if (Object.values(store.getState().sessions).length === 0) throw new Error("no sessions");
    valuesMs += performance.now() - t;
  }
  for (const run of waiting.splice(0)) run();
  if (told === 0 || Object.keys(store.getState().sessions).length !== n + createdCount) {
    throw new Error("the store did not take the events in");
  }
  return { created: createdUs, delta: deltaUs, values: (valuesMs * 1000) / 20 };
}

/** One change of the store's state made outside a host event (what every action pays). */
function changeCost(): number {
  const { store } = createAppStore({ log: () => {} });
  for (let i = 0; i < 1000; i += 1) store.setState({ toast: String(i) });
  const start = performance.now();
  for (let i = 0; i < 20000; i += 1) store.setState({ toast: String(i) });
  return ((performance.now() - start) * 1000) / 20000;
}

const fmt = (us: number) => us.toFixed(1).padStart(9);
// The engine compiles the store's code during the first runs, and a run can meet a collection of
// the one before: each size runs twice and keeps the better figure of each kind.
const better = (a: Run, b: Run): Run => ({ created: Math.min(a.created, b.created), delta: Math.min(a.delta, b.delta), values: Math.min(a.values, b.values) });
console.log(`one store change: ${changeCost().toFixed(2)} us`);
console.log(`store cost per event (us), ${deltas} deltas into one hidden session, ${createdCount} session_created on top`);
console.log("  sessions   delta  created  values (a view enumerating the sessions once after a change)");
const runs = new Map<number, Run>();
for (const n of sizes) {
  const run = better(measure(n), measure(n));
  runs.set(n, run);
  console.log(`${String(n).padStart(10)}${fmt(run.delta)}${fmt(run.created)}${fmt(run.values)}`);
}
const smallest = runs.get(Math.min(...sizes));
const largest = runs.get(Math.max(...sizes));
if (smallest && largest && sizes.length > 1) {
  const ratio = (a: number, b: number) => (a / b).toFixed(2);
  console.log(
    `delta cost at ${Math.max(...sizes)} / at ${Math.min(...sizes)} sessions: ${ratio(largest.delta, smallest.delta)}x (goal: at most ${GOAL_RATIO}x)`,
  );
  console.log(
    `session_created cost at ${Math.max(...sizes)} / at ${Math.min(...sizes)} sessions: ${ratio(largest.created, smallest.created)}x (goal: at most ${GOAL_RATIO}x)`,
  );
}
