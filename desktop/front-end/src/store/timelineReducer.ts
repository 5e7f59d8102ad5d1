// How live events and stored messages become timeline items, and how a reloaded page is merged with the
// items already shown (no duplicates, no lost items), older pages prepended and long timelines trimmed.
// Pure; runs on the page's loop.
import type { HostEvent } from "../protocol/events";
import type { StoredMessage } from "../protocol/sessionRecords";
import {
  approvalSummary, compactionText, errorMarkText, handoffText, noticeMark, resetText,
  type ItemOf, type LocalNumbers, type TimelineItem,
} from "./timelineItems";

export const LIVE_OUTPUT_MAX = 4_000;
export const TRIM_KEEP = 50;

type Tool = ItemOf<"tool">;

function hasStored(items: TimelineItem[], seq: number | undefined): boolean {
  return seq !== undefined && items.some((item) => item.storedSeq === seq);
}

function findResultTarget(items: TimelineItem[], callId: string | undefined): number {
  if (callId !== undefined) {
    const byId = items.findIndex((i) => i.kind === "tool" && i.callId === callId);
    if (byId >= 0) return byId;
  }
  return items.findIndex((i) => i.kind === "tool" && i.callId === undefined && i.result === undefined);
}

function appendText(items: TimelineItem[], kind: "assistant" | "reasoning", text: string, seq: number | undefined, ids: LocalNumbers): TimelineItem[] {
  const last = items[items.length - 1];
  if (last && last.kind === kind && (seq === undefined || last.storedSeq === undefined || last.storedSeq === seq)) {
    const updated: TimelineItem = { ...last, text: last.text + text };
    if (updated.storedSeq === undefined && seq !== undefined) updated.storedSeq = seq;
    const out = items.slice();
    out[out.length - 1] = updated;
    return out;
  }
  const item: TimelineItem = { kind, text, seq: ids.next() };
  if (seq !== undefined) item.storedSeq = seq;
  return [...items, item];
}

function markFromEvent(event: HostEvent): { text: string; notice?: ItemOf<"mark">["notice"] } | null {
  switch (event.type) {
    case "compaction":
      return { text: compactionText(event.failed, event.reason, event.before, event.after) };
    case "handoff":
      return { text: handoffText(event.from) };
    case "conversation_reset":
      return { text: resetText(event.trigger) };
    case "error":
      return { text: errorMarkText(event.error.code, event.error.message) };
    case "notice":
      return noticeMark(event);
    default:
      return null;
  }
}

