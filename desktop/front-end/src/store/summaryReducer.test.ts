import { describe, expect, it } from "vitest";
import type { HostEvent } from "../protocol/events";
import type { SessionState } from "../protocol/ids";
import { initialSummary, type SessionSummary } from "./sessionSummary";
import { mergeBackgroundTasks, nextState, reduceSummary } from "./summaryReducer";

const S = "s";
const ev = (e: Record<string, unknown>) => ({ sessionId: S, ...e }) as HostEvent;
const summary = (patch: Partial<SessionSummary> = {}): SessionSummary => ({ ...initialSummary(S, "p", "Fix"), ...patch });
const approval = { requestId: "r1", detail: { kind: "command", command: "ls", cwd: "/" } } as const;
const question = (requestId: string) => ({ requestId, questions: [] });

describe("session state machine", () => {
  type Row = [SessionState, Record<string, unknown>, SessionState, boolean, Partial<SessionSummary>?];
  it.each<Row>([
    ["idle", { type: "message_delta", role: "assistant", text: "x" }, "working", false],
    ["idle", { type: "turn_complete" }, "idle", true],
    ["idle", { type: "limit_reached" }, "idle", true],
    ["idle", { type: "approval_request", ...approval }, "waiting_approval", false],
    ["idle", { type: "question_request", requestId: "q", questions: [] }, "waiting_approval", false],
    ["working", { type: "turn_complete" }, "waiting_input", false],
    ["working", { type: "limit_reached" }, "limited", false],
    ["working", { type: "error", error: { code: "internal", message: "m" } }, "error", false],
    ["working", { type: "approval_resolved", requestId: "r1", decision: "allow" }, "working", false],
    ["waiting_input", { type: "limit_reached" }, "waiting_input", true],
    ["waiting_input", { type: "state_change", state: "idle" }, "idle", false],
    ["limited", { type: "turn_complete" }, "limited", true],
    ["error", { type: "turn_complete" }, "error", true],
    ["error", { type: "tool_call", callId: "c", summary: { tool: "Bash", title: "ls", readOnly: false, paths: [] } }, "working", false],
    ["idle", { type: "session_title", title: "t", auto: true }, "idle", false],
    ["waiting_approval", { type: "approval_resolved", requestId: "r1", decision: "allow" }, "working", false, { pendingApproval: approval }],
    ["waiting_approval", { type: "approval_resolved", requestId: "r0", decision: "allow" }, "waiting_approval", false, { pendingApproval: approval }],
    ["waiting_approval", { type: "approval_resolved", requestId: "r1", decision: "deny" }, "waiting_approval", false, { pendingApproval: approval, pendingQuestions: [question("q")] }],
    ["waiting_approval", { type: "question_resolved", requestId: "q" }, "working", false, { pendingQuestions: [question("q")] }],
    ["waiting_approval", { type: "question_resolved", requestId: "q" }, "waiting_approval", false, { pendingQuestions: [question("q"), question("q2")] }],
    ["waiting_approval", { type: "question_resolved", requestId: "q" }, "waiting_approval", false, { pendingApproval: approval, pendingQuestions: [question("q")] }],
    ["waiting_approval", { type: "turn_complete" }, "waiting_input", false],
  ])("%s + %j -> %s (illegal %s)", (from, event, to, illegal, patch) => {
    expect(nextState(summary({ state: from, ...patch }), ev(event))).toEqual({ state: to, illegal });
  });
});

