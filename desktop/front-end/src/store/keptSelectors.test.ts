import { describe, expect, it } from "vitest";
import { initialSummary, type SessionSummary } from "./sessionSummary";
import { keptSelector, keptSession, keptSessions, sameBut, sameOn } from "./keptSelectors";
import { withEntry } from "./sharedRecord";

const s = (id: string, extra: Partial<SessionSummary> = {}): SessionSummary => ({ ...initialSummary(id, "p", id), ...extra });

describe("kept selectors", () => {
  it("keep the value given while alike, and take the next one as soon as it is not", () => {
    const select = keptSelector((n: { v: number[] }) => n.v, (a, b) => a.length === b.length);
    const first = [1];
    expect(select({ v: first })).toBe(first);
    expect(select({ v: [2] })).toBe(first);
    const longer = [1, 2];
    expect(select({ v: longer })).toBe(longer);
    // Alike to the kept value, not to the one before it.
    expect(select({ v: [3, 4] })).toBe(longer);
  });

  it("give a new map when a session comes, goes or moves, and a session once it is there or gone", () => {
    const select = keptSessions(sameOn(["name"]));
    const a = s("a");
    const b = s("b");
    select({ sessions: { a, b } });
    for (const sessions of [{ a }, { a, b, c: s("c") }, { b, a }] as Record<string, SessionSummary>[]) expect(select({ sessions })).toBe(sessions);
    const one = keptSession("a", sameOn(["name"]));
    expect(one({ sessions: {} })).toBeUndefined();
    expect(one({ sessions: { a } })).toBe(a);
    expect(one({ sessions: { a: { ...a, preview: "x" } } })).toBe(a);
    expect(one({ sessions: {} })).toBeUndefined();
  });

  it.each([
    { what: "the store's shared map", shared: true },
    // The store's map before its first change, or after one set it whole.
    { what: "a plain map that the first change makes a shared one", shared: false },
  ])("compare only the sessions that changed at each frame, whatever the number of sessions: $what", ({ shared }) => {
    let sessions: Record<string, SessionSummary> = {};
    for (let i = 0; i < 2_000; i += 1) sessions = withEntry(sessions, "s" + i, s("s" + i));
    if (!shared) sessions = { ...sessions };
    let compared = 0;
    const nameOnly = sameOn(["name"]);
    const select = keptSessions((a, b) => (compared += 1) > 0 && nameOnly(a, b));
    expect(select({ sessions })).toBe(sessions);
    // A streaming answer: one session's preview changes at every frame.
    let next = withEntry(sessions, "s42", { ...sessions.s42!, preview: "word" });
    expect(select({ sessions: next })).toBe(sessions);
    compared = 0;
    for (let frame = 0; frame < 10; frame += 1) {
      next = withEntry(next, "s42", { ...next.s42!, preview: "word ".repeat(frame + 2) });
      expect(select({ sessions: next })).toBe(sessions);
    }
    expect(compared).toBe(10);
    const renamed = withEntry(next, "s7", { ...next.s7!, name: "renamed" });
    expect(select({ sessions: renamed })).toBe(renamed);
    expect(select({ sessions: withEntry(renamed, "s42", { ...next.s42!, preview: "more" }) })).toBe(renamed);
  });

  it("compare every field but the ones left out, and a summary with a field more as different", () => {
    const same = sameBut(["preview"]);
    const a = s("a");
    expect(same(a, { ...a, preview: "x" })).toBe(true);
    expect(same(a, { ...a, name: "x" })).toBe(false);
    // Lists are compared by identity: the store gives a new one only when it changes.
    expect(same(a, { ...a, touchedPaths: [] })).toBe(false);
    expect(same(a, { ...a, extra: 1 } as SessionSummary)).toBe(false);
  });
});