/** One event applied to one timeline. */
export function reduceTimeline(items: TimelineItem[], event: HostEvent, ids: LocalNumbers): TimelineItem[] {
  switch (event.type) {
    case "message_delta":
      return appendText(items, "assistant", event.text, event.seq, ids);
    case "reasoning_delta":
      return event.text ? appendText(items, "reasoning", event.text, event.seq, ids) : items;
    case "tool_call": {
      if (hasStored(items, event.seq)) return items;
      const item: Tool = {
        kind: "tool", seq: ids.next(), tool: event.summary.tool, title: event.summary.title,
        readOnly: event.summary.readOnly, callId: event.callId,
      };
      if (event.seq !== undefined) item.storedSeq = event.seq;
      return [...items, item];
    }
    case "tool_result": {
      const at = findResultTarget(items, event.callId);
      if (at < 0) return items;
      const { live: _live, ...rest } = items[at] as Tool;
      const out = [...items];
      out[at] = { ...rest, result: event.summary, ok: event.ok };
      return out;
    }
    case "tool_output_delta": {
      let at = items.findIndex((i) => i.kind === "tool" && i.callId === event.callId);
      if (at < 0) {
        for (let i = items.length - 1; i >= 0; i -= 1) {
          const item = items[i]!;
          if (item.kind === "tool" && item.callId === undefined && item.result === undefined) {
            at = i;
            break;
          }
        }
      }
      const target = items[at] as Tool | undefined;
      if (!target || target.result !== undefined) return items;
      const out = [...items];
      out[at] = { ...target, live: ((target.live ?? "") + event.text).slice(-LIVE_OUTPUT_MAX) };
      return out;
    }
    case "message_image": {
      const item: TimelineItem = { kind: "image", seq: ids.next(), mime: event.mime, data: event.data };
      if (event.path !== undefined) item.path = event.path;
      if (event.note !== undefined) item.note = event.note;
      return [...items, item];
    }
    case "approval_request": {
      const open = items.some((i) => i.kind === "approval" && i.requestId === event.requestId && i.decision === undefined);
      if (open || hasStored(items, event.seq)) return items;
      const item: TimelineItem = { kind: "approval", seq: ids.next(), requestId: event.requestId, summary: approvalSummary(event.detail) };
      if (event.seq !== undefined) item.storedSeq = event.seq;
      return [...items, item];
    }
    case "approval_resolved":
      if (!items.some((i) => i.kind === "approval" && i.requestId === event.requestId)) return items;
      return items.map((i) => (i.kind === "approval" && i.requestId === event.requestId ? { ...i, decision: event.decision } : i));
    case "user_message": {
      if (hasStored(items, event.seq)) return items;
      if (event.from === undefined && event.fromApp === undefined) {
        const at = items.findIndex((i) => i.kind === "user" && i.pending && i.text === event.text);
        if (at >= 0) {
          const out = [...items];
          out[at] = { ...(items[at] as ItemOf<"user">), pending: false, storedSeq: event.seq };
          return out;
        }
      }
      const item: ItemOf<"user"> = { kind: "user", seq: ids.next(), storedSeq: event.seq, text: event.text, pending: false };
      if (event.from) item.from = event.from;
      if (event.fromApp) item.fromApp = event.fromApp;
      if (event.attachments && event.attachments.length > 0) item.attachments = event.attachments;
      return [...items, item];
    }
    case "compaction":
    case "handoff":
    case "conversation_reset":
    case "notice":
    case "error": {
      if (hasStored(items, event.seq)) return items;
      const mark = markFromEvent(event);
      if (!mark) return items;
      const item: TimelineItem = { kind: "mark", seq: ids.next(), ...mark };
      if (event.seq !== undefined) item.storedSeq = event.seq;
      return [...items, item];
    }
    default:
      return items;
  }
}

function record(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}
const str = (value: unknown): string => (typeof value === "string" ? value : "");
const optStr = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);
const optNum = (value: unknown): number | undefined => (typeof value === "number" ? value : undefined);

const MARKER_TYPES = new Set(["compaction", "handoff", "error", "conversation_reset", "notice"]);

function markFromPayload(p: Record<string, unknown>): { text: string; notice?: ItemOf<"mark">["notice"] } | null {
  const type = p.type;
  if (typeof type === "string" && !MARKER_TYPES.has(type)) return null;
  switch (type) {
    case "handoff":
      return { text: handoffText(str(p.from)) };
    case "conversation_reset":
      return { text: resetText(optStr(p.trigger)) };
    case "error": {
      const error = record(p.error);
      return { text: errorMarkText(str(error.code), str(error.message)) };
    }
    case "notice": {
      const audience = p.audience === "you" || p.audience === "norvanta" ? p.audience : undefined;
      const items = Array.isArray(p.items) ? p.items.filter((i): i is string => typeof i === "string") : undefined;
      return noticeMark({
        text: str(p.text), from: optStr(p.from), label: optStr(p.label), audience, summary: optStr(p.summary), items,
        hint: optStr(p.hint),
      });
    }
    default:
      return { text: compactionText(p.failed === true, optStr(p.reason), optNum(p.before), optNum(p.after)) };
  }
}

