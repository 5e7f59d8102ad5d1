// Pure bookkeeping over the store's sessions: the buffer of events for sessions not known yet, working
// times, the recovery merge, grid panels and theme files read from the host, and notification choice.
// Runs on the page's loop.
import type { HostEvent } from "../protocol/events";
import type { Session } from "../protocol/sessionRecords";
import type { GridPanel, PanelSpan } from "../protocol/projectRecords";
import type { ThemeFile } from "../protocol/settingsRecords";
import { BUSY_STATES, WAITING_STATES, shortSummary, type SessionSummary } from "./sessionSummary";
import type { NotifyPolicy } from "./types";
import { appKey } from "./appViewTypes";
import { withEntry, withoutEntries } from "./sharedRecord";

export const BUFFER_MAX_AGE_MS = 600_000;
export const BUFFER_MAX_EVENTS = 2_000;

export interface BufferedEvents {
  since: number;
  events: HostEvent[];
}

export function bufferEvent(
  buffers: Map<string, BufferedEvents>,
  sessionId: string,
  event: HostEvent,
  now: number,
): void {
  for (const [id, buffer] of buffers) if (now - buffer.since > BUFFER_MAX_AGE_MS) buffers.delete(id);
  let buffer = buffers.get(sessionId);
  if (!buffer) {
    buffer = { since: now, events: [] };
    buffers.set(sessionId, buffer);
  }
  buffer.events.push(event);
  if (buffer.events.length > BUFFER_MAX_EVENTS) buffer.events.splice(0, 1_000);
}

export function updateWorkingSince(
  sessions: Record<string, SessionSummary>,
  workingSince: Record<string, number>,
  now: number,
): Record<string, number> {
  const out: Record<string, number> = {};
  for (const s of Object.values(sessions)) if (s.state === "working") out[s.id] = workingSince[s.id] ?? now;
  return out;
}

/**
 * The working times after one session changed (or went, with `summary` undefined): only its own entry
 * moves, so the cost does not grow with the number of sessions. Keeps what `updateWorkingSince` keeps.
 */
export function workingSinceAfter(
  workingSince: Record<string, number>,
  id: string,
  summary: SessionSummary | undefined,
  now: number,
): Record<string, number> {
  if (summary?.state === "working") {
    return workingSince[id] !== undefined ? workingSince : withEntry(workingSince, id, now);
  }
  return workingSince[id] !== undefined ? withoutEntries(workingSince, [id]) : workingSince;
}

/**
 * A session list answer merged with the current summaries. Fields changed locally since `snapshot` keep
 * their local value; sessions missing from the answer are gone unless new or touched meanwhile.
 */
export function mergeRecovered(
  current: Record<string, SessionSummary>,
  snapshot: Record<string, SessionSummary>,
  answer: Session[],
  touched: ReadonlySet<string>,
  within: (s: { machine: string | null }) => boolean = () => true,
): { sessions: Record<string, SessionSummary>; gone: string[] } {
  const listed = new Map(answer.map((s) => [s.id, s]));
  const sessions: Record<string, SessionSummary> = {};
  const gone: string[] = [];
  for (const [id, local] of Object.entries(current)) {
    if (!within(local)) {
      sessions[id] = local;
      continue;
    }
    const host = listed.get(id);
    const before = snapshot[id];
    if (host) {
      if (!before) {
        sessions[id] = local;
        continue;
      }
      const merged: SessionSummary = shortSummary(host, local);
      merged.lastSeq = Math.max(local.lastSeq, host.lastSeq);
      const out = merged as unknown as Record<string, unknown>;
      const localRecord = local as unknown as Record<string, unknown>;
      const beforeRecord = before as unknown as Record<string, unknown>;
      if (local !== before) {
        for (const key of Object.keys(localRecord)) {
          if (key !== "lastSeq" && localRecord[key] !== beforeRecord[key]) out[key] = localRecord[key];
        }
      }
      sessions[id] = merged;
    } else if (!before || touched.has(id)) {
      sessions[id] = local;
    } else {
      gone.push(id);
    }
  }
  for (const host of answer) {
    if (sessions[host.id] || current[host.id] || snapshot[host.id]) continue;
    sessions[host.id] = shortSummary(host);
  }
  return { sessions, gone };
}

function validSpan(value: unknown): PanelSpan | undefined {
  if (value === null || typeof value !== "object") return undefined;
  const { cols, rows } = value as { cols?: unknown; rows?: unknown };
  if (!Number.isInteger(cols) || !Number.isInteger(rows)) return undefined;
  const clamp = (n: number) => Math.min(4, Math.max(1, n));
  return { cols: clamp(cols as number), rows: clamp(rows as number) };
}
export { validSpan as readSpan };

export function gridPanelKey(panel: GridPanel): string {
  return panel.kind === "session" ? panel.sessionId : "app:" + appKey(panel.projectId, panel.appId);
}

