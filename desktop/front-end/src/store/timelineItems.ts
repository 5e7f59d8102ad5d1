// The items of a conversation timeline, the local number counter, and the one-line texts of marks and
// approvals. Pure; runs on the page's loop.
import type { ApprovalDetail, Attachment } from "../protocol/sessionRecords";

interface Numbered {
  seq: number;
  storedSeq?: number;
}

export interface NoticeDetails {
  head: string;
  from: string;
  body: string;
  audience?: "you" | "norvanta";
  summary?: string;
  original?: string;
  items?: string[];
  hint?: string;
}

export type TimelineItem = Numbered &
  (
    | {
        kind: "user";
        text: string;
        from?: { sessionId: string; name: string };
        fromApp?: { appId: string; projectId: string | null; name: string };
        attachments?: Attachment[];
        pending: boolean;
      }
    | { kind: "assistant"; text: string }
    | { kind: "reasoning"; text: string }
    | { kind: "tool"; tool: string; title: string; readOnly: boolean; callId?: string; result?: string; ok?: boolean; live?: string }
    | { kind: "image"; mime: string; data: string; path?: string; note?: string }
    | { kind: "approval"; requestId: string; summary: string; decision?: string }
    | { kind: "mark"; text: string; notice?: NoticeDetails }
  );

export type ItemOf<K extends TimelineItem["kind"]> = Extract<TimelineItem, { kind: K }>;

/** The front end's one counter of local item numbers. */
export class LocalNumbers {
  private last = 0;
  next(): number {
    this.last += 1;
    return this.last;
  }
  raise(to: number): void {
    if (to > this.last) this.last = to;
  }
  get current(): number {
    return this.last;
  }
}

export function formatCount(n: number): string {
  if (n < 1000) return String(n);
  return (Math.round(n / 100) / 10).toFixed(1) + "k";
}

export function compactionText(failed: boolean, reason?: string, before?: number, after?: number): string {
  if (failed) return "Compaction failed — " + (reason ?? "unknown reason");
  if (before !== undefined && after !== undefined) {
    return "Context compacted here · " + formatCount(before) + " → " + formatCount(after);
  }
  return "Earlier messages were compacted here";
}

export function handoffText(from: string): string {
  return 'Handed off from "' + from + '" — the note is kept with this session';
}

export function resetText(trigger?: string): string {
  return trigger === "clear"
    ? "Conversation cleared — the agent remembers nothing above this line"
    : "The agent started a new conversation here — it remembers nothing above this line";
}

export function errorMarkText(code: string, message: string): string {
  return code === "conversation_locked"
    ? "Could not open this conversation — " + message
    : "The agent could not finish this turn — " + message;
}

export interface NoticeFields {
  text: string;
  from?: string;
  label?: string;
  audience?: "you" | "norvanta";
  summary?: string;
  items?: string[];
  hint?: string;
}

export function noticeMark(n: NoticeFields): { text: string; notice?: NoticeDetails } {
  if (n.from === undefined) return { text: n.text };
  const head = n.label !== undefined ? n.from + " · " + n.label : n.from;
  const notice: NoticeDetails = { head, from: n.from, body: n.summary ?? n.text };
  if (n.audience !== undefined) notice.audience = n.audience;
  if (n.summary !== undefined) {
    notice.summary = n.summary;
    notice.original = n.text;
  }
  if (n.items !== undefined && n.items.length > 0) notice.items = n.items;
  if (n.hint !== undefined) notice.hint = n.hint;
  const audience = n.audience === "you" ? " · for you" : n.audience === "norvanta" ? " · for Norvanta" : "";
  return { text: head + audience + " — " + notice.body, notice };
}

/** The question of a "project_access" approval, also shown by the approval views. */
export function projectAccessQuestion(detail: Extract<ApprovalDetail, { kind: "project_access" }>): string {
  if (detail.access === "apps") {
    const what = detail.app ? "the app " + detail.app.name + " from " : "apps from ";
    return "Let " + detail.from.name + " use " + what + detail.to.name + "?";
  }
  return "Let " + detail.from.name + " ask " + detail.to.name + " to " + detail.text + "?";
}

export function approvalSummary(detail: ApprovalDetail): string {
  switch (detail.kind) {
    case "command":
      return detail.command;
    case "file_edit":
      return detail.path;
    case "capability":
      return detail.app.name + " wants to " + detail.text;
    case "project_access":
      return projectAccessQuestion(detail);
    case "other":
      return detail.raw;
  }
}