/** One page of stored messages as items, in the host's order; each item numbered by its stored seq. */
export function storedToItems(messages: StoredMessage[]): TimelineItem[] {
  const items: TimelineItem[] = [];
  for (const m of messages) {
    const p = record(m.payload);
    const n = { seq: m.seq, storedSeq: m.seq };
    switch (m.kind) {
      case "text":
        if (m.role === "user") {
          const item: ItemOf<"user"> = { kind: "user", ...n, text: str(p.text), pending: false };
          const from = record(p.from);
          if (typeof from.sessionId === "string") item.from = { sessionId: from.sessionId, name: str(from.name) };
          const fromApp = record(p.fromApp);
          if (typeof fromApp.appId === "string") {
            item.fromApp = { appId: fromApp.appId, projectId: optStr(fromApp.projectId) ?? null, name: str(fromApp.name) };
          }
          if (Array.isArray(p.attachments) && p.attachments.length > 0) item.attachments = p.attachments as ItemOf<"user">["attachments"];
          items.push(item);
        } else {
          items.push({ kind: "assistant", ...n, text: str(p.text) });
        }
        break;
      case "reasoning":
        items.push({ kind: "reasoning", ...n, text: str(p.text) });
        break;
      case "marker": {
        const mark = markFromPayload(p);
        if (mark) items.push({ kind: "mark", ...n, ...mark });
        break;
      }
      case "tool_call": {
        const summary = record(p.summary);
        if (p.summary === undefined) break;
        const item: Tool = {
          kind: "tool", ...n, tool: str(summary.tool), title: str(summary.title), readOnly: summary.readOnly === true,
        };
        if (typeof p.callId === "string") item.callId = p.callId;
        items.push(item);
        break;
      }
      case "tool_result": {
        const at = findResultTarget(items, optStr(p.callId));
        if (at >= 0) items[at] = { ...(items[at] as Tool), result: str(p.summary), ok: p.ok === true };
        break;
      }
      case "image": {
        const item: TimelineItem = { kind: "image", ...n, mime: str(p.mime), data: str(p.data) };
        if (typeof p.path === "string") item.path = p.path;
        if (typeof p.note === "string") item.note = p.note;
        items.push(item);
        break;
      }
      default:
        break;
    }
  }
  return items;
}

function contentMatches(current: TimelineItem, slot: TimelineItem): boolean {
  if (current.kind === "user" && slot.kind === "user") {
    return current.pending && !slot.from && !slot.fromApp && slot.text === current.text;
  }
  if (current.kind === "image" && slot.kind === "image") {
    return current.data !== "" && current.mime === slot.mime && current.data === slot.data;
  }
  return current.kind === "mark" && slot.kind === "mark" && current.text === slot.text;
}

function mergeInto(current: TimelineItem, slot: TimelineItem): TimelineItem {
  if (
    (current.kind === "assistant" && slot.kind === "assistant") ||
    (current.kind === "reasoning" && slot.kind === "reasoning")
  ) {
    if (current.text.startsWith(slot.text)) return current;
  }
  const merged = { ...current, ...slot, seq: current.seq } as TimelineItem;
  if (current.kind === "user" && current.pending && merged.kind === "user") merged.pending = false;
  return merged;
}

