// Reading Chromium's timeline (trace events from the debugger's Tracing domain) for the
// benchmarks of this folder: the stretches the page marked with console.timeStamp, and the
// renderer main thread's busy time in a stretch.

export interface TraceEvent {
  name: string;
  ph: string;
  ts: number;
  dur?: number;
  /** Thread (processor) time, where Chromium gives it. */
  tdur?: number;
  pid: number;
  tid: number;
  args?: { name?: string; data?: { message?: string } };
}

/** The stretches the probe marked on the timeline (console.timeStamp "nv-bench <name> start|end"). */
export function markedWindows(events: TraceEvent[]): Map<string, { start: number; end: number; done: number }> {
  const out = new Map<string, { start: number; end: number; done: number }>();
  for (const e of events) {
    const m = /^nv-bench (\w+) (start|end|done)$/.exec(e.args?.data?.message ?? "");
    if (e.name !== "TimeStamp" || !m) continue;
    const w = out.get(m[1]!) ?? { start: 0, end: 0, done: 0 };
    w[m[2] as "start" | "end" | "done"] = e.ts;
    out.set(m[1]!, w);
  }
  return out;
}

/**
 * The main thread's share of a stretch spent in top-level tasks, by the clock and on a processor,
 * and its processor milliseconds in it.
 */
export function busyShare(events: TraceEvent[], w: { start: number; end: number }): { wall: number; cpu: number; cpuMs: number } {
  let end = -1;
  let wall = 0;
  let cpu = 0;
  for (const e of mainThreadSpans(events)) {
    if (e.ts < end) continue;
    end = e.ts + e.dur!;
    const inside = Math.max(0, Math.min(end, w.end) - Math.max(e.ts, w.start));
    if (inside === 0) continue;
    wall += inside;
    cpu += (e.tdur ?? 0) * (inside / e.dur!);
  }
  const span = w.end - w.start;
  return { wall: span > 0 ? wall / span : 0, cpu: span > 0 ? cpu / span : 0, cpuMs: cpu / 1000 };
}

export function mainThreadSpans(events: TraceEvent[]): TraceEvent[] {
  const main = events.find((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain");
  if (!main) return [];
  return events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === "X" && e.dur !== undefined).sort((a, b) => a.ts - b.ts || b.dur! - a.dur!);
}
