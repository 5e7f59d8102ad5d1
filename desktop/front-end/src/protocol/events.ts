// The union of events the agent host sends in its stream, tagged by `type`. An event frame whose event
// fails this union is dropped whole. Plain data schemas: no React, no DOM.
import { z } from "zod";
import { Activity, ApprovalDecision, SessionState } from "./ids";
import {
  ApprovalDetail, Attachment, BackgroundTask, Goal, Question, TokenUsage, ToolSummary, WorktreePr,
} from "./sessionRecords";
import { AgentVersions } from "./toolRecords";
import { AppChangeCause, ToolResultContent } from "./appRecords";
import { Machine } from "./machineRecords";
import { UpdateStatus } from "./settingsRecords";
import { HostError } from "./hostError";

function sessionEvent<T extends string, S extends z.ZodRawShape>(type: T, shape: S) {
  return z.object({ type: z.literal(type), sessionId: z.string(), ...shape });
}
function globalEvent<T extends string, S extends z.ZodRawShape>(type: T, shape: S) {
  return z.object({ type: z.literal(type), sessionId: z.string().optional(), ...shape });
}
const seq = { seq: z.number().optional() };

export const MessageDeltaEvent = sessionEvent("message_delta", {
  ...seq,
  role: z.literal("assistant"),
  text: z.string(),
  messageId: z.string().optional(),
});
export const ReasoningDeltaEvent = sessionEvent("reasoning_delta", {
  ...seq,
  text: z.string().optional(),
  estTokens: z.number().optional(),
});
export const ToolCallEvent = sessionEvent("tool_call", {
  ...seq,
  callId: z.string(),
  summary: ToolSummary,
  input: z.unknown().optional(),
});
export const ToolResultEvent = sessionEvent("tool_result", {
  ...seq,
  callId: z.string(),
  ok: z.boolean(),
  summary: z.string().default(""),
  output: z.string().optional(),
});

export const SubagentStep = z.discriminatedUnion("type", [
  MessageDeltaEvent, ReasoningDeltaEvent, ToolCallEvent, ToolResultEvent,
]);