/** A reloaded page merged with the current timeline. */
export function mergeReload(current: TimelineItem[], page: TimelineItem[], ids: LocalNumbers): TimelineItem[] {
  if (page.length === 0) return current;
  const first = page[0]!.storedSeq!;
  const lastStored = page[page.length - 1]!.storedSeq!;
  const slots: (TimelineItem | null)[] = [...page];
  const merged = new Set<number>();
  const slotBySeq = new Map<number, number>();
  page.forEach((item, i) => slotBySeq.set(item.storedSeq!, i));

  let boundary = -1;
  current.forEach((item, i) => {
    if (item.storedSeq !== undefined && item.storedSeq <= lastStored) boundary = i;
  });
  /** Merges `item` into the first free slot after `after` that holds the same content; gives the slot or -1. */
  const mergeByContent = (item: TimelineItem, after: number): number => {
    for (let s = after + 1; s < page.length; s += 1) {
      if (!merged.has(s) && contentMatches(item, page[s]!)) {
        slots[s] = mergeInto(item, page[s]!);
        merged.add(s);
        return s;
      }
    }
    return -1;
  };
  const keptApprovals: TimelineItem[] = [];
  // A pending message has no stored number yet, so newer stored items can land after it. It is never
  // dropped: the page confirms it by content, or it stays (after the slot of the item before it) until
  // the send's verdict.
  const keptPending: { item: TimelineItem; afterSlot: number }[] = [];
  let previousSlot = -1;
  for (const item of current.slice(0, boundary + 1)) {
    if (item.kind === "user" && item.pending) {
      const found = mergeByContent(item, previousSlot);
      if (found >= 0) previousSlot = found;
      else keptPending.push({ item, afterSlot: previousSlot });
      continue;
    }
    if (item.storedSeq === undefined || item.storedSeq < first) continue;
    const slot = slotBySeq.get(item.storedSeq);
    if (slot !== undefined) {
      if (!merged.has(slot)) {
        slots[slot] = mergeInto(item, page[slot]!);
        merged.add(slot);
      }
      previousSlot = Math.max(previousSlot, slot);
    } else if (item.kind === "approval") {
      keptApprovals.push(item);
    }
  }
  const newer: TimelineItem[] = [];
  const after = current.slice(boundary + 1);
  let lastMerged = merged.size > 0 ? Math.max(...merged) : -1;
  let matching = true;
  for (const item of after) {
    if (matching && item.storedSeq !== undefined) matching = false;
    if (matching) {
      const found = mergeByContent(item, lastMerged);
      if (found >= 0) {
        lastMerged = found;
        continue;
      }
    }
    newer.push(item);
  }
  const taken = new Set<number>();
  for (const s of merged) taken.add(slots[s]!.seq);
  for (const item of [...keptApprovals, ...keptPending.map((k) => k.item), ...newer]) taken.add(item.seq);
  const result: TimelineItem[] = keptPending.filter((k) => k.afterSlot < 0).map((k) => k.item);
  slots.forEach((slot, i) => {
    const item = slot!;
    result.push(!merged.has(i) && taken.has(item.seq) ? { ...item, seq: ids.next() } : item);
    for (const k of keptPending) if (k.afterSlot === i) result.push(k.item);
  });
  for (const approval of keptApprovals) {
    const at = result.findIndex((item) => item.storedSeq !== undefined && item.storedSeq > approval.storedSeq!);
    if (at < 0) result.push(approval);
    else result.splice(at, 0, approval);
  }
  return [...result, ...newer];
}

/** Older items placed in front, leaving out those already present and renumbering collisions. */
export function prependOlder(current: TimelineItem[], older: TimelineItem[], ids: LocalNumbers): TimelineItem[] {
  const stored = new Set(current.flatMap((i) => (i.storedSeq !== undefined ? [i.storedSeq] : [])));
  const numbers = new Set(current.map((i) => i.seq));
  const front = older
    .filter((i) => i.storedSeq === undefined || !stored.has(i.storedSeq))
    .map((i) => (numbers.has(i.seq) ? { ...i, seq: ids.next() } : i));
  return [...front, ...current];
}

/**
 * The newest 50 items from the first of them with a stored number, or null when nothing goes (none
 * has one). The item numbered `keep`, where a reader left the view, stays when it is older, with
 * everything after it: from the nearest stored item before it, which the next older page follows.
 */
export function trimTimeline(items: TimelineItem[], keep?: number): { items: TimelineItem[]; oldestSeq: number } | null {
  let from = Math.max(0, items.length - TRIM_KEEP);
  const at = keep === undefined ? -1 : items.findIndex((i) => i.seq === keep);
  if (at >= 0 && at < from) {
    let stored = at;
    while (stored >= 0 && items[stored]!.storedSeq === undefined) stored -= 1;
    if (stored >= 0) from = stored;
  }
  let start = from;
  while (start < items.length && items[start]!.storedSeq === undefined) start += 1;
  if (start === 0 || start === items.length) return null;
  return { items: items.slice(start), oldestSeq: items[start]!.storedSeq! };
}
