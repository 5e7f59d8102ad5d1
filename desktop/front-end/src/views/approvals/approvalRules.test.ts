import { describe, expect, it } from "vitest";
import { answerKey, type KeyGate } from "./answerKeys";
import { answersOf, choose } from "./questionAnswers";

const open: KeyGate = { layerOpen: false, focused: true, capability: false };
const key = (k: string, more: Partial<KeyboardEvent> = {}) => ({
  key: k, code: "Key" + k.toUpperCase(), ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, repeat: false,
  target: null, isComposing: false, defaultPrevented: false, ...more,
});

describe("answer keys", () => {
  it.each([
    ["y allows", key("y"), open, { decision: "allow" }],
    ["n denies", key("n"), open, { decision: "deny" }],
    ["a always for the session", key("a"), open, { decision: "always", scope: "session" }],
    ["Alt+a always for the project", key("a", { altKey: true }), open, { decision: "always", scope: "project" }],
    ["a layer open", key("y"), { ...open, layerOpen: true }, null],
    ["a repeated key", key("y", { repeat: true }), open, null],
    ["Shift held", key("y", { shiftKey: true }), open, null],
    ["Ctrl held", key("y", { ctrlKey: true }), open, null],
    ["another session focused", key("y"), { ...open, focused: false }, null],
    ["while composing", key("y", { isComposing: true }), open, null],
    ["Meta held", key("y", { metaKey: true }), open, null],
    ["another layout: the physical key", key("н", { code: "KeyY" }), open, { decision: "allow" }],
    ["a on a capability card", key("a"), { ...open, capability: true }, null],
  ])("%s", (_, e, gate, want) => {
    expect(answerKey(e, gate)).toEqual(want);
  });
});

describe("question answers", () => {
  it("two picked options and an own answer give three answers in that order", () => {
    let p = { selected: [] as string[], own: null as string | null };
    p = choose(p, "A", true);
    p = choose(p, "B", true);
    p = { ...p, own: "  mine  " };
    expect(answersOf(p)).toEqual(["A", "B", "mine"]);
  });
  it("a single choice replaces the previous one and closes the own answer", () => {
    expect(choose({ selected: ["A"], own: "x" }, "B", false)).toEqual({ selected: ["B"], own: null });
  });
});
