import { describe, expect, it } from "vitest";
import { HOST_EVENT_TYPES, HostEvent } from "./events";
import {
  attachmentSample, backgroundTaskSample, hostErrorSample, machineSample, questionSample, updateStatusSample,
} from "./testing/samples";

type Sample = Record<string, unknown>;
const s = { sessionId: "s-1" };

/** Each event type: a valid object and one that must be refused. */
const cases: [string, Sample, Sample][] = [
  ["message_delta", { ...s, seq: 4, role: "assistant", text: "hi" }, { ...s, role: "user", text: "hi" }],
  ["reasoning_delta", { ...s, text: "hmm", estTokens: 3 }, { ...s, text: 5 }],
  ["plan_update", { ...s, steps: [{ text: "a", status: "inProgress" }] }, { ...s, steps: [{ text: "a", status: "done" }] }],
  ["tool_output_delta", { ...s, callId: "c", text: "out" }, { ...s, text: "out" }],
  [
    "subagent_event",
    { ...s, parentCallId: "c", step: { type: "tool_result", sessionId: "s-1", callId: "d", ok: true } },
    { ...s, parentCallId: "c", step: { type: "state_change", sessionId: "s-1", state: "idle" } },
  ],
  ["user_message", { ...s, seq: 1, text: "hi", attachments: [attachmentSample] }, { ...s, text: "hi" }],
  [
    "tool_call",
    { ...s, seq: 2, callId: "c", summary: { tool: "Bash", title: "ls" }, input: { cmd: "ls" } },
    { ...s, callId: "c", summary: { tool: "Bash" } },
  ],
  ["tool_result", { ...s, callId: "c", ok: false }, { ...s, callId: "c", ok: "no" }],
  [
    "app_view",
    { ...s, callId: "c", appId: "a", projectId: null, tool: "home", phase: "result", toolResult: { content: [], x: 1 } },
    { ...s, callId: "c", appId: "a", projectId: null, tool: "home", phase: "opened" },
  ],
  [
    "approval_request",
    { ...s, requestId: "r", detail: { kind: "command", command: "rm x", cwd: "/" } },
    { ...s, requestId: "r", detail: { kind: "shell", command: "rm x" } },
  ],
  ["approval_resolved", { ...s, requestId: "r", decision: "always" }, { ...s, requestId: "r", decision: "maybe" }],
  ["question_request", { ...s, requestId: "r", questions: [questionSample] }, { ...s, requestId: "r" }],
  ["question_resolved", { ...s, requestId: "r" }, { ...s }],
  ["message_image", { ...s, mime: "image/png", data: "AA==" }, { ...s, mime: "image/png" }],
  ["turn_complete", { ...s, output: { any: 1 } }, { sessionId: 7 }],
  ["state_change", { ...s, state: "waiting_input" }, { ...s, state: "sleeping" }],
  ["usage_update", { ...s, tokens: { inputTokens: 1, outputTokens: 2 } }, { ...s, tokens: { inputTokens: 1 } }],
  ["context_update", { ...s, used: 1, window: 2, exactness: "exact" }, { ...s, used: 1, window: 2, exactness: "none" }],
  ["limit_reached", { ...s, resumeAt: "later" }, { ...s, usedPercent: "90" }],
  ["session_title", { ...s, title: "T" }, { ...s, auto: true }],
  ["files_touched", { ...s, paths: ["a"] }, { ...s, paths: "a" }],
  ["activity", { ...s, activity: null }, { ...s, activity: "thinking" }],
  ["compaction", { ...s, seq: 9, before: 10, after: 2 }, { ...s, failed: "yes" }],
  ["conversation_reset", { ...s, trigger: "clear" }, { ...s, trigger: 1 }],
  ["notice", { ...s, level: "warning", text: "careful" }, { ...s, level: "warning" }],
  ["handoff", { ...s, from: "claude", note: "n" }, { ...s, note: "n" }],
  [
    "settings_changed",
    { ...s, model: "m", effort: null, verbosity: null, by: "tool" },
    { ...s, model: "m", effort: null },
  ],
  ["history_synced", { ...s, added: 3 }, { ...s }],
  ["session_deleted", { ...s }, {}],
  ["session_created", { ...s, session: { id: "s-1" } }, { ...s }],
  ["worktree_merged", { ...s }, { sessionId: null }],
  [
    "worktree_pr",
    { ...s, pr: { number: 3, state: "open", url: "https://x/pr/3" } },
    { ...s, pr: { number: 3, state: "draft", url: "u" } },
  ],
  ["goal", { ...s, goal: { objective: "o", status: "active" } }, { ...s, goal: { status: "active" } }],
  [
    "background_tasks",
    { ...s, live: [backgroundTaskSample], ended: [], clearEnded: true },
    { ...s, ended: [] },
  ],
  ["agent_version", { ...s, version: "1.2.3" }, { ...s, version: 1 }],
  ["agent_versions", { status: { installed: { claude: "1" } } }, { status: { autoApply: "yes" } }],
  ["update_status", { status: updateStatusSample }, { status: {} }],
  [
    "external_app_state_changed",
    { appId: "a", projectId: null, cause: { kind: "crash", extra: 1 } },
    { appId: "a" },
  ],
  ["external_app_runs_changed", { appId: "a", projectId: "p" }, { projectId: "p" }],
  ["external_apps_changed", {}, { sessionId: 5 }],
  ["themes_changed", { sessionId: "s-1" }, { sessionId: [] }],
  ["external_app_questions_changed", {}, { sessionId: false }],
  ["project_consents_changed", {}, { sessionId: {} }],
  ["machine_status", { machine: machineSample }, { machine: { ...machineSample, id: "Not-Valid" } }],
  ["machine_resync", { machineId: "box-1" }, {}],
  ["fs_changed", { projectId: "p", dirs: ["src"] }, { projectId: "p", dirs: [1] }],
  ["error", { seq: 3, error: hostErrorSample }, { error: { code: "boom", message: "m" } }],
];

