// The dialogs' decisions: sizes and ages as they are written, the new-session dialog's tool
// choice and worktree setup comparison, and the hand-off dialog's defaults and warning. Pure.
import type { AgentTool } from "../../protocol/toolRecords";
import type { SessionSummary } from "../../store/sessionSummary";

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

export function formatSize(bytes: number): string {
  if (bytes < KIB) return bytes + " B";
  if (bytes < MIB) return Math.round(bytes / KIB) + " KB";
  if (bytes < GIB) return Math.round(bytes / MIB) + " MB";
  return (bytes / GIB).toFixed(1) + " GB";
}

export const copyWarnBytes = GIB;

/** "just now", "<n>m ago", "<n>h ago", "<n>d ago" under 30 days, else "<n>mo ago": the History tab's words. */
export { relativeTime as formatAge } from "../evidence/gitRules";

/** Past conversations give `updatedAt` in seconds or milliseconds; both read as milliseconds. */
export function asMs(t: number): number {
  return t < 1e12 ? t * 1000 : t;
}

export const toolReady = (t: AgentTool) => t.installed && t.loggedIn;

export function toolProblem(t: AgentTool): string | null {
  if (!t.installed) return t.label + " not found (" + (t.detail || "not installed") + ")";
  if (!t.loggedIn) return t.label + " needs a login — run " + t.login + " in a terminal";
  return null;
}

/** The copied paths as typed: comma-separated, blanks dropped. */
export function parseCopyFiles(text: string): string[] {
  return text.split(",").map((p) => p.trim()).filter((p) => p !== "");
}

export function sameSetup(a: { command: string; copyFiles: string[] } | null, b: { command: string; copyFiles: string[] }): boolean {
  const left = a ?? { command: "", copyFiles: [] };
  return left.command.trim() === b.command.trim() && left.copyFiles.join("\n") === b.copyFiles.join("\n");
}

/**
 * A session that cannot take part in its own hand-off: in error, or dormant after a failed wake.
 * Such a session gets the note from the record, another tool, and is kept.
 */
export function isDead(s: SessionSummary, wakeError: string | undefined): boolean {
  return s.state === "error" || (!s.live && wakeError !== undefined);
}

export function handoffDefaults(s: SessionSummary, tools: AgentTool[], dead: boolean) {
  const fromRecord = s.state === "error" || s.state === "limited" || s.limit !== null;
  const other = tools.find((t) => t.name !== s.tool);
  return {
    mode: (fromRecord ? "record" : "agent") as "record" | "agent",
    tool: dead && other ? other.name : s.tool,
    trash: !dead,
  };
}

/** The warning that stops asking the agent for a note while it waits on the user, or null. */
export function handoffWarning(s: SessionSummary, mode: "agent" | "record"): string | null {
  if (mode !== "agent") return null;
  const question = s.pendingQuestions.length > 0;
  const approval = s.pendingApproval !== null;
  if (!question && !approval) return null;
  return (
    "This session is waiting on " + (question ? "a question" : "an approval") + ". Asking for a note now would" +
    (question ? " answer the question with the handoff request" : " drop the approval card") +
    " — answer it first, or build the note from the record."
  );
}
