// How one host event changes a session summary: the session state machine, waiting time, activity,
// thinking tokens, plan, preview, pending requests and the other per-type fields. Pure; page's loop.
import type { HostEvent } from "../protocol/events";
import type { BackgroundTask } from "../protocol/sessionRecords";
import type { SessionState } from "../protocol/ids";
import { given } from "../host/callHelpers";
import { WAITING_STATES, type SessionSummary } from "./sessionSummary";

const ALLOWED: Record<SessionState, readonly SessionState[]> = {
  idle: ["working", "error"],
  working: ["waiting_approval", "waiting_input", "limited", "error", "idle"],
  waiting_approval: ["working", "waiting_input", "error", "idle"],
  waiting_input: ["working", "error", "idle"],
  limited: ["working", "idle", "error"],
  error: ["working", "idle"],
};

function targetOf(event: HostEvent): SessionState | null {
  switch (event.type) {
    case "state_change":
      return event.state;
    case "message_delta":
    case "tool_call":
    case "tool_result":
    case "approval_resolved":
    case "question_resolved":
      return "working";
    case "approval_request":
    case "question_request":
      return "waiting_approval";
    case "turn_complete":
      return "waiting_input";
    case "limit_reached":
      return "limited";
    case "error":
      return "error";
    default:
      return null;
  }
}

/** The state an event leads to, and whether the move was not allowed. */
export function nextState(summary: SessionSummary, event: HostEvent): { state: SessionState; illegal: boolean } {
  const old = summary.state;
  if (old === "waiting_approval") {
    const questions = summary.pendingQuestions;
    if (event.type === "approval_resolved" && (questions.length > 0 || (summary.pendingApproval !== null && summary.pendingApproval.requestId !== event.requestId))) {
      return { state: old, illegal: false };
    }
    if (
      event.type === "question_resolved" &&
      (summary.pendingApproval !== null || questions.some((q) => q.requestId !== event.requestId))
    ) {
      return { state: old, illegal: false };
    }
  }
  const target = targetOf(event);
  if (target === null) return { state: old, illegal: false };
  if (event.type === "approval_request" || event.type === "question_request") return { state: target, illegal: false };
  if ((event.type === "approval_resolved" || event.type === "question_resolved") && old !== "waiting_approval") {
    return { state: old, illegal: false };
  }
  if (target === old || ALLOWED[old].includes(target)) return { state: target, illegal: false };
  return { state: old, illegal: true };
}

const PREVIEW_MAX = 80;
export function cutPreview(text: string): string {
  return text.length > PREVIEW_MAX ? text.slice(0, PREVIEW_MAX) + "…" : text;
}

/** Live tasks first, then the finished ones that remain, of which only the last 10 are kept. */
export function mergeBackgroundTasks(
  earlier: BackgroundTask[],
  live: BackgroundTask[],
  ended: BackgroundTask[] | undefined,
  clearEnded: boolean | undefined,
): BackgroundTask[] {
  const liveIds = new Set(live.map((t) => t.id));
  const endedIds = new Set((ended ?? []).map((t) => t.id));
  const kept = clearEnded
    ? []
    : earlier.filter((t) => t.status !== "running" && !liveIds.has(t.id) && !endedIds.has(t.id));
  const finished = [...kept, ...(ended ?? []).filter((t) => t.status !== "running" && !liveIds.has(t.id))];
  return [...live.map((t) => ({ ...t, status: "running" as const })), ...finished.slice(-10)];
}

export function reduceSummary(summary: SessionSummary, event: HostEvent, now: number): SessionSummary {
  const { state, illegal } = nextState(summary, event);
  let next: SessionSummary = { ...summary };
  if (!illegal) {
    const old = summary.state;
    next.state = state;
    const waiting = WAITING_STATES.has(state);
    next.waitingSince = waiting
      ? WAITING_STATES.has(old) && summary.waitingSince !== null ? summary.waitingSince : now
      : null;
    const working = state === "working";
    next.activity = event.type === "activity" ? event.activity : working ? summary.activity : null;
    next.thinkingTokens =
      event.type === "reasoning_delta" && event.estTokens !== undefined
        ? (summary.thinkingTokens ?? 0) + event.estTokens
        : working ? summary.thinkingTokens : null;
    next.plan = event.type === "plan_update" ? event.steps : working ? summary.plan : null;
    if (state !== old && (state === "working" || state === "idle")) {
      next.limit = null;
      next.lastError = null;
    }
    if (
      state !== old &&
      (state === "error" || state === "working" || state === "idle" || (old === "waiting_approval" && state === "waiting_input"))
    ) {
      next.pendingApproval = null;
      next.pendingQuestions = [];
    }
  }
  next = applyFields(next, summary, event);
  return next;
}

function applyFields(next: SessionSummary, old: SessionSummary, event: HostEvent): SessionSummary {
  switch (event.type) {
    case "message_delta":
      next.preview = cutPreview((old.state === "working" ? old.preview : "") + event.text);
      break;
    case "tool_call":
      next.preview = cutPreview(event.summary.title);
      break;
    case "question_request":
      next.pendingQuestions = [
        ...next.pendingQuestions.filter((q) => q.requestId !== event.requestId),
        { requestId: event.requestId, questions: event.questions },
      ];
      break;
    case "question_resolved":
      next.pendingQuestions = next.pendingQuestions.filter((q) => q.requestId !== event.requestId);
      break;
    case "approval_request":
      next.pendingApproval = { requestId: event.requestId, detail: event.detail };
      break;
    case "approval_resolved":
      if (next.pendingApproval?.requestId === event.requestId) next.pendingApproval = null;
      break;
    case "usage_update":
      next.usage = event.tokens;
      break;
    case "context_update":
      next.context = { used: event.used, window: event.window, exactness: event.exactness };
      break;
    case "conversation_reset":
      next.context = null;
      break;
    case "limit_reached":
      next.limit = given({ resumeAt: event.resumeAt, usedPercent: event.usedPercent, windowMins: event.windowMins });
      break;
    case "worktree_merged":
      next.merged = true;
      break;
    case "worktree_pr":
      next.pr = event.pr;
      break;
    case "goal":
      next.goal = event.goal;
      break;
    case "background_tasks":
      next.backgroundTasks = mergeBackgroundTasks(old.backgroundTasks, event.live, event.ended, event.clearEnded);
      break;
    case "agent_version":
      next.agentVersion = event.version;
      break;
    case "session_title":
      if (!event.auto) {
        next.name = event.title;
        next.autoNamed = false;
      } else if (old.autoNamed) {
        next.name = event.title;
      }
      break;
    case "files_touched": {
      const seen = new Set(old.touchedPaths);
      const paths = [...old.touchedPaths];
      for (const path of event.paths) {
        if (!seen.has(path)) {
          seen.add(path);
          paths.push(path);
        }
      }
      next.touchedPaths = paths;
      break;
    }
    case "error":
      next.lastError = { code: event.error.code, message: event.error.message };
      break;
    default:
      break;
  }
  return next;
}