describe("event union", () => {
  it("has a case for every event type", () => {
    expect(cases.map(([type]) => type).sort()).toEqual([...HOST_EVENT_TYPES].sort());
  });

  it.each(cases)("%s: the valid sample passes and the mutated one is refused", (type, valid, mutated) => {
    const ok = HostEvent.safeParse({ type, ...valid });
    expect(ok.error?.issues ?? []).toEqual([]);
    expect(HostEvent.safeParse({ type, ...mutated }).success).toBe(false);
  });

  it("refuses a type outside the union", () => {
    expect(HostEvent.safeParse({ type: "telepathy", sessionId: "s-1" }).success).toBe(false);
  });

  it("reads a notice's unknown level as info and drops an unknown audience", () => {
    const event = HostEvent.parse({ type: "notice", sessionId: "s", text: "t", level: "loud", audience: "all" });
    expect(event).toMatchObject({ level: "info" });
    expect((event as { audience?: unknown }).audience).toBeUndefined();
    const kept = HostEvent.parse({ type: "notice", sessionId: "s", text: "t", level: "error", audience: "you" });
    expect(kept).toMatchObject({ level: "error", audience: "you" });
  });

  it.each([
    [{}, "running", "shell"],
    [{ status: "exploded", kind: "robot" }, "completed", "other"],
    [{ status: "stopped", kind: "mcp" }, "stopped", "mcp"],
  ])("background task %j reads as status %s and kind %s", (patch, status, kind) => {
    const event = HostEvent.parse({
      type: "background_tasks", sessionId: "s", live: [{ ...backgroundTaskSample, ...patch }],
    });
    expect(event.type === "background_tasks" && event.live[0]).toMatchObject({ status, kind });
  });

  it("fills defaults and drops keys it does not name", () => {
    const event = HostEvent.parse({ type: "tool_result", sessionId: "s", callId: "c", ok: true, stray: 1 });
    expect(event).toEqual({ type: "tool_result", sessionId: "s", callId: "c", ok: true, summary: "" });
  });
});
