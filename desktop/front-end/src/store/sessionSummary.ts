// The store's record of one session (its summary), how it is made from a host session record in its
// full, short and creation forms, and the urgency order of session states. Pure; runs on the page's loop.
import type { ApprovalDetail, BackgroundTask, Goal, Session, TokenUsage } from "../protocol/sessionRecords";
import type { PendingQuestion } from "./types";
import type { Activity, PermissionPreset, SessionState } from "../protocol/ids";

export interface SessionSummary {
  id: string;
  projectId: string | null;
  kind: string;
  tool: string;
  name: string;
  appId: string | null;
  askedBy: string | null;
  autoNamed: boolean;
  state: SessionState;
  activity: Activity | null;
  waitingSince: number | null;
  lastSeq: number;
  lastReadSeq: number;
  live: boolean;
  preview: string;
  pendingApproval: { requestId: string; detail: ApprovalDetail } | null;
  pendingQuestions: PendingQuestion[];
  usage: TokenUsage | null;
  context: { used: number; window: number; exactness: "exact" | "estimate" } | null;
  limit: { resumeAt?: string; usedPercent?: number; windowMins?: number } | null;
  lastError: { code: string; message: string } | null;
  touchedPaths: string[];
  model: string | null;
  effort: string | null;
  verbosity: string | null;
  serviceTier: string | null;
  permissionPreset: PermissionPreset;
  worktree: Session["worktree"];
  parentSessionId: string | null;
  merged: boolean;
  pr: Session["worktreePr"];
  goal: Goal | null;
  backgroundTasks: BackgroundTask[];
  agentVersion: string | null;
  thinkingTokens: number | null;
  plan: { text: string; status: string }[] | null;
  machine: string | null;
  unreachable: boolean;
}

export function initialSummary(id: string, projectId: string | null, name: string): SessionSummary {
  return {
    id, projectId, kind: "worker", tool: "claude", name, appId: null, askedBy: null, autoNamed: true, state: "idle",
    activity: null, waitingSince: null, lastSeq: 0, lastReadSeq: 0, live: true, preview: "", pendingApproval: null,
    pendingQuestions: [], usage: null, context: null, limit: null, lastError: null, touchedPaths: [], model: null,
    effort: null, verbosity: null, serviceTier: null, permissionPreset: "normal", worktree: null,
    parentSessionId: null, merged: false, pr: null, goal: null, backgroundTasks: [], agentVersion: null,
    thinkingTokens: null, plan: null, machine: null, unreachable: false,
  };
}

// Answers are read leniently: a list field may come as anything, and the store relies on lists.
const list = <T>(value: T[] | null | undefined): T[] => (Array.isArray(value) ? value : []);

function livePart(s: Session) {
  return {
    pendingApproval: s.pendingApproval ?? null, pendingQuestions: list(s.pendingQuestions), activity: s.activity,
    limit: s.limit, usage: s.usage, context: s.context, backgroundTasks: list(s.backgroundTasks), agentVersion: s.agentVersion,
    machine: s.machine ?? null, unreachable: s.unreachable === true,
  };
}

/** The fields the short form (recovery) takes from a host record. */
function shortFields(s: Session) {
  return {
    id: s.id, projectId: s.projectId, kind: s.kind, name: s.name, tool: s.tool, model: s.model, effort: s.effort,
    verbosity: s.verbosity, permissionPreset: s.permissionPreset, worktree: s.worktree,
    parentSessionId: s.parentSessionId, merged: s.worktreeMerged, pr: s.worktreePr, autoNamed: s.autoNamed,
    state: s.state, live: s.live, lastSeq: s.lastSeq, lastReadSeq: s.lastReadSeq, waitingSince: s.waitingSince,
    ...livePart(s),
  };
}

export function fullSummary(s: Session, base?: SessionSummary): SessionSummary {
  return {
    ...(base ?? initialSummary(s.id, s.projectId, s.name)),
    ...shortFields(s),
    appId: s.appId, askedBy: s.askedBy ?? null, serviceTier: s.serviceTier, goal: s.goal,
  };
}

/** Recovery's form: leaves appId, askedBy, serviceTier and goal as `base` holds them. */
export function shortSummary(s: Session, base?: SessionSummary): SessionSummary {
  return { ...(base ?? initialSummary(s.id, s.projectId, s.name)), ...shortFields(s) };
}

export function createdSummary(s: Session): SessionSummary {
  return {
    ...initialSummary(s.id, s.projectId, s.name),
    id: s.id, projectId: s.projectId, name: s.name, tool: s.tool, model: s.model, effort: s.effort,
    verbosity: s.verbosity, serviceTier: s.serviceTier, permissionPreset: s.permissionPreset, worktree: s.worktree,
    parentSessionId: s.parentSessionId, merged: s.worktreeMerged, pr: s.worktreePr, lastSeq: s.lastSeq,
    lastReadSeq: s.lastReadSeq, ...livePart(s),
  };
}

/**
 * The creation answer folded into what the store already holds. The host announces a new session and
 * may send its first events before it answers the creation; a summary those built is newer than the
 * answer's record, so it keeps every field and only the stored-message counters move forward.
 */
export function mergeCreated(existing: SessionSummary | undefined, s: Session): SessionSummary {
  const created = createdSummary(s);
  if (!existing) return created;
  return {
    ...created, ...existing,
    lastSeq: Math.max(existing.lastSeq, created.lastSeq), lastReadSeq: Math.max(existing.lastReadSeq, created.lastReadSeq),
  };
}

export const URGENCY: Record<SessionState, number> = {
  waiting_approval: 0, error: 1, waiting_input: 2, limited: 3, working: 9, idle: 9,
};

export const WAITING_STATES: ReadonlySet<SessionState> = new Set(["waiting_approval", "waiting_input", "error"]);
export const BUSY_STATES: ReadonlySet<SessionState> = new Set(["working", "waiting_approval", "limited"]);
