// Timers that move only when a test says so: for proving that something did not happen within a time
// without waiting for it. Callbacks run in due order; runs on the test's event loop.
import type { Timers } from "../timers";

export interface ManualTimers extends Timers {
  /** Moves the clock on by `ms`, running every callback that falls due on the way. */
  advance(ms: number): void;
  /** Callbacks still waiting. */
  readonly waiting: number;
}

export function manualTimers(start = 1_000_000): ManualTimers {
  let now = start;
  let nextId = 1;
  const due = new Map<number, { at: number; callback: () => void }>();
  return {
    setTimeout(callback, ms) {
      const id = nextId++;
      due.set(id, { at: now + Math.max(0, ms), callback });
      return id;
    },
    clearTimeout(handle) {
      due.delete(handle as number);
    },
    now: () => now,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let first: [number, { at: number; callback: () => void }] | undefined;
        for (const entry of due) if (entry[1].at <= end && (!first || entry[1].at < first[1].at)) first = entry;
        if (!first) break;
        due.delete(first[0]);
        now = first[1].at;
        first[1].callback();
      }
      now = end;
    },
    get waiting() {
      return due.size;
    },
  };
}
