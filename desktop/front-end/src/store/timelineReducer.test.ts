import { describe, expect, it } from "vitest";
import type { HostEvent } from "../protocol/events";
import type { StoredMessage } from "../protocol/sessionRecords";
import { LocalNumbers, formatCount, type TimelineItem } from "./timelineItems";
import { mergeReload, prependOlder, reduceTimeline, storedToItems, trimTimeline } from "./timelineReducer";

const ev = (e: Record<string, unknown>) => ({ sessionId: "s", ...e }) as HostEvent;
const summary = { tool: "Bash", title: "ls", readOnly: true, paths: [] };
function run(events: Record<string, unknown>[], start: TimelineItem[] = []) {
  const ids = new LocalNumbers();
  ids.raise(1000);
  return events.reduce((items, e) => reduceTimeline(items, ev(e), ids), start);
}
const msg = (seq: number, kind: string, payload: unknown, role = "assistant"): StoredMessage =>
  ({ sessionId: "s", seq, role, kind, payload, ts: 0 }) as StoredMessage;

describe("event reduction", () => {
  it("a delta with a new seq starts a new item; one without seq extends the last", () => {
    const items = run([
      { type: "message_delta", role: "assistant", text: "a", seq: 11 },
      { type: "message_delta", role: "assistant", text: "b" },
      { type: "message_delta", role: "assistant", text: "c", seq: 12 },
    ]);
    expect(items.map((i) => [i.kind, "text" in i ? i.text : "", i.storedSeq])).toEqual([
      ["assistant", "ab", 11], ["assistant", "c", 12],
    ]);
  });

  it("an item without a stored number takes the delta's seq", () => {
    const items = run([
      { type: "reasoning_delta", text: "x" },
      { type: "reasoning_delta", text: "y", seq: 4 },
      { type: "reasoning_delta" },
    ]);
    expect(items).toEqual([{ kind: "reasoning", text: "xy", seq: 1001, storedSeq: 4 }]);
  });

  it("completes the tool with the call id, else the oldest open one without an id", () => {
    const start: TimelineItem[] = [
      { kind: "tool", seq: 1, tool: "Bash", title: "a", readOnly: false },
      { kind: "tool", seq: 2, tool: "Bash", title: "b", readOnly: false },
    ];
    const items = run([{ type: "tool_result", callId: "zz", ok: true, summary: "done" }], start);
    expect(items[0]).toMatchObject({ result: "done", ok: true });
    expect(items[1]).not.toHaveProperty("result");
  });

  it("keeps the last 4,000 characters of live output and drops it with the result", () => {
    let items = run([{ type: "tool_call", callId: "c", summary }, { type: "tool_output_delta", callId: "c", text: "x".repeat(3000) }]);
    items = run([{ type: "tool_output_delta", callId: "c", text: "y".repeat(2000) }], items);
    const live = (items[0] as { live: string }).live;
    expect(live).toHaveLength(4000);
    expect(live.endsWith("y".repeat(2000))).toBe(true);
    items = run([{ type: "tool_result", callId: "c", ok: false, summary: "boom" }], items);
    expect(items[0]).not.toHaveProperty("live");
    expect(run([{ type: "tool_output_delta", callId: "c", text: "late" }], items)).toEqual(items);
  });

  it("confirms a pending user item by text, and makes a new item for a message from another session", () => {
    const start: TimelineItem[] = [{ kind: "user", seq: 5, text: "hi", pending: true }];
    const confirmed = run([{ type: "user_message", seq: 7, text: "hi" }], start);
    expect(confirmed).toEqual([{ kind: "user", seq: 5, storedSeq: 7, text: "hi", pending: false }]);
    const other = run([{ type: "user_message", seq: 7, text: "hi", from: { sessionId: "o", name: "O" } }], start);
    expect(other).toHaveLength(2);
    expect(run([{ type: "user_message", seq: 7, text: "again" }], confirmed)).toEqual(confirmed);
  });

  it.each([
    [{ type: "compaction", failed: true }, "Compaction failed — unknown reason"],
    [{ type: "compaction", before: 12_345, after: 999 }, "Context compacted here · 12.3k → 999"],
    [{ type: "compaction" }, "Earlier messages were compacted here"],
    [{ type: "handoff", from: "Old" }, 'Handed off from "Old" — the note is kept with this session'],
    [{ type: "conversation_reset", trigger: "clear" }, "Conversation cleared — the agent remembers nothing above this line"],
    [{ type: "conversation_reset" }, "The agent started a new conversation here — it remembers nothing above this line"],
    [{ type: "error", error: { code: "conversation_locked", message: "busy" } }, "Could not open this conversation — busy"],
    [{ type: "error", error: { code: "internal", message: "x" } }, "The agent could not finish this turn — x"],
    [{ type: "notice", level: "info", text: "plain" }, "plain"],
    [{ type: "notice", level: "info", text: "long text", from: "Lead", label: "review", audience: "you", summary: "short" }, "Lead · review · for you — short"],
  ])("mark %j reads %s", (event, text) => {
    expect(run([event])[0]).toMatchObject({ kind: "mark", text });
  });

  it("an approval item is made once per open request and takes its decision", () => {
    const request = { type: "approval_request", requestId: "r", detail: { kind: "capability", app: { appId: "a", projectId: null, name: "Notes" }, capability: "net", text: "go online" } };
    const items = run([request, request, { type: "approval_resolved", requestId: "r", decision: "deny" }]);
    expect(items).toEqual([{ kind: "approval", seq: 1001, requestId: "r", summary: "Notes wants to go online", decision: "deny" }]);
  });

  it("formats counts", () => {
    expect([0, 999, 1000, 12_345].map(formatCount)).toEqual(["0", "999", "1.0k", "12.3k"]);
  });
});