/** Grid panels from a host answer: anything malformed dropped, repeated keys dropped. */
export function readGridPanels(answer: unknown): GridPanel[] {
  if (!Array.isArray(answer)) return [];
  const out: GridPanel[] = [];
  const keys = new Set<string>();
  for (const entry of answer) {
    let panel: GridPanel | null = null;
    if (typeof entry === "string" && entry !== "") panel = { kind: "session", sessionId: entry };
    else if (entry !== null && typeof entry === "object") {
      const e = entry as Record<string, unknown>;
      if (e.kind === "session" && typeof e.sessionId === "string" && e.sessionId !== "") {
        panel = { kind: "session", sessionId: e.sessionId };
      } else if (
        e.kind === "app" && typeof e.appId === "string" && e.appId !== "" &&
        (e.projectId === null || (typeof e.projectId === "string" && e.projectId !== ""))
      ) {
        panel = { kind: "app", projectId: e.projectId as string | null, appId: e.appId };
        const span = validSpan(e.span);
        if (span) panel.span = span;
      }
    }
    if (!panel) continue;
    const key = gridPanelKey(panel);
    if (keys.has(key)) continue;
    keys.add(key);
    out.push(panel);
  }
  return out;
}

/** The last good file of every listed theme, and the files to show (broken ones replaced when possible). */
export function readThemes(
  listed: ThemeFile[],
  lastGood: Record<string, ThemeFile>,
): { themeFiles: ThemeFile[]; lastGoodThemes: Record<string, ThemeFile> } {
  const lastGoodThemes: Record<string, ThemeFile> = {};
  for (const file of listed) {
    const good = file.broken ? lastGood[file.id] : file;
    if (good) lastGoodThemes[file.id] = good;
  }
  const themeFiles = listed.map((file) => (file.broken ? (lastGoodThemes[file.id] ?? file) : file));
  return { themeFiles, lastGoodThemes };
}

export interface Notification {
  kind: "approval" | "error" | "all_done";
  title: string;
  body: string;
}

export function displayName(summary: SessionSummary, machines: Record<string, { name: string }>): string {
  if (!summary.machine) return summary.name;
  return summary.name + " on " + (machines[summary.machine]?.name ?? summary.machine);
}

/** The notification a state change calls for, if any; per-session ones win over "all done". */
export function chooseNotification(args: {
  before: Record<string, SessionSummary>;
  after: Record<string, SessionSummary>;
  sessionId: string;
  policy: NotifyPolicy;
  appFocused: boolean;
  doneAlerted: boolean;
  name: string;
  /** The counts of `before` and `after` when they differ in `sessionId` only; saves scanning every session. */
  tally?: { before: StateTally; after: StateTally };
}): Notification | null {
  const { before, after, sessionId, policy, appFocused } = args;
  const quiet = appFocused && !policy.whenFocused;
  const state = after[sessionId]?.state;
  if (!quiet && state === "waiting_approval" && policy.approval) {
    return { kind: "approval", title: "Awaiting approval", body: args.name + " — agent is blocked, waiting" };
  }
  if (!quiet && state === "error" && policy.error) {
    return { kind: "error", title: "Error", body: args.name + " — session stopped" };
  }
  if (!policy.allDone || quiet || args.doneAlerted) return null;
  if (args.tally) {
    if (args.tally.before.busy === 0 || args.tally.after.busy > 0) return null;
    return allDone(args.tally.after.waiting);
  }
  const busyBefore = Object.values(before).filter((s) => BUSY_STATES.has(s.state)).map((s) => s.id);
  if (busyBefore.length === 0) return null;
  if (busyBefore.some((id) => !after[id] || BUSY_STATES.has(after[id].state))) return null;
  if (Object.values(after).some((s) => BUSY_STATES.has(s.state))) return null;
  return allDone(Object.values(after).filter((s) => WAITING_STATES.has(s.state)).length);
}

function allDone(waiting: number): Notification {
  return {
    kind: "all_done", title: "All done",
    body: waiting > 0 ? String(waiting) + " sessions are waiting for input" : "Every session has finished",
  };
}

export function badgeCount(sessions: Record<string, SessionSummary>): number {
  return Object.values(sessions).filter((s) => s.state === "waiting_approval" || s.state === "error").length;
}

/** How many sessions of a record are busy, waiting, or counted on the badge. */
export interface StateTally {
  sessions: Record<string, SessionSummary>;
  busy: number;
  waiting: number;
  badge: number;
}

function count(tally: StateTally, s: SessionSummary | undefined, by: number): void {
  if (!s) return;
  if (BUSY_STATES.has(s.state)) tally.busy += by;
  if (WAITING_STATES.has(s.state)) tally.waiting += by;
  if (s.state === "waiting_approval" || s.state === "error") tally.badge += by;
}

export function tallyStates(sessions: Record<string, SessionSummary>): StateTally {
  const tally: StateTally = { sessions, busy: 0, waiting: 0, badge: 0 };
  for (const s of Object.values(sessions)) count(tally, s, 1);
  return tally;
}

/**
 * The counts of `after`, which differs from `before` in session `id` only: moved from the last counts
 * when those were of `before`, so a state change costs the same however many sessions there are.
 */
export function tallyAfter(
  last: StateTally | null,
  before: Record<string, SessionSummary>,
  after: Record<string, SessionSummary>,
  id: string,
): { before: StateTally; after: StateTally } {
  const was = last && last.sessions === before ? last : tallyStates(before);
  const now: StateTally = { ...was, sessions: after };
  count(now, before[id], -1);
  count(now, after[id], 1);
  return { before: was, after: now };
}
