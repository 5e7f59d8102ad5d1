// Records of sessions, their messages and what they ask of the user, as the agent host sends them.
// Plain data schemas: no React, no DOM.
import { z } from "zod";
import {
  Activity, AppId, PermissionPreset, ProjectAccess, ProjectId, SessionId, SessionKind, SessionState, ToolName,
  reachableMachineTag, machineTag,
} from "./ids";

export const Goal = z.object({
  objective: z.string(),
  status: z.string(),
  iterations: z.number().optional(),
  reason: z.string().optional(),
  tokenBudget: z.number().nullable().optional(),
  tokensUsed: z.number().optional(),
});

export const BackgroundTask = z.object({
  id: z.string(),
  kind: z.enum(["agent", "shell", "mcp", "other"]).catch("other"),
  description: z.string(),
  parentCallId: z.string().optional(),
  ambient: z.boolean().optional(),
  stopsWithTurn: z.boolean().optional(),
  stoppable: z.boolean().optional(),
  status: z.enum(["running", "completed", "failed", "stopped"]).catch("completed").default("running"),
  summary: z.string().optional(),
});

export const ToolSummary = z.object({
  tool: z.string(),
  title: z.string(),
  readOnly: z.boolean().default(false),
  paths: z.array(z.string()).default([]),
});

const nameRef = z.object({ id: z.string(), name: z.string() });

export const ApprovalDetail = z.discriminatedUnion("kind", [
  z.object({ kind: z.literal("command"), command: z.string(), cwd: z.string() }),
  z.object({ kind: z.literal("file_edit"), path: z.string(), diffPreview: z.string(), multi: z.boolean().default(false) }),
  z.object({ kind: z.literal("other"), raw: z.string() }),
  z.object({
    kind: z.literal("capability"),
    app: z.object({ appId: z.string(), projectId: z.string().nullable(), name: z.string() }),
    capability: z.string(),
    text: z.string(),
  }),
  z.object({
    kind: z.literal("project_access"),
    access: ProjectAccess,
    from: nameRef,
    to: nameRef,
    text: z.string(),
    app: z.object({ appId: z.string(), name: z.string() }).optional(),
  }),
]);

export const Question = z.object({
  question: z.string(),
  header: z.string().default(""),
  options: z.array(z.object({ label: z.string(), description: z.string().default("") })),
  multiSelect: z.boolean().default(false),
});

export const QuestionAnswer = z.object({ question: z.string(), answers: z.array(z.string()) });

export const TokenUsage = z.object({
  inputTokens: z.number(),
  outputTokens: z.number(),
  cacheReadTokens: z.number().default(0),
  cacheCreationTokens: z.number().default(0),
  costUsd: z.number().optional(),
});

export const Attachment = z.object({
  kind: z.enum(["image", "file"]),
  path: z.string(),
  name: z.string(),
  mime: z.string().optional(),
  bytes: z.number().optional(),
});

export const ContextUsage = z.object({ used: z.number(), window: z.number(), exactness: z.enum(["exact", "estimate"]) });

export const LimitInfo = z.object({
  resumeAt: z.string().optional(),
  usedPercent: z.number().optional(),
  windowMins: z.number().optional(),
});

export const PendingQuestion = z.object({ requestId: z.string(), questions: z.array(Question) });

export const WorktreePr = z.object({ number: z.number(), state: z.enum(["open", "merged", "closed"]), url: z.string() });

