// The conversation stream of one session: a virtual list keyed by seq that follows the bottom while
// the agent streams unless the user scrolled up, comes back to the reader's place when the session
// is opened again (settling over a few frames while hidden), pins the latest user message above the
// top edge, loads older pages near the top keeping the visual place, and ends with the approval and
// question cards and the activity row. Runs on the page's loop.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { defaultRangeExtractor, observeElementOffset, useVirtualizer, type Range, type VirtualItem } from "@tanstack/react-virtual";
import { useApp, useCapability, usePlatform } from "../../platform/context";
import type { ItemOf, TimelineItem } from "../../store/timelineItems";
import { ApprovalCard } from "../approvals/ApprovalCard";
import { QuestionCard } from "../approvals/QuestionCard";
import { ActivityRow } from "./ActivityRow";
import { Row, type RowContext } from "./Rows";
import { HYSTERESIS, onScroll, scrollKey, STICK_WITHIN, type StickState } from "./stick";
import { pinnedIndex, StickyUser } from "./StickyUser";
import { useFramed } from "./useFramed";
import "./stream.css";

const emptyItems: TimelineItem[] = [];
const noRows: number[] = [];
export const ROW_ESTIMATE = 64;
export const OVERSCAN = 12;
const TOUCH_MS = 500;
const STILL_FRAMES = 6;
const SETTLE_FRAMES = 30;
const MAX_SETTLE_COMMITS = 8;
const OLDER_WITHIN = 300;
const USER_KEYS = new Set(["PageUp", "ArrowUp", "Home"]);

function rowKeys(items: TimelineItem[]): string[] {
  const seen = new Set<number>();
  return items.map((item, i) => {
    if (!seen.has(item.seq)) {
      seen.add(item.seq);
      return String(item.seq);
    }
    return item.seq + "@" + i;
  });
}

/** The call ids of a session's live inline app views, one per line (a stable selection). */
function liveViewCalls(views: Record<string, { state: string }> | undefined): string {
  return Object.entries(views ?? {}).flatMap(([callId, v]) => (v.state === "live" ? [callId] : [])).sort().join("\n");
}

function isTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  return !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable);
}

/** A control in a row that acts on the key itself instead of scrolling: a choice list, or Space on a button. */
function takesKey(target: EventTarget, key: string): boolean {
  const el = target as HTMLElement;
  return el.tagName === "SELECT" || (key === " " && (el.tagName === "BUTTON" || el.tagName === "SUMMARY"));
}

/** A box of its own between the target and the list that scrolls the way asked, before the list does. */
function boxTakes(target: EventTarget, list: HTMLElement, down: boolean): boolean {
  for (let n = target instanceof Element ? target : null; n && n !== list; n = n.parentElement) {
    if (!down && n.scrollTop > 0) return true;
    if (down && n.scrollTop + n.clientHeight < n.scrollHeight - 1 && /auto|scroll/.test(getComputedStyle(n).overflowY)) return true;
  }
  return false;
}

/**
 * Where the list starts before anything is measured, from estimated row heights: the bottom of
 * the rows (less a view's height), or the saved place of the reader when there is one.
 */
export function openingOffset(items: TimelineItem[], anchor: { seq: number; offset: number } | undefined, viewHeight: number): number {
  if (anchor) {
    const index = items.findIndex((i) => i.seq === anchor.seq);
    if (index >= 0) return Math.max(0, index * ROW_ESTIMATE + anchor.offset);
  }
  return Math.max(0, items.length * ROW_ESTIMATE - viewHeight);
}

/**
 * The height of the stream last shown (the waiting list of a session opening included). A list
 * opening takes it for its first render, which draws the rows of that height from estimates: the
 * window's height would draw rows the view has no room for.
 */
let lastViewHeight = 0;
const viewHeight = () => lastViewHeight || window.innerHeight;
/** How far below the list's top its rows began when it last showed the older-messages button. */
let lastButtonRoom = 0;

// A fresh list per session: row sizes and scroll state belong to one conversation. Memoised, so
// that the session view re-rendering for every change of the session's summary (each streamed
// delta) does not render the list again; the list reads its own state.
// Until the session's first page is in, the list waits in an instance of its own: the one made
// with the page starts at the page's end instead of drawing its top rows first.
export const Stream = memo(function Stream({ sessionId }: { sessionId: string }) {
  const waiting = useApp((s) => s.history[sessionId] === undefined);
  return <SessionStream key={waiting ? sessionId + ":waiting" : sessionId} sessionId={sessionId} />;
});