export const HostEvent = z.discriminatedUnion("type", [
  MessageDeltaEvent,
  ReasoningDeltaEvent,
  sessionEvent("plan_update", {
    steps: z.array(z.object({ text: z.string(), status: z.enum(["pending", "inProgress", "completed"]) })),
  }),
  sessionEvent("tool_output_delta", { callId: z.string(), text: z.string() }),
  sessionEvent("subagent_event", { parentCallId: z.string(), step: SubagentStep, stepSeq: z.number().optional() }),
  sessionEvent("user_message", {
    seq: z.number(),
    text: z.string(),
    from: z.object({ sessionId: z.string(), name: z.string() }).optional(),
    fromApp: z.object({ appId: z.string(), projectId: z.string().nullable(), name: z.string() }).optional(),
    attachments: z.array(Attachment).optional(),
  }),
  ToolCallEvent,
  ToolResultEvent,
  sessionEvent("app_view", {
    ...seq,
    callId: z.string(),
    appId: z.string(),
    projectId: z.string().nullable(),
    tool: z.string(),
    phase: z.enum(["open", "result", "cancelled", "rejected", "closed"]),
    instanceId: z.string().optional(),
    toolInput: z.record(z.string(), z.unknown()).optional(),
    toolResult: ToolResultContent.optional(),
    reason: z.string().optional(),
    kept: z.boolean().optional(),
  }),
  sessionEvent("approval_request", { ...seq, requestId: z.string(), detail: ApprovalDetail }),
  sessionEvent("approval_resolved", { ...seq, requestId: z.string(), decision: ApprovalDecision }),
  sessionEvent("question_request", { requestId: z.string(), questions: z.array(Question) }),
  sessionEvent("question_resolved", { requestId: z.string() }),
  sessionEvent("message_image", {
    mime: z.string(),
    data: z.string(),
    path: z.string().optional(),
    note: z.string().optional(),
  }),
  sessionEvent("turn_complete", { output: z.unknown().optional() }),
  sessionEvent("state_change", { state: SessionState, reason: z.string().optional() }),
  sessionEvent("usage_update", { tokens: TokenUsage }),
  sessionEvent("context_update", {
    used: z.number(),
    window: z.number(),
    exactness: z.enum(["exact", "estimate"]),
  }),
  sessionEvent("limit_reached", {
    resumeAt: z.string().optional(),
    usedPercent: z.number().optional(),
    windowMins: z.number().optional(),
  }),
  sessionEvent("session_title", { title: z.string(), auto: z.boolean().default(true) }),
  sessionEvent("files_touched", { paths: z.array(z.string()) }),
  sessionEvent("activity", { activity: Activity.nullable() }),
  sessionEvent("compaction", {
    ...seq,
    failed: z.boolean().default(false),
    reason: z.string().optional(),
    before: z.number().optional(),
    after: z.number().optional(),
  }),
  sessionEvent("conversation_reset", { ...seq, trigger: z.string().optional() }),
  sessionEvent("notice", {
    ...seq,
    level: z.enum(["info", "warning", "error"]).catch("info"),
    text: z.string(),
    oncePerSession: z.boolean().optional(),
    from: z.string().optional(),
    label: z.string().optional(),
    audience: z.enum(["you", "norvanta"]).optional().catch(undefined),
    summary: z.string().optional(),
    items: z.array(z.string()).optional(),
    hint: z.string().optional(),
  }),
  sessionEvent("handoff", {
    ...seq,
    from: z.string(),
    note: z.string().optional(),
    fromSessionId: z.string().optional(),
  }),
  sessionEvent("settings_changed", {
    model: z.string().nullable(),
    effort: z.string().nullable(),
    verbosity: z.string().nullable(),
    serviceTier: z.string().nullable().optional(),
    by: z.enum(["orchestrator", "tool"]).optional(),
  }),
  sessionEvent("history_synced", { added: z.number() }),
  sessionEvent("session_deleted", {}),
  sessionEvent("session_created", { session: z.unknown() }),
  sessionEvent("worktree_merged", {}),
  sessionEvent("worktree_pr", { pr: WorktreePr }),
  sessionEvent("goal", { goal: Goal.nullable() }),
  sessionEvent("background_tasks", {
    live: z.array(BackgroundTask),
    ended: z.array(BackgroundTask).optional(),
    clearEnded: z.boolean().optional(),
  }),
  sessionEvent("agent_version", { version: z.string() }),
  globalEvent("agent_versions", { status: AgentVersions }),
  globalEvent("update_status", { status: UpdateStatus }),
  globalEvent("external_app_state_changed", {
    appId: z.string(),
    projectId: z.string().nullable(),
    cause: AppChangeCause.optional(),
  }),
  globalEvent("external_app_runs_changed", { appId: z.string(), projectId: z.string().nullable() }),
  globalEvent("external_apps_changed", {}),
  globalEvent("themes_changed", {}),
  globalEvent("external_app_questions_changed", {}),
  globalEvent("project_consents_changed", {}),
  globalEvent("machine_status", { machine: Machine }),
  globalEvent("machine_resync", { machineId: z.string() }),
  globalEvent("fs_changed", { projectId: z.string(), dirs: z.array(z.string()) }),
  globalEvent("error", { ...seq, error: HostError }),
]);

export type HostEvent = z.infer<typeof HostEvent>;
export type HostEventType = HostEvent["type"];
export type EventOf<T extends HostEventType> = Extract<HostEvent, { type: T }>;
export type SubagentStep = z.infer<typeof SubagentStep>;

/** Every event type of the union, in the order the union lists them. */
export const HOST_EVENT_TYPES: readonly HostEventType[] = HostEvent.options.map(
  (option) => option.shape.type.value,
);
