import { describe, expect, it } from "vitest";
import { createStore } from "zustand/vanilla";
import { foldNotifications, type FrameClock } from "./foldedNotify";

function manualFrames() {
  const waiting: (() => void)[] = [];
  const clock: FrameClock = {
    nextFrame(callback) {
      waiting.push(callback);
      return () => {
        const i = waiting.indexOf(callback);
        if (i >= 0) waiting.splice(i, 1);
      };
    },
  };
  return { clock, pending: () => waiting.length, frame: () => waiting.splice(0).forEach((f) => f()) };
}

function setup() {
  const store = createStore<{ n: number; text: string }>()(() => ({ n: 0, text: "" }));
  const frames = manualFrames();
  const fold = foldNotifications(store, frames.clock);
  const heard: [number, number][] = [];
  store.subscribe((state, previous) => heard.push([state.n, previous.n]));
  return { store, frames, fold, heard };
}

describe("folded notifications", () => {
  it("tells the changes of many host events once, at the next frame, from the state before the first", () => {
    const { store, frames, fold, heard } = setup();
    for (let i = 1; i <= 500; i++) fold.folding(() => store.setState({ n: i }));
    // The state is current at once; only the telling waits.
    expect(store.getState().n).toBe(500);
    expect(heard).toEqual([]);
    expect(frames.pending()).toBe(1);
    frames.frame();
    expect(heard).toEqual([[500, 0]]);
    frames.frame();
    expect(heard).toHaveLength(1);
  });

  it("tells a change made outside host events at once, together with what waited", () => {
    const { store, frames, fold, heard } = setup();
    fold.folding(() => store.setState({ n: 1 }));
    store.setState({ text: "typed" });
    expect(heard).toEqual([[1, 0]]);
    expect(frames.pending()).toBe(0);
    store.setState({ n: 2 });
    expect(heard).toEqual([[1, 0], [2, 1]]);
  });

  it("keeps folding through nested host events and unsubscribes cleanly", () => {
    const { store, frames, fold, heard } = setup();
    const other: number[] = [];
    const stop = store.subscribe((s) => other.push(s.n));
    fold.folding(() => {
      store.setState({ n: 1 });
      fold.folding(() => store.setState({ n: 2 }));
      store.setState({ n: 3 });
    });
    stop();
    frames.frame();
    expect(heard).toEqual([[3, 0]]);
    expect(other).toEqual([]);
  });

  it("flush tells what waits and leaves nothing for the frame", () => {
    const { store, frames, fold, heard } = setup();
    fold.folding(() => store.setState({ n: 7 }));
    fold.flush();
    expect(heard).toEqual([[7, 0]]);
    expect(frames.pending()).toBe(0);
  });

  it("a host event that throws still leaves later changes told at once", () => {
    const { store, fold, heard } = setup();
    expect(() => fold.folding(() => {
      store.setState({ n: 1 });
      throw new Error("bad event");
    })).toThrow("bad event");
    store.setState({ n: 2 });
    expect(heard).toEqual([[2, 0]]);
  });
});
