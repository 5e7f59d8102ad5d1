// The sidebar's decisions: rows of a project in order with worktree-manager nesting, the folded
// summary by state, the texts of project, session and app marks, and the grouping by machine. Pure.
import type { ExternalApp } from "../../protocol/appRecords";
import type { Machine } from "../../protocol/machineRecords";
import type { Project } from "../../protocol/projectRecords";
import type { SessionState } from "../../protocol/ids";
import type { SessionSummary } from "../../store/sessionSummary";
import { runningTasks } from "../../store/selectors";
import { keptSessions, sameBut, STREAMING_FIELDS } from "../../store/keptSelectors";
import { stateMarks } from "../layout/format";

export interface SessionRowEntry {
  session: SessionSummary;
  /** Nested under a worktree manager of the same project. */
  nested: boolean;
  /** For a manager: how many sessions are nested under it. */
  children: number;
}

// Of `lastSeq` and `lastReadSeq` the sidebar shows only whether something is unread; it shows none
// of the other fields a streaming answer changes.
const sameShown = sameBut(STREAMING_FIELDS);

/** Whether the sidebar draws the two summaries of a session alike. */
export function sameInSidebar(a: SessionSummary, b: SessionSummary): boolean {
  if (a === b) return true;
  if (a.lastSeq > a.lastReadSeq !== b.lastSeq > b.lastReadSeq) return false;
  return sameShown(a, b);
}

/**
 * A selector of the sessions for the sidebar: it keeps giving the map it gave while every session,
 * in the same order, would be drawn alike, so a streaming answer does not redraw the sidebar at
 * every frame. One per mounted sidebar.
 */
export function sidebarSessions(): (state: { sessions: Record<string, SessionSummary> }) => Record<string, SessionSummary> {
  return keptSessions(sameInSidebar);
}

/** The project's sessions in store order, each nested session right after its manager. */
export function sessionRows(sessions: SessionSummary[]): SessionRowEntry[] {
  const ids = new Set(sessions.map((s) => s.id));
  const parentOf = (s: SessionSummary) => (s.parentSessionId !== null && s.parentSessionId !== s.id && ids.has(s.parentSessionId) ? s.parentSessionId : null);
  const kids = new Map<string, SessionSummary[]>();
  for (const s of sessions) {
    const p = parentOf(s);
    if (p !== null) kids.set(p, [...(kids.get(p) ?? []), s]);
  }
  const out: SessionRowEntry[] = [];
  const placed = new Set<string>();
  const place = (s: SessionSummary, nested: boolean) => {
    if (placed.has(s.id)) return;
    placed.add(s.id);
    const children = kids.get(s.id) ?? [];
    out.push({ session: s, nested, children: children.length });
    for (const c of children) place(c, true);
  };
  for (const s of sessions) if (parentOf(s) === null) place(s, false);
  // A cycle of parents leaves rows unplaced: they show flat rather than vanish.
  for (const s of sessions) place(s, false);
  return out;
}

const SUMMARY_ORDER: SessionState[] = ["waiting_approval", "error", "waiting_input", "working"];

export interface FoldedSummary {
  items: { state: SessionState; count: number }[];
  tooltip: string;
}

export function foldedSummary(sessions: SessionSummary[]): FoldedSummary {
  const items = SUMMARY_ORDER.map((state) => ({ state, count: sessions.filter((s) => s.state === state).length })).filter((i) => i.count > 0);
  return { items, tooltip: items.map((i) => i.count + " " + stateMarks[i.state].label.toLowerCase()).join(" · ") };
}

export function projectTooltip(project: Project): string {
  const lines = [project.path, project.trusted ? "Trusted — its apps can run" : "Not trusted — its apps don't run"];
  const git = project.git;
  if (git?.denied) lines.push("Folder access permission required — System Settings → Privacy & Security → Files and Folders");
  else if (git && git.isRepo) lines.push(git.branch + (git.changedFiles > 0 ? " · " + git.changedFiles + " changed" : ""));
  else lines.push("not a git repo");
  return lines.join("\n");
}

export function uncommittedTooltip(n: number): string {
  return n + " uncommitted " + (n === 1 ? "file" : "files");
}

/** The tone of the tool mark's background for a state. */
export function markTone(state: SessionState): "signal" | "muted" | "faint" | "none" | "working" {
  if (state === "waiting_approval" || state === "error") return "signal";
  if (state === "waiting_input") return "muted";
  if (state === "limited") return "faint";
  if (state === "working") return "working";
  return "none";
}

export function runningTasksText(n: number): string {
  return n + " background task" + (n === 1 ? "" : "s") + " running";
}

export function runningCount(session: SessionSummary): number {
  return runningTasks(session.backgroundTasks).length;
}

export function prTooltip(pr: { number: number; state: string; url: string }): string {
  return "Pull request #" + pr.number + " — " + pr.state + "\n" + pr.url;
}

export const appStatusHints: Partial<Record<ExternalApp["status"], string>> = {
  starting: "starting", crashed: "crashed", failed: "failed", untrusted: "not trusted", invalid: "invalid", unconfirmed: "not enabled",
};

/** The hint after an app's title: another machine, an open question, else its status. */
export function appHint(app: ExternalApp, asks: boolean): string {
  if (app.machine) return "later version";
  if (asks) return "asks you";
  return appStatusHints[app.status] ?? "";
}

export function appTitle(app: ExternalApp): string {
  return app.name ?? app.appId;
}

export interface MachineGroup {
  id: string;
  name: string;
  machine: Machine | null;
  projects: Project[];
}

/** The remote groups: known machines in order, then any machine a project names that is not known. */
export function machineGroups(projects: Project[], machines: Record<string, Machine>): MachineGroup[] {
  const groups: MachineGroup[] = Object.values(machines).map((m) => ({ id: m.id, name: m.name, machine: m, projects: [] }));
  for (const p of projects) {
    if (!p.machine) continue;
    let g = groups.find((x) => x.id === p.machine);
    if (!g) {
      g = { id: p.machine, name: p.machine, machine: null, projects: [] };
      groups.push(g);
    }
    g.projects.push(p);
  }
  return groups;
}

/**
 * The session a user reaches first for each project, projects in the order the sidebar shows them
 * (this computer's, then each machine's group) and sessions as their rows stand; the orchestrator
 * is not a project's row.
 */
export function sidebarFirstSessions(projects: Project[], sessions: SessionSummary[], machines: Record<string, Machine>): (string | null)[] {
  const shown = [...projects.filter((p) => !p.machine), ...machineGroups(projects, machines).flatMap((g) => g.projects)];
  const rows = sessions.filter((s) => s.kind !== "orchestrator");
  return shown.map((p) => sessionRows(rows.filter((s) => s.projectId === p.id))[0]?.session.id ?? null);
}

export function machineTooltip(group: MachineGroup): string {
  const m = group.machine;
  if (!m) return group.name;
  return m.error ?? m.name + " — " + m.sshTarget;
}

export function orchestratorTooltip(exists: boolean): string {
  return exists
    ? "Evolving — one conversation that directs your sessions. Drag it to Grid to watch it beside other sessions."
    : "Evolving — one conversation that directs your sessions, and it keeps gaining new abilities. Expect it to change.";
}