function SessionStream({ sessionId }: { sessionId: string }) {
  const { store } = usePlatform();
  const modifiersScroll = useCapability("modifiersScroll");
  const items = useFramed((s) => s.chat[sessionId] ?? emptyItems);
  const history = useApp((s) => s.history[sessionId]);
  const approval = useApp((s) => s.sessions[sessionId]?.pendingApproval ?? null);
  const questions = useApp((s) => s.sessions[sessionId]?.pendingQuestions);
  const projectId = useApp((s) => s.sessions[sessionId]?.projectId ?? null);
  const working = useApp((s) => s.sessions[sessionId]?.state === "working");
  const root = useApp((s) => (projectId ? s.projects[projectId]?.path ?? null : null));
  const scroller = useRef<HTMLDivElement>(null);
  const stick = useRef<StickState>({ sticking: store.getState().stickToBottom[sessionId] ?? true, high: 0 });
  const touched = useRef(0);
  const held = useRef(false);
  const lastTop = useRef(0);
  const [settling, setSettling] = useState(() => items.length > 0);
  const settlingRef = useRef(settling);
  settlingRef.current = settling;

  const keys = useMemo(() => rowKeys(items), [items]);
  // Rows holding a live app view stay rendered wherever they are, so their frames never reload;
  // the view closes itself once scrolled far away.
  const liveCalls = useApp((s) => liveViewCalls(s.inlineViews[sessionId]));
  const liveRows = useMemo(() => {
    if (liveCalls === "") return noRows;
    const calls = new Set(liveCalls.split("\n"));
    return items.flatMap((it, i) => (it.kind === "tool" && it.callId && calls.has(it.callId) ? [i] : []));
  }, [items, liveCalls]);
  // An opening list draws the rows its first screen shows, without the rows beyond the view's
  // edges: those come once that screen was painted. Meanwhile the rows drawn above the view as the
  // list settles stay drawn, so that none is made twice.
  const [roomy, setRoomy] = useState(!settling);
  const openingStart = useRef<number | null>(null);
  // The row the reader's saved place is measured from is drawn while the list settles, even where
  // the guessed heights of the rows above put it outside the view: the place is known only once that
  // row has its real height, and measuring it after the list stood still would move the view.
  const anchorRow = useRef<number | null>(null);
  if (anchorRow.current === null) {
    const anchor = stick.current.sticking ? undefined : store.getState().scrollAnchor[sessionId];
    anchorRow.current = anchor ? items.findIndex((i) => i.seq === anchor.seq) : -1;
  }
  // The rows begin below what stands above them in the list (the older-messages button): the
  // virtualiser is told how far, so that its rows' places, and every place reckoned from them, are
  // the list's own. It is measured after each commit; a list opening with the button takes the
  // button's height last measured.
  const [rowsStart, setRowsStart] = useState(() => (history?.more ? lastButtonRoom : 0));
  const rangeExtractor = useMemo(() => {
    const withLive =
      liveRows.length === 0 ? defaultRangeExtractor : (range: Range) => [...new Set([...defaultRangeExtractor(range), ...liveRows])].sort((a, b) => a - b);
    if (roomy) return withLive;
    return (range: Range) => {
      const anchored = anchorRow.current !== null && anchorRow.current >= 0 ? anchorRow.current : range.startIndex;
      const startIndex = Math.min(range.startIndex, anchored, openingStart.current ?? range.startIndex);
      openingStart.current = startIndex;
      return withLive({ ...range, startIndex });
    };
  }, [liveRows, roomy]);
  useEffect(() => {
    if (settling || roomy) return;
    // A frame's callbacks run before it paints; a task queued from one runs after.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => (timer = setTimeout(() => setRoomy(true), 0)));
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [settling, roomy]);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  // The virtualiser keeps its own idea of the scroll position, learnt from scroll events, which
  // come a frame after a write. Rows measured in between are made up for from that old position,
  // which would undo a place the view just set; so the view tells it of its own writes at once.
  const tellOffset = useRef<((offset: number, isScrolling: boolean) => void) | null>(null);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_ESTIMATE,
    // The first render already draws the rows the opening settles on (the last page's end, or the
    // saved place), not the top ones it would throw away a frame later.
    initialOffset: () => rowsStart + openingOffset(items, stick.current.sticking ? undefined : store.getState().scrollAnchor[sessionId], viewHeight()),
    initialRect: { width: 0, height: viewHeight() },
    scrollMargin: rowsStart,
    overscan: roomy ? OVERSCAN : 0,
    rangeExtractor,
    getItemKey: (i) => keys[i] ?? i,
    observeElementOffset: (instance, tell) => {
      tellOffset.current = tell;
      const stop = observeElementOffset(instance, tell);
      return () => {
        if (tellOffset.current === tell) tellOffset.current = null;
        stop?.();
      };
    },
  });
  const scrollTo = (el: HTMLElement, top: number) => {
    el.scrollTop = top;
    tellOffset.current?.(el.scrollTop, false);
  };
  // Measurements as they are now: rows measured since the last render are only built in on demand.
  const rowsNow = () => {
    virtualizer.getTotalSize();
    return virtualizer.measurementsCache;
  };
  // A reader's scroll under way, from the input that starts it until the list stood still for a few
  // frames: counted in frames, not time, as on a stalled page a scroll's first step comes long after
  // its input, and a smooth one goes on over frames that may come slowly. The animation frame that
  // watches it, 0 when there is none.
  const readerFrame = useRef(0);
  const userScrolling = () => held.current || Date.now() - touched.current < TOUCH_MS || readerFrame.current !== 0;
  // Rows of an older page not sized yet: their first real height is part of what was put in front
  // of the reader, so it is made up for even while the user scrolls.
  const unsized = useRef(new Set<string>());
  // Rows measured above the view move the content; the list makes up for it unless the user is
  // scrolling, whose own movement wins. A row measured again that spans the top edge changed below
  // it (a streaming answer grows at its end): making up for that would drag the view down with
  // every delta, and end a scroll of the reader's that has not shown yet. A list that follows the
  // bottom goes to the new bottom after the commit anyway; making up there would be cut short at
  // the old bottom, and the virtualiser writes such a place again once the list has grown, which
  // may be after the reader scrolled up, taking their scroll back down.
  virtualizer.shouldAdjustScrollPositionOnItemSizeChange = (item, _delta, instance) => {
    const older = unsized.current.delete(String(item.key));
    const offset = instance.scrollOffset ?? 0;
    const above = instance.itemSizeCache.has(item.key) ? item.end <= offset : item.start < offset;
    return above && (older || (!userScrolling() && !stick.current.sticking));
  };
  useLayoutEffect(() => {
    const height = virtualizer.scrollRect?.height;
    if (height) lastViewHeight = height;
  });
  const ctx: RowContext = useMemo(() => ({ sessionId, root, projectId }), [sessionId, root, projectId]);
  const total = virtualizer.getTotalSize();

  // Older rows put in front: the row at the top edge stays where it was on screen. The place is
  // taken from the previous render and set as an absolute position, so it holds whether or not the
  // virtualiser has already moved the view itself. The rows sit below the older-messages button,
  // which goes with the last page (a render before that page shows): its height counts as well, as
  // it is now, which the virtualiser learns only with the next render.
  const rowsEl = useRef<HTMLDivElement>(null);
  const place = useRef<{ head: string | undefined; at: number; key: string; into: number } | null>(null);
  // After every commit; the rows' start is set only when it moved, so this comes to rest.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const at = rowsEl.current ? rowsEl.current.offsetTop - el.offsetTop : 0;
    const shift = at - virtualizer.options.scrollMargin;
    const was = place.current;
    if (was && !stick.current.sticking && (keys[0] !== was.head || at !== was.at)) {
      for (const key of keys.slice(0, Math.max(0, keys.indexOf(was.head ?? "")))) unsized.current.add(key);
      const index = keys.indexOf(was.key);
      const start = index >= 0 ? rowsNow()[index]?.start : undefined;
      const target = start === undefined ? undefined : start + shift + was.into;
      if (target !== undefined && Math.abs(el.scrollTop - target) > 0.5) scrollTo(el, target);
    }
    const top = el.scrollTop - shift;
    const first = rowsNow().find((m) => m.end > top);
    place.current = first ? { head: keys[0], at, key: String(first.key), into: top - first.start } : null;
    if (history?.more && at > 0) lastButtonRoom = at;
    if (at !== rowsStart) setRowsStart(at);
  });

  // Content grew: follow the bottom unless the user just scrolled up. While the user scrolls the
  // view is theirs: a wheel scrolls smoothly over the next frames, and a write to the position
  // before it has moved far would end that scroll where it began. A position moved up since by
  // something else (the focus brought a control of a row into view) counts as its scroll event will,
  // which comes only with the next frame: going to the bottom first would take that place away.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || settlingRef.current || !stick.current.sticking) return;
    if (userScrolling()) {
      if (el.scrollTop < stick.current.high - HYSTERESIS) {
        stick.current = { sticking: false, high: el.scrollTop };
        store.getState().setStickToBottom(sessionId, false);
      }
      return;
    }
    const moved = onScroll(stick.current, el.scrollTop, el.scrollHeight, el.clientHeight);
    if (!moved.sticking) {
      stick.current = moved;
      store.getState().setStickToBottom(sessionId, false);
      return;
    }
    scrollTo(el, el.scrollHeight);
    const frame = requestAnimationFrame(() => {
      if (stick.current.sticking && !userScrolling() && el.scrollHeight - el.clientHeight - el.scrollTop <= STICK_WITHIN) scrollTo(el, el.scrollHeight);
    });
    return () => cancelAnimationFrame(frame);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [total, items, approval, questions]);

  // Opening: settle at the bottom or at the saved anchor while hidden. Each commit is checked as
  // well as each frame: rows measured in a commit render again before the browser paints, so the
  // list usually stands at its place within the frame its page arrived in, instead of a few frames
  // later; the frames remain for what only settles later (an image, a row that grows by itself).
  const drawn = virtualizer.getVirtualItems();
  // The answer growing at the end stands in the flow, below the rows' top by its start, and the
  // rows' box ends with it, so that what follows the rows (the working row, a card) moves with it in
  // the frame it changes: placed like the others, it would reach over them by what it grew since the
  // virtualiser last measured it, which at the pace of a fast stream is a line or more in every
  // frame, and leave a gap above them for a few frames when it shrinks (cut to the long-text form).
  const lastDrawn = drawn.length > 0 ? drawn[drawn.length - 1] : undefined;
  const growingRow = working && lastDrawn?.index === items.length - 1 ? lastDrawn : undefined;
  const settleCommit = useRef<((drawn: readonly VirtualItem[]) => void) | null>(null);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || !settling) return;
    const anchor = stick.current.sticking ? undefined : store.getState().scrollAnchor[sessionId];
    let frames = 0;
    let last = Number.NaN;
    let frame = 0;
    let commits = 0;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      cancelAnimationFrame(frame);
      settleCommit.current = null;
      // Scrolls while settling are the list's own and were not counted: the place it settled on is
      // where a reader's first scroll up starts from.
      if (stick.current.sticking) stick.current = { sticking: true, high: el.scrollTop };
      el.removeEventListener("wheel", finish, true);
      el.removeEventListener("pointerdown", finish, true);
      el.removeEventListener("keydown", finish, true);
      setSettling(false);
    };
    /** Puts the view at its place; true when it is there (the place may still move). */
    const put = (): boolean => {
      if (anchor) {
        const index = itemsRef.current.findIndex((i) => i.seq === anchor.seq);
        if (index < 0) {
          finish();
          return false;
        }
        const row = virtualizer.measurementsCache[index];
        const target = (row?.start ?? 0) + anchor.offset;
        const still = target === last;
        last = target;
        scrollTo(el, target);
        const sized = row !== undefined && virtualizer.itemSizeCache.has(row.key);
        return still && sized && Math.abs(el.scrollTop - target) <= 1;
      }
      const there = el.scrollHeight - el.clientHeight - el.scrollTop <= STICK_WITHIN;
      scrollTo(el, el.scrollHeight);
      return there;
    };
    const step = () => {
      frames += 1;
      commits = 0;
      // The first frame's place is from estimates: it counts only from the second on.
      if (put() && frames > 1) return finish();
      if (done) return;
      if (frames >= SETTLE_FRAMES) return finish();
      frame = requestAnimationFrame(step);
    };
    // A commit whose rows were all measured when it rendered, and whose range the place did not
    // change, drew the rows at their real places: the view stands where it settles. A few such
    // checks a frame at most, so that a list that keeps changing leaves the rest to the frames.
    settleCommit.current = (rendered) => {
      if (done || (commits += 1) > MAX_SETTLE_COMMITS) return;
      const measured = rendered.every((v) => virtualizer.itemSizeCache.has(v.key));
      put();
      if (done || !measured || virtualizer.getVirtualItems() !== rendered) return;
      if (anchor ? put() : el.scrollHeight - el.clientHeight - el.scrollTop <= STICK_WITHIN) finish();
    };
    el.addEventListener("wheel", finish, true);
    el.addEventListener("pointerdown", finish, true);
    el.addEventListener("keydown", finish, true);
    step();
    return finish;
    // only when the session opens
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useLayoutEffect(() => settleCommit.current?.(drawn));

  // Leaving: remember whether the view followed the bottom, and otherwise where the reader was.
  useEffect(
    () => () => {
      const s = store.getState();
      s.setStickToBottom(sessionId, stick.current.sticking);
      if (stick.current.sticking) return;
      const top = lastTop.current;
      const first = virtualizer.measurementsCache.find((m) => m.end > top);
      const item = first ? itemsRef.current[first.index] : undefined;
      if (first && item) s.setScrollAnchor(sessionId, { seq: item.seq, offset: top - first.start });
    },
    [store, sessionId, virtualizer],
  );

  // Near the top with more history: the next older page comes by itself.
  const loadIfNearTop = () => {
    const el = scroller.current;
    const h = store.getState().history[sessionId];
    if (!el || settlingRef.current || !h?.more || h.loading || itemsRef.current.length === 0) return;
    // A page that arrived but is not on screen yet (it shows on the next frame) is not asked again.
    // Only the front of the list tells: while an answer streams its end changes at every delta.
    if (store.getState().chat[sessionId]?.[0] !== itemsRef.current[0]) return;
    if (el.scrollTop < OLDER_WITHIN) void store.getState().loadOlder(sessionId);
  };
  useEffect(loadIfNearTop, [history?.loading, history?.more, settling, items, store, sessionId]);

  const handleScroll = () => {
    const el = scroller.current;
    if (!el) return;
    lastTop.current = el.scrollTop;
    if (settlingRef.current) return;
    const next = onScroll(stick.current, el.scrollTop, el.scrollHeight, el.clientHeight);
    if (next.sticking !== stick.current.sticking) store.getState().setStickToBottom(sessionId, next.sticking);
    stick.current = next;
    loadIfNearTop();
  };
  const touch = () => (touched.current = Date.now());
  const readerScroll = (el: HTMLElement) => {
    cancelAnimationFrame(readerFrame.current);
    let last = el.scrollTop;
    let still = 0;
    const step = () => {
      if (el.scrollTop !== last) {
        last = el.scrollTop;
        still = 0;
      } else if ((still += 1) >= STILL_FRAMES) {
        readerFrame.current = 0;
        // Back at the bottom: what the content grew by while the reader's scroll went there.
        if (stick.current.sticking && !settlingRef.current && !userScrolling()) el.scrollTop = el.scrollHeight;
        return;
      }
      readerFrame.current = requestAnimationFrame(step);
    };
    readerFrame.current = requestAnimationFrame(step);
  };
  useEffect(() => () => cancelAnimationFrame(readerFrame.current), []);
  // A wheel up or a scroll key scrolls smoothly over the next frames, the first of which can come
  // long after the input on a stalled page; a write to the position before then ends that scroll
  // where it began. So the input itself lets go of the bottom, not the scroll it starts, unless it
  // scrolls a box of its own inside a row or the list has nowhere to go up to; and the scroll is the
  // reader's until it stopped, whose rows measured on the way above the view move nothing.
  const scrollUp = (target: EventTarget) => {
    const el = scroller.current;
    if (!el || el.scrollTop <= 0 || boxTakes(target, el, false)) return;
    readerScroll(el);
    if (!stick.current.sticking) return;
    stick.current = { sticking: false, high: el.scrollTop };
    store.getState().setStickToBottom(sessionId, false);
  };
  // End asks for the bottom: the list follows it again at once. Its smooth scroll aims at the
  // bottom as it was on the key, which the content may have left behind by the time it gets there.
  const toBottom = (target: EventTarget) => {
    const el = scroller.current;
    if (!el || boxTakes(target, el, true)) return;
    if (el.scrollHeight - el.clientHeight - el.scrollTop > 1) readerScroll(el);
    if (stick.current.sticking) return;
    stick.current = { sticking: true, high: el.scrollTop };
    store.getState().setStickToBottom(sessionId, true);
  };

  // The pinned user message: the latest one starting above the view's top edge.
  const userRows = useMemo(() => items.flatMap((it, i) => (it.kind === "user" ? [i] : [])), [items]);
  const top = virtualizer.scrollOffset ?? 0;
  const startOf = (row: number) => virtualizer.measurementsCache[row]?.start ?? rowsStart + row * ROW_ESTIMATE;
  const pinned = settling ? -1 : pinnedIndex(userRows, startOf, top);
  const pinnedItem = pinned >= 0 ? (items[userRows[pinned]] as ItemOf<"user">) : null;
  const nextUser = pinned >= 0 && pinned + 1 < userRows.length ? startOf(userRows[pinned + 1]) - top : null;

  useEffect(() => {
    const up = () => (held.current = false);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
    return () => {
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
    };
  }, []);

  return (
    <div className="nv-stream-wrap">
      {pinnedItem && <StickyUser item={pinnedItem} nextStart={nextUser} />}
      <div
        className={"nv-stream" + (settling ? " nv-settling" : "")}
        ref={scroller}
        onScroll={handleScroll}
        onWheel={(e) => {
          if (e.deltaY >= 0 || (e.ctrlKey && !modifiersScroll)) return;
          touch();
          scrollUp(e.target);
        }}
        onPointerDown={() => {
          held.current = true;
          touch();
        }}
        onTouchStart={touch}
        onKeyDown={(e) => {
          if (isTextField(e.target)) return;
          if (USER_KEYS.has(e.key) || (e.key === " " && e.shiftKey)) touch();
          // A key the page or a control in a row took scrolls nothing.
          const asked = e.defaultPrevented || takesKey(e.target, e.key) ? null : scrollKey(e, modifiersScroll);
          if (asked === "up") scrollUp(e.target);
          else if (asked === "bottom") toBottom(e.target);
        }}
        data-testid="stream"
        tabIndex={-1}
      >
        {history?.more && (
          <button type="button" className="nv-older" onClick={() => void store.getState().loadOlder(sessionId)}>
            {history.loading ? "Loading earlier messages…" : "Load earlier messages"}
          </button>
        )}
        {items.length === 0 && history !== undefined && !history.loading && !approval && !questions?.length && (
          <p className="nv-empty-stream" data-testid="empty-stream">No messages yet — write below to start.</p>
        )}
        <div
          className="nv-rows"
          ref={rowsEl}
          style={growingRow ? { paddingTop: growingRow.start - virtualizer.options.scrollMargin } : { height: total }}
        >
          {drawn.map((v) => {
            const item = items[v.index];
            // Rows are placed by their offset, not a transform: a transform gives each row a
            // property node of its own, and Chromium's compositor update, which runs over all of them
            // in every frame an answer streams, took about twice as long with them.
            return (
              <div
                key={v.key}
                data-index={v.index}
                data-seq={item.seq}
                ref={virtualizer.measureElement}
                className={"nv-row nv-row-" + item.kind}
                style={v === growingRow ? { position: "relative" } : { top: v.start - virtualizer.options.scrollMargin }}
              >
                <Row item={item} ctx={ctx} growing={v === growingRow} />
              </div>
            );
          })}
        </div>
        {approval && <ApprovalCard sessionId={sessionId} />}
        {questions?.map((q) => <QuestionCard key={q.requestId} sessionId={sessionId} request={q} />)}
        <ActivityRow sessionId={sessionId} />
      </div>
    </div>
  );
}