describe("stored messages", () => {
  it("become items numbered by their seq; unknown markers and approvals give none", () => {
    const items = storedToItems([
      msg(1, "text", { text: "hi" }, "user"),
      msg(2, "tool_call", { callId: "c", summary: { tool: "Bash", title: "ls" } }),
      msg(3, "tool_result", { callId: "c", ok: true, summary: "ok" }),
      msg(4, "marker", { type: "party" }),
      msg(5, "marker", {}),
      msg(6, "approval", { requestId: "r" }),
      msg(7, "image", { mime: "image/png" }),
    ]);
    expect(items).toEqual([
      { kind: "user", seq: 1, storedSeq: 1, text: "hi", pending: false },
      { kind: "tool", seq: 2, storedSeq: 2, tool: "Bash", title: "ls", readOnly: false, callId: "c", result: "ok", ok: true },
      { kind: "mark", seq: 5, storedSeq: 5, text: "Earlier messages were compacted here" },
      { kind: "image", seq: 7, storedSeq: 7, mime: "image/png", data: "" },
    ]);
  });
});

describe("merging a reload", () => {
  const ids = () => {
    const n = new LocalNumbers();
    n.raise(100);
    return n;
  };
  const page = (...items: [number, string][]) =>
    storedToItems(items.map(([seq, text]) => msg(seq, "text", { text })));

  it("keeps a streamed reply that is ahead of the store", () => {
    const current: TimelineItem[] = [{ kind: "assistant", seq: 50, storedSeq: 3, text: "Hello wor" }];
    const merged = mergeReload(current, page([2, "x"], [3, "Hello"]), ids());
    expect(merged).toEqual([
      { kind: "assistant", seq: 2, storedSeq: 2, text: "x" },
      { kind: "assistant", seq: 50, storedSeq: 3, text: "Hello wor" },
    ]);
  });

  it("confirms a pending user item found after the last stored item, and keeps newer items", () => {
    const current: TimelineItem[] = [
      { kind: "assistant", seq: 50, storedSeq: 1, text: "a" },
      { kind: "user", seq: 60, text: "go", pending: true },
      { kind: "mark", seq: 61, text: "local note" },
    ];
    const p = storedToItems([msg(1, "text", { text: "a" }), msg(2, "text", { text: "go" }, "user")]);
    const merged = mergeReload(current, p, ids());
    expect(merged).toEqual([
      { kind: "assistant", seq: 50, storedSeq: 1, text: "a" },
      { kind: "user", seq: 60, storedSeq: 2, text: "go", pending: false },
      { kind: "mark", seq: 61, text: "local note" },
    ]);
  });

  it("keeps a live approval and places it by its stored number", () => {
    const current: TimelineItem[] = [
      { kind: "assistant", seq: 1, storedSeq: 1, text: "a" },
      { kind: "approval", seq: 70, storedSeq: 2, requestId: "r", summary: "ls" },
      { kind: "assistant", seq: 3, storedSeq: 3, text: "b" },
    ];
    const merged = mergeReload(current, page([1, "a"], [3, "b"]), ids());
    expect(merged.map((i) => i.storedSeq)).toEqual([1, 2, 3]);
  });

  it("renumbers an unmerged slot whose number collides with a newer item", () => {
    const current: TimelineItem[] = [{ kind: "mark", seq: 2, text: "local" }];
    const merged = mergeReload(current, page([2, "x"]), ids());
    expect(merged).toEqual([
      { kind: "assistant", seq: 101, storedSeq: 2, text: "x" },
      { kind: "mark", seq: 2, text: "local" },
    ]);
  });

  it("leaves the timeline alone for an empty page", () => {
    const current: TimelineItem[] = [{ kind: "mark", seq: 2, text: "local" }];
    expect(mergeReload(current, [], ids())).toBe(current);
  });

  it("prepends older items without duplicates", () => {
    const current = page([3, "c"], [4, "d"]);
    const merged = prependOlder(current, page([2, "b"], [3, "c"]), ids());
    expect(merged.map((i) => i.storedSeq)).toEqual([2, 3, 4]);
  });
});

