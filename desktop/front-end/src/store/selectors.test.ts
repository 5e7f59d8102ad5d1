import { describe, expect, it } from "vitest";
import { isShown, toolOf } from "./selectors";
import { initialState } from "./storeState";
import { initialSummary } from "./sessionSummary";
import { agentToolSample } from "../protocol/testing/samples";

describe("toolOf", () => {
  it("finds a detected tool and stands in for one that is not, with the same record on every read", () => {
    const tools = [{ ...agentToolSample, name: "claude" }];
    expect(toolOf(tools, "claude")).toBe(tools[0]);
    const stand = toolOf(tools, "codex");
    expect(stand).toMatchObject({ name: "codex", label: "codex", mark: "C", installed: false, loggedIn: false });
    // A view selecting it would otherwise render without end.
    expect(toolOf([], "codex")).toBe(stand);
    expect(toolOf(tools, "other")).not.toBe(stand);
  });
});

describe("what the project screen shows", () => {
  const state = (view: { screen: string; sessionIds: string[] } | null) => ({
    ...initialState(),
    focusedProjectId: "p",
    sessions: { a: initialSummary("a", "p", "a"), b: initialSummary("b", "p", "b"), c: initialSummary("c", "p", "c"), x: initialSummary("x", "q", "x") },
    projectPanels: { p: { order: [], hidden: ["session:c"] } },
    panelsInView: view,
  });
  // With a view, only the panels in it; without one (all panels show), every panel not hidden.
  it.each([
    [null, { a: true, b: true, c: false, x: false }],
    [{ screen: "project:p", sessionIds: ["a"] }, { a: true, b: false, c: false, x: false }],
    [{ screen: "project:q", sessionIds: ["x"] }, { a: true, b: true, c: false, x: false }],
    [{ screen: "grid", sessionIds: [] }, { a: true, b: true, c: false, x: false }],
  ])("with the view %j", (view, shown) => {
    const s = state(view);
    expect(Object.fromEntries(Object.keys(shown).map((id) => [id, isShown(s, id)]))).toEqual(shown);
  });
});

describe("what the grid shows", () => {
  const state = (view: { screen: string; sessionIds: string[] } | null) => ({
    ...initialState(),
    view: "grid" as const,
    gridPanels: [{ kind: "session" as const, sessionId: "a" }, { kind: "session" as const, sessionId: "b" }],
    panelsInView: view,
  });
  it.each([
    [null, { a: true, b: true, c: false }],
    [{ screen: "grid", sessionIds: ["b"] }, { a: false, b: true, c: false }],
    [{ screen: "project:p", sessionIds: [] }, { a: true, b: true, c: false }],
  ])("with the view %j", (view, shown) => {
    const s = state(view);
    expect(Object.fromEntries(Object.keys(shown).map((id) => [id, isShown(s, id)]))).toEqual(shown);
  });
});
