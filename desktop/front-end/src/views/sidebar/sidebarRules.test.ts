import { describe, expect, it } from "vitest";
import { initialSummary, type SessionSummary } from "../../store/sessionSummary";
import type { Project } from "../../protocol/projectRecords";
import type { Machine } from "../../protocol/machineRecords";
import { takeIn } from "../../store/testing/takeIn";
import type { HostEvent } from "../../protocol/events";
import { foldedSummary, machineGroups, projectTooltip, sessionRows, sidebarFirstSessions, sidebarSessions } from "./sidebarRules";
import { moveId } from "./order";

const s = (id: string, extra: Partial<SessionSummary> = {}): SessionSummary => ({ ...initialSummary(id, "p", id), ...extra });

describe("sidebar rows", () => {
  it("nests worker sessions right after their manager and counts them", () => {
    const rows = sessionRows([s("a"), s("m"), s("w1", { parentSessionId: "m" }), s("b"), s("w2", { parentSessionId: "m" })]);
    expect(rows.map((r) => [r.session.id, r.nested, r.children])).toEqual([
      ["a", false, 0], ["m", false, 2], ["w1", true, 0], ["w2", true, 0], ["b", false, 0],
    ]);
  });
  it("a parent from another project or a cycle shows rows flat instead of losing them", () => {
    expect(sessionRows([s("x", { parentSessionId: "gone" })]).map((r) => r.nested)).toEqual([false]);
    const cycle = sessionRows([s("a", { parentSessionId: "b" }), s("b", { parentSessionId: "a" })]);
    expect(cycle.map((r) => r.session.id).sort()).toEqual(["a", "b"]);
  });
});

describe("folded summary", () => {
  it("lists the approval before working sessions", () => {
    const sum = foldedSummary([s("1", { state: "working" }), s("2", { state: "working" }), s("3", { state: "working" }), s("4", { state: "waiting_approval" }), s("5")]);
    expect(sum.items).toEqual([{ state: "waiting_approval", count: 1 }, { state: "working", count: 3 }]);
    expect(sum.tooltip).toBe("1 awaiting approval · 3 working");
  });
});

describe("move rule", () => {
  it.each([
    [["a", "b", "c"], "a", "b", true, ["b", "a", "c"]],
    [["a", "b", "c"], "c", "a", false, ["c", "a", "b"]],
    [["a", "b", "c"], "b", "b", true, ["a", "b", "c"]],
    [["a", "b", "c"], "z", "b", true, ["a", "b", "c"]],
  ])("%j: %s onto %s (after %s)", (order, moved, target, after, want) => {
    expect(moveId(order as string[], moved as string, target as string, after as boolean)).toEqual(want);
  });
});

describe("machines and tooltips", () => {
  const project = (id: string, machine: string | null): Project => ({
    id, path: "/p/" + id, name: id, defaultTool: null, defaultModels: {}, commands: [], worktreeSetup: null, worktreeManager: null,
    trusted: false, git: null, machine,
  });
  it("a project whose machine is not listed still gets a group", () => {
    const m = { id: "box", name: "Box", sshTarget: "me@box", status: "connected", error: null } as Machine;
    const groups = machineGroups([project("a", "box"), project("b", "gone"), project("c", null)], { box: m });
    expect(groups.map((g) => [g.id, g.projects.map((p) => p.id)])).toEqual([["box", ["a"]], ["gone", ["b"]]]);
  });
  it("Ctrl+N counts projects and rows as the sidebar shows them", () => {
    const m = { id: "box", name: "Box", sshTarget: "me@box", status: "connected", error: null } as Machine;
    const projects = [project("remote", "box"), project("local", null), project("empty", null)];
    const sessions = [
      s("orch", { projectId: "local", kind: "orchestrator" }), s("w", { projectId: "local", parentSessionId: "m" }), s("m", { projectId: "local" }),
      s("r1", { projectId: "remote" }),
    ];
    expect(sidebarFirstSessions(projects, sessions, { box: m })).toEqual(["m", null, "r1"]);
  });
  it("the project tooltip names trust and git state", () => {
    expect(projectTooltip({ ...project("a", null), trusted: true, git: { branch: "main", changedFiles: 2, isRepo: true } })).toBe(
      "/p/a\nTrusted — its apps can run\nmain · 2 changed",
    );
    expect(projectTooltip(project("a", null))).toBe("/p/a\nNot trusted — its apps don't run\nnot a git repo");
  });
});

describe("the sidebar's sessions", () => {
  const delta = (text: string, seq = 5): HostEvent => ({ type: "message_delta", sessionId: "a", seq, role: "assistant", text });
  const working = s("a", { state: "working", lastSeq: 5, lastReadSeq: 4, preview: "so far" });
  // Each case: the summary of "a" before, the event reduced into it, whether the sidebar gets a new map.
  it.each<[string, SessionSummary, HostEvent, boolean]>([
    ["a delta into a working session", working, delta("more"), false],
    ["reasoning with an estimate", working, { type: "reasoning_delta", sessionId: "a", seq: 5, estTokens: 40 }, false],
    ["a usage update", working, { type: "usage_update", sessionId: "a", tokens: { inputTokens: 1, outputTokens: 2, cacheReadTokens: 0, cacheCreationTokens: 0 } }, false],
    ["a newer seq of an already unread session", working, delta("x", 9), false],
    ["the first delta of a turn: the state changes", s("a", { state: "waiting_input" }), delta("hi"), true],
    ["the first unread seq", s("a", { state: "working", lastSeq: 4, lastReadSeq: 4 }), delta("x"), true],
    ["a new title", working, { type: "session_title", sessionId: "a", title: "Renamed", auto: true }, true],
    ["the turn's end", working, { type: "turn_complete", sessionId: "a" }, true],
  ])("%s", (_, before, event, redrawn) => {
    const select = sidebarSessions();
    const first = { a: before, b: s("b") };
    expect(select({ sessions: first })).toBe(first);
    const next = { a: takeIn(before, event), b: first.b };
    expect(next.a).not.toBe(before);
    expect(select({ sessions: next }) === next).toBe(redrawn);
  });
  it("gives a new map when a session comes, goes or moves", () => {
    const select = sidebarSessions();
    const a = s("a");
    const b = s("b");
    select({ sessions: { a, b } });
    for (const sessions of [{ a }, { a, b, c: s("c") }, { b, a }] as Record<string, SessionSummary>[]) expect(select({ sessions })).toBe(sessions);
  });
});
