import { describe, expect, it } from "vitest";
import { paletteItems } from "./paletteRules";
import type { SessionSummary } from "../../store/sessionSummary";

const keys = { mod: "Ctrl", alt: "Alt", join: "+" };
const session = (id: string, name: string, projectId: string | null) => ({ id, name, projectId }) as SessionSummary;
const projects = [{ id: "p", name: "Web", path: "/w" }];

describe("palette results", () => {
  it("lists sessions, projects, actions and hits in order with their limits", () => {
    const sessions = Array.from({ length: 10 }, (_, i) => session("s" + i, "Fix web " + i, i === 0 ? null : "p"));
    const hits = Array.from({ length: 12 }, (_, i) => ({ sessionId: "s1", seq: i, snippet: "  " + "x".repeat(100) }));
    const items = paletteItems("we", sessions, projects, keys, hits);
    expect(items.filter((i) => i.kind === "session")).toHaveLength(8);
    expect(items[0]).toMatchObject({ kind: "session", detail: "Orchestrator" });
    expect(items[1]).toMatchObject({ detail: "Web" });
    expect(items[8]).toMatchObject({ kind: "project", label: "Web", detail: "/w" });
    const messages = items.filter((i) => i.kind === "message");
    expect(messages).toHaveLength(10);
    expect(messages[0]).toMatchObject({ label: "x".repeat(80), detail: "Fix web 1" });
    expect(items.map((i) => i.kind)).toEqual([...Array(8).fill("session"), "project", ...Array(10).fill("message")]);
  });

  it("shows every action for an empty query with the platform's keys and no message hits for one letter", () => {
    const items = paletteItems("", [], [], keys, [{ sessionId: "x", seq: 1, snippet: "a" }]);
    expect(items.map((i) => [i.label, i.detail])).toEqual([
      ["Open settings", "Notifications · permissions · shortcuts"],
      ["Open Git", "Changes · history · branches"],
      ["Evidence panel", "Ctrl+B · Git · files"],
      ["Go back", "Alt+← · the screen before"],
      ["Go forward", "Alt+→ · the screen after"],
      ["Waiting list", "Ctrl+I · everything waiting on you"],
      ["Jump to next waiting", "Ctrl+⇧A · approvals first"],
    ]);
    expect(paletteItems("g", [], [], keys, [{ sessionId: "x", seq: 1, snippet: "a" }]).some((i) => i.kind === "message")).toBe(false);
    expect(paletteItems("GO BACK", [], [], { mod: "⌘", alt: "⌥", join: "" }, [])).toMatchObject([{ label: "Go back", detail: "⌘[ · the screen before" }]);
    expect(paletteItems("chat", [], [], keys, [{ sessionId: "gone", seq: 1, snippet: "chat here" }])).toMatchObject([{ kind: "message", detail: "Chat" }]);
  });
});
