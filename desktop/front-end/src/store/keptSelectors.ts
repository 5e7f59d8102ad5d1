// Selectors that keep giving what they gave while what a view draws of it stays alike. A streaming
// answer gives the sessions map, and the streaming session's summary, a new object at every delta,
// while most views draw nothing that changed; a selector that kept only the identity would redraw
// them all at each frame. Pure; page's loop.
import { sameSharedRecords } from "./sharedRecord";
import type { SessionSummary } from "./sessionSummary";

type Key = keyof SessionSummary;

/**
 * Fields of a summary that change with nearly every event of a streaming answer: the preview and
 * seq numbers at each delta, the activity, thinking tokens, plan, usage and context as the turn goes.
 */
export const STREAMING_FIELDS: readonly Key[] = ["preview", "lastSeq", "lastReadSeq", "activity", "thinkingTokens", "plan", "usage", "context"];

/** Whether two summaries agree on every field but `unshown`. */
export function sameBut(unshown: readonly Key[]): (a: SessionSummary, b: SessionSummary) => boolean {
  const skip = new Set<string>(unshown);
  return (a, b) => {
    if (a === b) return true;
    const keys = Object.keys(a) as Key[];
    if (keys.length !== Object.keys(b).length) return false;
    return keys.every((k) => skip.has(k) || a[k] === b[k]);
  };
}

/** Whether two summaries agree on `shown`. */
export function sameOn(shown: readonly Key[]): (a: SessionSummary, b: SessionSummary) => boolean {
  return (a, b) => a === b || shown.every((k) => a[k] === b[k]);
}

/**
 * A selector that keeps giving the value it gave while `alike(kept, next)` holds. It holds that
 * value, so each mounted view makes its own.
 */
export function keptSelector<S, T>(select: (state: S) => T, alike: (kept: T, next: T) => boolean): (state: S) => T {
  let kept: { value: T } | null = null;
  return (state) => {
    const next = select(state);
    if (kept === null || (kept.value !== next && !alike(kept.value, next))) kept = { value: next };
    return kept.value;
  };
}

/**
 * The sessions map, kept while it holds the same sessions in the same order, each pair `same`.
 * `same` tells whether a view draws two summaries alike, so that a summary alike to one alike to the
 * kept one is alike to the kept one too: each map is compared with the one the selector saw last, not
 * with the kept one, which a stream leaves further behind at every frame. Two versions of the store's
 * shared map are compared on the branches they do not share, a few sessions at a frame whatever their
 * number; a plain map (the store's before its first change) entry by entry.
 */
export function keptSessions(
  same: (a: SessionSummary, b: SessionSummary) => boolean,
): (state: { sessions: Record<string, SessionSummary> }) => Record<string, SessionSummary> {
  const alike = (a: Record<string, SessionSummary>, b: Record<string, SessionSummary>) => {
    const shared = sameSharedRecords(a, b, same);
    if (shared !== undefined) return shared;
    const ids = Object.keys(a);
    const next = Object.keys(b);
    return ids.length === next.length && ids.every((id, i) => id === next[i] && same(a[id]!, b[id]!));
  };
  let kept: Record<string, SessionSummary> | null = null;
  let seen: Record<string, SessionSummary> | null = null;
  return (state) => {
    const next = state.sessions;
    if (next !== seen) {
      if (kept === null || seen === null || !alike(seen, next)) kept = next;
      seen = next;
    }
    return kept!;
  };
}

/** One session's summary (undefined while there is none), kept while `same`. */
export function keptSession(
  sessionId: string,
  same: (a: SessionSummary, b: SessionSummary) => boolean,
): (state: { sessions: Record<string, SessionSummary> }) => SessionSummary | undefined {
  return keptSelector(
    (state) => state.sessions[sessionId],
    (a, b) => a !== undefined && b !== undefined && same(a, b),
  );
}

/**
 * One session's summary kept while only the fields a streaming answer changes change: for views
 * that draw none of them (a session's header, its dialogs).
 */
export function settledSession(sessionId: string) {
  return keptSession(sessionId, sameBut(STREAMING_FIELDS));
}

/** The sessions map kept while the same sessions have the same names: for views that name them. */
export function namedSessions() {
  return keptSessions(sameOn(["name"]));
}
