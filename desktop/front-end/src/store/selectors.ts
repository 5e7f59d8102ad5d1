// Derived values that views and actions read from the store: what is shown, the waiting list, counts,
// background task labels, reachability, tools by name and the side column widths. Pure; page's loop.
import type { AgentTool } from "../protocol/toolRecords";
import type { BackgroundTask } from "../protocol/sessionRecords";
import type { AppState } from "./storeState";
import { URGENCY, WAITING_STATES, type SessionSummary } from "./sessionSummary";
import { keptSessions, sameOn } from "./keptSelectors";

/** Whether a screen of panels that may scroll ("grid", or "project:" and an id) has the session's panel in view. */
function panelInView(state: AppState, screen: string, sessionId: string): boolean {
  const view = state.panelsInView;
  return view?.screen !== screen || view.sessionIds.includes(sessionId);
}

/** Whether the project screen of `projectId` shows the session's panel: not hidden, and in view. */
export function projectSessionShown(state: AppState, session: SessionSummary, projectId: string): boolean {
  if (session.projectId !== projectId) return false;
  const hidden = state.projectPanels[projectId]?.hidden ?? [];
  return !hidden.includes("session:" + session.id) && panelInView(state, "project:" + projectId, session.id);
}

export function isShown(state: AppState, sessionId: string): boolean {
  const session = state.sessions[sessionId];
  switch (state.view) {
    case "focus":
      if (state.focusedSessionId !== null) return state.focusedSessionId === sessionId;
      return session !== undefined && state.focusedProjectId !== null && projectSessionShown(state, session, state.focusedProjectId);
    case "orchestrator":
      return state.orchestratorId === sessionId;
    case "app":
      return state.builderPaneSessionId === sessionId;
    case "grid":
      return state.gridPanels.some((p) => p.kind === "session" && p.sessionId === sessionId) && panelInView(state, "grid", sessionId);
  }
}

export interface WaitingEntry {
  session: SessionSummary;
  unread: boolean;
  urgency: number;
  waitingMs: number;
}

export function waitingList(sessions: Record<string, SessionSummary>, now: number): WaitingEntry[] {
  return Object.values(sessions)
    .filter((s) => WAITING_STATES.has(s.state))
    .map((s) => ({
      session: s,
      unread: s.lastSeq > s.lastReadSeq,
      urgency: URGENCY[s.state],
      waitingMs: s.waitingSince === null ? 0 : Math.max(0, now - s.waitingSince),
    }))
    .sort((a, b) => {
      if (a.urgency !== b.urgency) return a.urgency - b.urgency;
      if (a.unread !== b.unread) return a.unread ? -1 : 1;
      const wa = a.session.waitingSince;
      const wb = b.session.waitingSince;
      if (wa !== wb) {
        if (wa === null) return 1;
        if (wb === null) return -1;
        return wa - wb;
      }
      return a.session.id < b.session.id ? -1 : a.session.id > b.session.id ? 1 : 0;
    });
}

const sameWaiting = sameOn(["state", "name", "projectId", "machine", "waitingSince"]);

/**
 * Whether the waiting list draws two summaries of a session alike: a session not waiting is not
 * listed, whatever changes in it; one waiting shows its state, name, project, machine, time and
 * whether it is unread (which orders it).
 */
export function sameInWaitingList(a: SessionSummary, b: SessionSummary): boolean {
  const waits = WAITING_STATES.has(a.state);
  if (waits !== WAITING_STATES.has(b.state)) return false;
  return !waits || (sameWaiting(a, b) && a.lastSeq > a.lastReadSeq === b.lastSeq > b.lastReadSeq);
}

/** The sessions for the waiting list, kept while it would list them alike. One per mounted list. */
export function waitingListSessions() {
  return keptSessions(sameInWaitingList);
}

export function nextWaiting(list: WaitingEntry[], after?: string): WaitingEntry | undefined {
  const at = after === undefined ? -1 : list.findIndex((e) => e.session.id === after);
  if (at < 0) return list[0];
  return list[(at + 1) % list.length];
}

/**
 * The sessions for the counts of waiting sessions, kept while every session keeps its state: a
 * streaming answer changes its session at every frame and the counts seldom. One per mounted counter.
 */
export function stateCountSessions() {
  return keptSessions(sameOn(["state"]));
}

export function stateCounts(sessions: Record<string, SessionSummary>) {
  let approvals = 0;
  let errors = 0;
  let input = 0;
  for (const s of Object.values(sessions)) {
    if (s.state === "waiting_approval") approvals += 1;
    else if (s.state === "error") errors += 1;
    else if (s.state === "waiting_input") input += 1;
  }
  return { approvals, errors, input, badge: approvals + errors };
}

export function runningTasks(tasks: BackgroundTask[]): BackgroundTask[] {
  return tasks.filter((t) => t.status === "running" && !t.ambient);
}

function countText(n: number): string {
  return String(n) + " background task" + (n === 1 ? "" : "s");
}

/** The stop warning's label for the running background tasks, or "" when none run. */
export function backgroundStopLabel(tasks: BackgroundTask[]): string {
  const running = runningTasks(tasks);
  const stops = running.filter((t) => t.stopsWithTurn === true).length;
  const keeps = running.filter((t) => t.stopsWithTurn === false).length;
  const unknown = running.filter((t) => t.stopsWithTurn === undefined).length;
  const parts: string[] = [];
  if (stops > 0) parts.push("also stops " + countText(stops));
  if (keeps > 0) parts.push(countText(keeps) + (keeps === 1 ? " keeps running" : " keep running"));
  if (unknown > 0) parts.push(countText(unknown) + " may keep running");
  const text = parts.join(" · ");
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function isUnreachable(state: Pick<AppState, "machines">, session: SessionSummary): boolean {
  if (!session.machine) return false;
  if (session.unreachable) return true;
  const machine = state.machines[session.machine];
  return machine !== undefined && machine.status !== "connected";
}

// Views select a tool from the store; a fresh stand-in object on every read would look like a change
// each time and make the subscription render without end. One per name keeps the selection stable.
const undetected = new Map<string, AgentTool>();

export function toolOf(tools: AgentTool[], name: string): AgentTool {
  const found = tools.find((t) => t.name === name);
  if (found) return found;
  let stand = undetected.get(name);
  if (!stand) {
    stand = { name, label: name, mark: name.charAt(0).toUpperCase(), install: "", login: "", installed: false, loggedIn: false, detail: "" };
    undetected.set(name, stand);
  }
  return stand;
}

function available(windowWidth: number | undefined, textSize: number, other: number): number {
  return (windowWidth ?? 1280) / textSize - other - 360 / textSize;
}

export function clampPanelWidth(width: number, windowWidth: number | undefined, textSize: number, sidebarWidth: number): number {
  let w = Math.min(width, available(windowWidth, textSize, sidebarWidth));
  w = Math.max(w, Math.round(260 / textSize));
  return Math.min(w, 900);
}

export function clampSidebarWidth(
  width: number,
  windowWidth: number | undefined,
  textSize: number,
  panelOpen: boolean,
  panelWidth: number,
): number {
  let w = Math.min(width, available(windowWidth, textSize, panelOpen ? panelWidth : 32));
  w = Math.max(w, Math.round(180 / textSize));
  return Math.min(w, 480);
}
