// The settings window's categories and the texts its pages compute: sizes, trash rows and their
// confirmations, the result of emptying the trash, and how the stored messages of a trashed session
// read. Pure functions; runs on the page's loop.
import type { z } from "zod";
import type { StoredMessage, TrashedSession } from "../../protocol/sessionRecords";

export type TrashedSessionRecord = z.infer<typeof TrashedSession>;
export type StoredMessageRecord = z.infer<typeof StoredMessage>;

export const CATEGORIES: readonly { id: string; label: string; keeperOnly?: boolean }[] = [
  { id: "orchestrator", label: "Orchestrator" },
  { id: "apps", label: "Apps" },
  { id: "notifications", label: "Notifications" },
  { id: "background", label: "Background", keeperOnly: true },
  { id: "machines", label: "Machines" },
  { id: "appearance", label: "Appearance" },
  { id: "permissions", label: "Permissions" },
  { id: "trash", label: "Trash" },
  { id: "shortcuts", label: "Shortcuts" },
  { id: "updates", label: "Updates" },
];

export function categoriesFor(mode: "direct" | "keeper") {
  return CATEGORIES.filter((c) => !c.keeperOnly || mode === "keeper");
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return bytes + " B";
  if (bytes < 1_048_576) return (bytes / 1024).toFixed(1) + " KB";
  return (bytes / 1_048_576).toFixed(1) + " MB";
}

export function plural(n: number, one: string, many: string): string {
  return n + " " + (n === 1 ? one : many);
}

export function usDate(ms: number): string {
  return new Date(ms).toLocaleDateString("en-US");
}

export function trashTotalLine(count: number, bytes: number): string {
  return plural(count, "session", "sessions") + " · " + formatSize(bytes);
}

export function trashProjectText(t: TrashedSessionRecord): string {
  if (!t.project) return "No project";
  return t.project.name + (t.project.exists ? "" : " (project deleted)");
}

/** "<n> messages · <size>" with what happens to the tool's file and the worktree. */
export function trashDetail(t: TrashedSessionRecord): string {
  let text = plural(t.messages, "message", "messages") + " · " + formatSize(t.bytes);
  if (t.conversationFile === "remove") text += ` · the ${t.tool} conversation file goes too`;
  else if (t.conversationFile === "keep") text += ` · the ${t.tool} conversation file stays`;
  if (t.worktree) text += ` · worktree ${t.worktree.branch} ` + (t.worktree.remove ? "goes too" : "stays");
  return text;
}

export function purgeQuestion(t: TrashedSessionRecord): string {
  const going: string[] = [];
  if (t.conversationFile === "remove") going.push("the tool’s conversation file");
  if (t.worktree?.remove) going.push("the worktree at " + t.worktree.path);
  const extra = going.length ? ", and so do " + going.join(" and ") : "";
  return `Delete “${t.name}” for good? Its conversation, attachments and handoff note leave this machine${extra}. This cannot be undone.`;
}

export function emptyQuestion(count: number): string {
  return `Delete all ${count} for good? Their conversations, attachments and handoff notes leave this machine, with the tool files and worktrees marked below. This cannot be undone.`;
}

export function emptyFailures(failed: { name: string; error: string }[]): string | null {
  if (failed.length === 0) return null;
  return `${failed.length} stayed in the trash: ` + failed.map((f) => f.name + " — " + f.error).join("; ");
}

export type ReaderItem =
  | { kind: "user"; key: number; text: string; from: string | null; attachments: number }
  | { kind: "assistant"; key: number; text: string }
  | { kind: "line"; key: number; text: string };

function obj(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** The read-only reader's rows; reasoning is left out, unknown kinds too. */
export function readerItems(messages: readonly StoredMessageRecord[]): ReaderItem[] {
  const out: ReaderItem[] = [];
  for (const m of messages) {
    const p = obj(m.payload);
    if (m.kind === "reasoning") continue;
    if (m.kind === "text" && m.role === "user") {
      const from = obj(p.from);
      const files = Array.isArray(p.attachments) ? p.attachments.length : 0;
      out.push({ kind: "user", key: m.seq, text: text(p.text), from: text(from.name) || (typeof p.from === "string" ? p.from : null), attachments: files });
    } else if (m.kind === "text") {
      out.push({ kind: "assistant", key: m.seq, text: text(p.text) });
    } else if (m.kind === "tool_call") {
      out.push({ kind: "line", key: m.seq, text: "▸ " + (text(p.title) || text(p.tool) || text(p.name)) });
    } else if (m.kind === "approval") {
      const decision = text(p.decision);
      out.push({ kind: "line", key: m.seq, text: "Approval · " + text(p.summary) + (decision ? " — " + decision : "") });
    } else if (m.kind === "marker") {
      out.push({ kind: "line", key: m.seq, text: text(p.text) || text(p.label) || text(p.kind) });
    } else if (m.kind === "image") {
      out.push({ kind: "line", key: m.seq, text: "[image]" });
    }
  }
  return out;
}

/** The Apps page's secrets toggle: how many of the declared secrets are missing, or that all are set. */
export function secretsToggleText(secrets: readonly { set: boolean }[]): string {
  const missing = secrets.filter((s) => !s.set).length;
  return missing > 0 ? `Secrets · ${missing} of ${secrets.length} missing` : `Secrets · ${secrets.length} set`;
}
