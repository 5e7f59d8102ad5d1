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
  const state = (view: { projectId: string; sessionIds: string[] } | null) => ({
    ...initialState(),
    focusedProjectId: "p",
    sessions: { a: initialSummary("a", "p", "a"), b: initialSummary("b", "p", "b"), c: initialSummary("c", "p", "c"), x: initialSummary("x", "q", "x") },
    projectPanels: { p: { order: [], hidden: ["session:c"] } },
    projectScreenView: view,
  });
  // With a view, only the panels in it; without one (all panels show), every panel not hidden.
  it.each([
    [null, { a: true, b: true, c: false, x: false }],
    [{ projectId: "p", sessionIds: ["a"] }, { a: true, b: false, c: false, x: false }],
    [{ projectId: "q", sessionIds: ["x"] }, { a: true, b: true, c: false, x: false }],
  ])("with the view %j", (view, shown) => {
    const s = state(view);
    expect(Object.fromEntries(Object.keys(shown).map((id) => [id, isShown(s, id)]))).toEqual(shown);
  });
});