describe("trimming", () => {
  it("keeps the newest 50 from the first with a stored number", () => {
    const items: TimelineItem[] = Array.from({ length: 150 }, (_, i) => ({ kind: "assistant", seq: i + 1, storedSeq: i + 1, text: "" }));
    items[100] = { kind: "mark", seq: 101, text: "no stored number" };
    const trimmed = trimTimeline(items)!;
    expect(trimmed.items).toHaveLength(49);
    expect(trimmed.oldestSeq).toBe(102);
    expect(trimTimeline([{ kind: "mark", seq: 1, text: "x" }])).toBeNull();
  });

  it.each([
    ["an older item with a stored number", 30, 30],
    ["an older item without one, from the stored item before it", 41, 40],
    ["an item among the newest 50", 120, 102],
    ["an item no longer there", 999, 102],
  ])("keeps the reader's place at %s", (_, keep, oldest) => {
    const items: TimelineItem[] = Array.from({ length: 150 }, (_, i) => ({ kind: "assistant", seq: i + 1, storedSeq: i + 1, text: "" }));
    items[40] = { kind: "mark", seq: 41, text: "no stored number" };
    items[100] = { kind: "mark", seq: 101, text: "no stored number" };
    const trimmed = trimTimeline(items, keep)!;
    expect(trimmed.oldestSeq).toBe(oldest);
    expect(trimmed.items[0]).toBe(items[oldest - 1]);
    expect(trimmed.items.at(-1)).toBe(items[149]);
  });

  it("trims nothing when the reader's place is the first item", () => {
    const items: TimelineItem[] = Array.from({ length: 150 }, (_, i) => ({ kind: "assistant", seq: i + 1, storedSeq: i + 1, text: "" }));
    expect(trimTimeline(items, 1)).toBeNull();
  });
});
