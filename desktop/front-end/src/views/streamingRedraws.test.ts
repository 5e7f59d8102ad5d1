// What each view selects of the sessions while answers stream: which events give it a new value
// (and so draw it again) and which keep the one it has. One table for every view that shows sessions
// beside a stream; the sidebar has its own beside it.
import { describe, expect, it } from "vitest";
import type { HostEvent } from "../protocol/events";
import { initialSummary, type SessionSummary } from "../store/sessionSummary";
import { namedSessions, settledSession } from "../store/keptSelectors";
import { waitingListSessions } from "../store/selectors";
import { takeIn } from "../store/testing/takeIn";
import { sendToSessions } from "./apps/frameRules";
import { projectScreenSessions } from "./grid/gridLayout";
import { paletteSessions } from "./palette/paletteRules";
import { footerSession } from "./session/sessionRules";

type Select = (state: { sessions: Record<string, SessionSummary> }) => unknown;

// By letter: the session's own view (header, notes, dialogs), the composer's footer, the project
// screen, the waiting list, the palette, the views that only name sessions (runs, permission rules),
// and an app's choice of session to send to.
const views: Record<string, () => Select> = {
  S: () => settledSession("a"),
  F: () => footerSession("a"),
  P: projectScreenSessions,
  W: waitingListSessions,
  K: paletteSessions,
  N: namedSessions,
  A: sendToSessions,
};

const s = (id: string, extra: Partial<SessionSummary> = {}): SessionSummary => ({ ...initialSummary(id, "p", id), ...extra });
const a = (type: string, fields: Record<string, unknown> = {}) => ({ type, sessionId: "a", ...fields }) as HostEvent;
const working = s("a", { state: "working", lastSeq: 5, lastReadSeq: 4, preview: "so far" });
const waiting = s("a", { state: "waiting_input", waitingSince: 500, lastSeq: 5, lastReadSeq: 4 });
const delta = (text: string) => a("message_delta", { seq: 5, role: "assistant", text });
const tokens = { inputTokens: 1, outputTokens: 2, cacheReadTokens: 0, cacheCreationTokens: 0 };

describe("what the views select while an answer streams", () => {
  // Each case: the summary of "a" before, what happens to it, the views that get a new value.
  it.each<[string, SessionSummary, HostEvent | ((x: SessionSummary) => SessionSummary), string]>([
    ["a delta into a working session", working, delta("more"), ""],
    ["a delta of a newer message", working, a("message_delta", { seq: 9, role: "assistant", text: "x" }), ""],
    ["reasoning with an estimate", working, a("reasoning_delta", { seq: 5, estTokens: 40 }), ""],
    ["an activity", working, a("activity", { activity: "compacting" }), ""],
    ["a plan", working, a("plan_update", { steps: [{ text: "step", status: "pending" }] }), ""],
    ["a usage update", working, a("usage_update", { tokens }), ""],
    ["a context update: the footer's gauge", working, a("context_update", { used: 10, window: 100, exactness: "exact" }), "F"],
    ["read while it works", working, (x) => ({ ...x, lastReadSeq: x.lastSeq }), ""],
    ["read while it waits: the waiting list's unread order", waiting, (x) => ({ ...x, lastReadSeq: x.lastSeq }), "W"],
    ["the first delta of a turn: it leaves the waiting list", waiting, delta("hi"), "SFW"],
    ["the turn's end: it joins the waiting list", working, a("turn_complete"), "SFW"],
    ["a new name while it works", working, a("session_title", { title: "Renamed", auto: false }), "SFPKNA"],
    ["a new name while it waits", waiting, a("session_title", { title: "Renamed", auto: false }), "SFPWKNA"],
    ["a question", working, a("question_request", { requestId: "q", questions: [] }), "SFW"],
  ])("%s", (_, before, change, redrawn) => {
    const next = typeof change === "function" ? change(before) : takeIn(before, change);
    expect(next).not.toBe(before);
    const first = { sessions: { a: before, b: s("b") } };
    const then = { sessions: { a: next, b: first.sessions.b } };
    const got = Object.entries(views)
      .filter(([, make]) => {
        const select = make();
        return select(first) !== select(then);
      })
      .map(([letter]) => letter)
      .join("");
    expect(got).toBe(redrawn);
  });
});