describe("reducing a summary", () => {
  it("an illegal event keeps state, waiting time and clears nothing, but still applies its field", () => {
    const before = summary({ state: "idle", lastError: { code: "c", message: "m" }, limit: { usedPercent: 5 } });
    const after = reduceSummary(before, ev({ type: "limit_reached", usedPercent: 90 }), 100);
    expect(after.state).toBe("idle");
    expect(after.lastError).toEqual({ code: "c", message: "m" });
    expect(after.limit).toEqual({ usedPercent: 90 });
  });

  it("keeps the waiting time across waiting states and sets it on entering one", () => {
    const waiting = reduceSummary(summary({ state: "working" }), ev({ type: "approval_request", ...approval }), 100);
    expect(waiting.waitingSince).toBe(100);
    const erred = reduceSummary(waiting, ev({ type: "error", error: { code: "internal", message: "m" } }), 200);
    expect(erred.waitingSince).toBe(100);
    expect(erred.pendingApproval).toBeNull();
    expect(erred.lastError).toEqual({ code: "internal", message: "m" });
    const working = reduceSummary(erred, ev({ type: "state_change", state: "working" }), 300);
    expect(working).toMatchObject({ waitingSince: null, lastError: null });
  });

  it("extends the preview while working and starts a new one after waiting for input, never over 80 + …", () => {
    let s = summary({ state: "waiting_input", preview: "old" });
    s = reduceSummary(s, ev({ type: "message_delta", role: "assistant", text: "Hello " }), 1);
    expect(s.preview).toBe("Hello ");
    s = reduceSummary(s, ev({ type: "message_delta", role: "assistant", text: "x".repeat(100) }), 2);
    expect(s.preview).toBe(("Hello " + "x".repeat(100)).slice(0, 80) + "…");
    s = reduceSummary(s, ev({ type: "message_delta", role: "assistant", text: "more" }), 3);
    expect(s.preview).toHaveLength(81);
  });

  it("counts thinking tokens and keeps plan and activity only while working", () => {
    let s = summary({ state: "working" });
    s = reduceSummary(s, ev({ type: "reasoning_delta", estTokens: 5 }), 1);
    s = reduceSummary(s, ev({ type: "reasoning_delta", estTokens: 7 }), 1);
    s = reduceSummary(s, ev({ type: "plan_update", steps: [{ text: "a", status: "pending" }] }), 1);
    s = reduceSummary(s, ev({ type: "activity", activity: "compacting" }), 1);
    expect(s).toMatchObject({ thinkingTokens: 12, plan: [{ text: "a", status: "pending" }], activity: "compacting" });
    s = reduceSummary(s, ev({ type: "turn_complete" }), 2);
    expect(s).toMatchObject({ thinkingTokens: null, plan: null, activity: null, state: "waiting_input" });
  });

  it.each([
    [{ autoNamed: true }, { title: "Auto", auto: true }, { name: "Auto", autoNamed: true }],
    [{ autoNamed: false }, { title: "Auto", auto: true }, { name: "Fix", autoNamed: false }],
    [{ autoNamed: true }, { title: "Mine", auto: false }, { name: "Mine", autoNamed: false }],
  ])("session title over %j with %j", (patch, event, expected) => {
    expect(reduceSummary(summary(patch), ev({ type: "session_title", ...event }), 1)).toMatchObject(expected);
  });

  it("adds touched paths once each in first-seen order, and questions by request id", () => {
    let s = summary({ touchedPaths: ["a"] });
    s = reduceSummary(s, ev({ type: "files_touched", paths: ["b", "a", "c", "b"] }), 1);
    expect(s.touchedPaths).toEqual(["a", "b", "c"]);
    s = reduceSummary(s, ev({ type: "question_request", requestId: "q1", questions: [] }), 1);
    s = reduceSummary(s, ev({ type: "question_request", requestId: "q2", questions: [] }), 1);
    s = reduceSummary(s, ev({ type: "question_request", requestId: "q1", questions: [{ question: "?", header: "", options: [], multiSelect: false }] }), 1);
    expect(s.pendingQuestions.map((q) => q.requestId)).toEqual(["q2", "q1"]);
  });
});

describe("background task merge", () => {
  const task = (id: string, status = "completed") => ({ id, kind: "shell" as const, description: id, status: status as "completed" });
  it("puts live tasks first as running and keeps only the last 10 finished ones", () => {
    const ended = Array.from({ length: 12 }, (_, i) => task("e" + String(i)));
    const merged = mergeBackgroundTasks([task("old")], [task("l", "completed")], ended, false);
    expect(merged[0]).toMatchObject({ id: "l", status: "running" });
    expect(merged.slice(1).map((t) => t.id)).toEqual(ended.slice(2).map((t) => t.id));
  });
  it("keeps earlier finished tasks unless named again or cleared", () => {
    const earlier = [task("a"), task("b"), task("r", "running")];
    expect(mergeBackgroundTasks(earlier, [], [task("b", "failed")], false).map((t) => [t.id, t.status])).toEqual([
      ["a", "completed"], ["b", "failed"],
    ]);
    expect(mergeBackgroundTasks(earlier, [], [], true)).toEqual([]);
  });
});