export const Session = z.object({
  id: z.string(),
  projectId: z.string().nullable(),
  kind: SessionKind.default("worker"),
  tool: ToolName,
  externalId: z.string().nullable(),
  name: z.string(),
  autoNamed: z.boolean(),
  state: SessionState,
  lastReadSeq: z.number().default(0),
  lastSeq: z.number().default(0),
  createdAt: z.number(),
  waitingSince: z.number().nullable().default(null),
  live: z.boolean().default(true),
  model: z.string().nullable().default(null),
  effort: z.string().nullable().default(null),
  verbosity: z.string().nullable().default(null),
  serviceTier: z.string().nullable().default(null),
  permissionPreset: PermissionPreset.default("normal"),
  importedFrom: z.string().nullable().default(null),
  worktree: z.object({ path: z.string(), branch: z.string(), base: z.string().optional() }).nullable().default(null),
  worktreeMerged: z.boolean().default(false),
  worktreePr: WorktreePr.nullable().default(null),
  goal: Goal.nullable().default(null),
  backgroundTasks: z.array(BackgroundTask).default([]),
  agentVersion: z.string().nullable().default(null),
  scopeSessionIds: z.array(z.string()).nullable().default(null),
  roleAppend: z.string().nullable().default(null),
  appId: AppId.nullable().default(null),
  parentSessionId: z.string().nullable().default(null),
  askedBy: z.string().nullable().optional(),
  ...reachableMachineTag,
  pendingApproval: z.object({ requestId: z.string(), detail: ApprovalDetail }).nullable().default(null),
  pendingQuestions: z.array(PendingQuestion).default([]),
  activity: Activity.nullable().default(null),
  limit: LimitInfo.nullable().default(null),
  usage: TokenUsage.nullable().default(null),
  context: ContextUsage.nullable().default(null),
});

export const StoredMessageKind = z.enum([
  "text", "tool_call", "tool_result", "approval", "marker", "image", "reasoning", "app_view",
]);

export const StoredMessage = z.object({
  sessionId: z.string(),
  seq: z.number(),
  role: z.enum(["user", "assistant", "system"]),
  kind: StoredMessageKind,
  payload: z.unknown(),
  ts: z.number(),
});

export const TrashedSession = z.object({
  id: SessionId,
  name: z.string(),
  tool: ToolName,
  project: z.object({ id: z.string(), name: z.string(), path: z.string().nullable(), exists: z.boolean() }).nullable(),
  deletedAt: z.number(),
  messages: z.number(),
  bytes: z.number(),
  conversationFile: z.enum(["remove", "keep", "none"]),
  worktree: z.object({ path: z.string(), branch: z.string(), remove: z.boolean() }).nullable(),
  machine: machineTag.machine,
});

export const CreateSessionParams = z.object({
  projectId: ProjectId,
  cwd: z.string(),
  tool: ToolName,
  model: z.string().optional(),
  effort: z.string().optional(),
  verbosity: z.string().optional(),
  serviceTier: z.string().optional(),
  permissionPreset: PermissionPreset.default("normal"),
  initialPrompt: z.string().optional(),
  handoff: z.object({ from: z.string(), note: z.string(), fromSessionId: SessionId.optional() }).optional(),
  resumeExternalId: z.string().optional(),
  importHistory: z.boolean().optional(),
  worktree: z.boolean().optional(),
  worktreeBranch: z.string().optional(),
  worktreeBase: z.string().optional(),
});

export const SessionSettingsParams = z.object({
  sessionId: SessionId,
  model: z.string().nullable().optional(),
  effort: z.string().nullable().optional(),
  verbosity: z.string().nullable().optional(),
  serviceTier: z.string().nullable().optional(),
  permissionPreset: PermissionPreset.optional(),
});

export const MessageImageResult = z.discriminatedUnion("ok", [
  z.object({ ok: z.literal(true), mime: z.string(), data: z.string(), file: z.string().optional() }),
  z.object({
    ok: z.literal(false),
    reason: z.enum(["not_mentioned", "not_found", "not_an_image", "too_large", "unreadable"]),
    message: z.string(),
    file: z.string().optional(),
  }),
]);

export type Goal = z.infer<typeof Goal>;
export type BackgroundTask = z.infer<typeof BackgroundTask>;
export type ToolSummary = z.infer<typeof ToolSummary>;
export type ApprovalDetail = z.infer<typeof ApprovalDetail>;
export type Question = z.infer<typeof Question>;
export type QuestionAnswer = z.infer<typeof QuestionAnswer>;
export type TokenUsage = z.infer<typeof TokenUsage>;
export type Attachment = z.infer<typeof Attachment>;
export type Session = z.infer<typeof Session>;
export type StoredMessage = z.infer<typeof StoredMessage>;
export type CreateSessionParams = z.input<typeof CreateSessionParams>;
export type SessionSettingsParams = z.input<typeof SessionSettingsParams>;
