import { describe, expect, it } from "vitest";
import type { Timers } from "../../host/timers";
import { Pace, PACE_FACTOR, PACE_FROM_MS } from "./pace";

// Timers that move only when told, with the wake-ups they were asked for.
function fakeClock() {
  let now = 0;
  const timers: { at: number; run: () => void; live: boolean }[] = [];
  const clock: Timers = {
    now: () => now,
    setTimeout(run, ms) {
      const t = { at: now + ms, run, live: true };
      timers.push(t);
      return t;
    },
    clearTimeout(handle) {
      (handle as { live: boolean }).live = false;
    },
  };
  const advance = (ms: number) => {
    now += ms;
    for (const t of timers) {
      if (!t.live || t.at > now) continue;
      t.live = false;
      t.run();
    }
  };
  const pending = () => timers.filter((t) => t.live).length;
  return { clock, advance, pending };
}

describe("pace of a growing block parsed whole", () => {
  it("draws every change while the parse is cheap", () => {
    const { clock, advance } = fakeClock();
    const pace = new Pace(clock);
    let woken = 0;
    for (const text of ["- a", "- a\n- b", "- a\n- b\n- c"]) {
      expect(pace.text(text, true, () => woken++)).toBe(text);
      pace.cost = PACE_FROM_MS / 2;
      advance(1);
    }
    expect(woken).toBe(0);
  });

  it("holds a costly block's text until the parse's time times the factor has passed, then wakes once", () => {
    const { clock, advance, pending } = fakeClock();
    const pace = new Pace(clock);
    let woken = 0;
    const wake = () => woken++;
    expect(pace.text("- a", true, wake)).toBe("- a");
    pace.cost = 10;
    advance(5);
    expect(pace.text("- a\n- b", true, wake)).toBe("- a");
    advance(5);
    expect(pace.text("- a\n- b\n- c", true, wake)).toBe("- a");
    expect(pending()).toBe(1);
    advance(10 * PACE_FACTOR - 11);
    expect(woken).toBe(0);
    advance(1);
    expect(woken).toBe(1);
    expect(pace.text("- a\n- b\n- c", true, wake)).toBe("- a\n- b\n- c");
  });

  it.each([
    ["the block stops growing", "- a\n- b", false],
    ["the text is not the drawn one grown", "1. other", true],
  ])("draws at once when %s, and leaves no wake-up behind", (_, next, growing) => {
    const { clock, advance, pending } = fakeClock();
    const pace = new Pace(clock);
    let woken = 0;
    pace.text("- a", true, () => woken++);
    pace.cost = 50;
    advance(1);
    expect(pace.text("- a\n", true, () => woken++)).toBe("- a");
    expect(pace.text(next, growing, () => woken++)).toBe(next);
    expect(pending()).toBe(0);
    advance(1000);
    expect(woken).toBe(0);
  });

  it("wakes nobody once the block is gone", () => {
    const { clock, advance } = fakeClock();
    const pace = new Pace(clock);
    let woken = 0;
    pace.text("- a", true, () => woken++);
    pace.cost = 50;
    pace.text("- a\n- b", true, () => woken++);
    pace.stop();
    advance(1000);
    expect(woken).toBe(0);
  });
});
