import { describe, expect, it } from "vitest";
import { ResizeGate, type FrameScheduler, type TerminalSize } from "./resizeGate";

function manualFrames() {
  const queue = new Map<number, () => void>();
  let next = 1;
  const frames: FrameScheduler = {
    request: (cb) => {
      queue.set(next, cb);
      return next++;
    },
    cancel: (h) => void queue.delete(h),
  };
  const runFrame = () => {
    const due = [...queue.values()];
    queue.clear();
    due.forEach((cb) => cb());
  };
  return { frames, runFrame, waiting: () => queue.size };
}

function gate(sizes: TerminalSize[], initial: TerminalSize | null = { cols: 80, rows: 24 }) {
  const sent: TerminalSize[] = [];
  let fits = 0;
  const m = manualFrames();
  const g = new ResizeGate(() => sizes[Math.min(fits++, sizes.length - 1)], (s) => sent.push(s), m.frames, initial);
  return { g, sent, m, fits: () => fits };
}

describe("resize gate", () => {
  it("a storm of resizes in one frame fits once and sends at most one size", () => {
    const t = gate([{ cols: 100, rows: 30 }]);
    for (let i = 0; i < 50; i++) t.g.resized();
    expect(t.sent).toEqual([]);
    t.m.runFrame();
    expect(t.fits()).toBe(1);
    expect(t.sent).toEqual([{ cols: 100, rows: 30 }]);
  });

  it.each([
    ["unchanged size", { cols: 80, rows: 24 }, []],
    ["one column", { cols: 1, rows: 24 }, []],
    ["one row", { cols: 80, rows: 1 }, []],
    ["two by two", { cols: 2, rows: 2 }, [{ cols: 2, rows: 2 }]],
  ])("%s", (_name, size, expected) => {
    const t = gate([size]);
    t.g.resized();
    t.m.runFrame();
    expect(t.sent).toEqual(expected);
  });

  it("sends again only after the size changes", () => {
    const t = gate([{ cols: 90, rows: 20 }, { cols: 90, rows: 20 }, { cols: 91, rows: 20 }]);
    for (let i = 0; i < 3; i++) {
      t.g.resized();
      t.m.runFrame();
    }
    expect(t.sent).toEqual([{ cols: 90, rows: 20 }, { cols: 91, rows: 20 }]);
  });

  it("a size made known by a restart is not sent again", () => {
    const t = gate([{ cols: 70, rows: 20 }]);
    t.g.known({ cols: 70, rows: 20 });
    t.g.resized();
    t.m.runFrame();
    expect(t.sent).toEqual([]);
  });

  it("disposal cancels the waiting frame", () => {
    const t = gate([{ cols: 100, rows: 30 }]);
    t.g.resized();
    t.g.dispose();
    expect(t.m.waiting()).toBe(0);
    t.m.runFrame();
    expect(t.sent).toEqual([]);
  });
});
