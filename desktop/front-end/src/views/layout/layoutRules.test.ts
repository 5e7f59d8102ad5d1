import { describe, expect, it } from "vitest";
import { canStep, emptyHistory, NAV_LIMIT, record, step, type NavHistory, type Screen } from "./navigation";
import { counterText, elapsed } from "./format";
import { keyDigit, keyLetter } from "./keys";

const s = (id: string): Screen => ({ kind: "session", id });
const settings: Screen = { kind: "settings" };

function walk(...screens: Screen[]): NavHistory {
  return screens.reduce((h, x) => record(h, x, false), emptyHistory);
}

describe("navigation history", () => {
  it("opening and closing settings from a session adds no entry; back goes to the screen before", () => {
    let h = walk(s("a"), s("b"), settings);
    h = record(h, s("b"), true);
    expect(h.entries).toEqual([s("a"), s("b"), settings]);
    expect(h.index).toBe(1);
    const { target } = step(h, -1, () => true);
    expect(target).toEqual(s("a"));
  });
  it("skips and drops a deleted session when going back", () => {
    const h = walk(s("a"), s("gone"), s("c"));
    const exists = (x: Screen) => !(x.kind === "session" && x.id === "gone");
    const { history, target } = step(h, -1, exists);
    expect(target).toEqual(s("a"));
    expect(history.entries).toEqual([s("a"), s("c")]);
    expect(history.index).toBe(0);
    expect(canStep(history, 1, exists)).toBe(true);
  });
  it("keeps only the last 50 of 60 screens", () => {
    const h = walk(...Array.from({ length: 60 }, (_, i) => s("x" + i)));
    expect(h.entries).toHaveLength(NAV_LIMIT);
    expect(h.entries[0]).toEqual(s("x10"));
    let at = h;
    let steps = 0;
    for (;;) {
      const r = step(at, -1, () => true);
      if (!r.target) break;
      at = r.history;
      steps += 1;
    }
    expect(steps).toBe(NAV_LIMIT - 1);
  });
  it("a new screen after stepping back drops the entries after the current one", () => {
    const h = walk(s("a"), s("b"), s("c"));
    const back = step(h, -1, () => true).history;
    expect(record(back, s("d"), false).entries).toEqual([s("a"), s("b"), s("d")]);
  });
});

describe("shared texts and keys", () => {
  it.each([
    [0, "00"],
    [12, "12"],
    [3, "03"],
  ])("counter %d reads %s", (n, text) => expect(counterText(n)).toBe(text));
  it.each([
    [59_000, "59s"],
    [61_000, "1m"],
    [3_720_000, "1h 2m"],
  ])("elapsed %d reads %s", (ms, text) => expect(elapsed(ms)).toBe(text));
  it("reads letters and digits from the physical key under other layouts", () => {
    expect(keyLetter({ key: "л", code: "KeyK" })).toBe("k");
    expect(keyLetter({ key: "K", code: "KeyK" })).toBe("k");
    expect(keyDigit({ key: "&", code: "Digit1" })).toBe(1);
  });
});
