import { describe, expect, it } from "vitest";
import { initialSummary, type SessionSummary } from "../../store/sessionSummary";
import type { Project } from "../../protocol/projectRecords";
import type { Machine } from "../../protocol/machineRecords";
import { foldedSummary, machineGroups, projectTooltip, sessionRows, sidebarFirstSessions } from "./sidebarRules";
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
