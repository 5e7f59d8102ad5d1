// The conversation stream of one session: a virtual list keyed by seq that follows the bottom while
// the agent streams unless the user scrolled up, loads older pages near the top, and ends with the
// approval and question cards and the activity row. Runs on the page's loop.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useApp, usePlatform } from "../../app/context";
import type { TimelineItem } from "../../store/timelineItems";
import { ApprovalCard } from "../approvals/ApprovalCard";
import { QuestionCard } from "../approvals/QuestionCard";
import { Row, type RowContext } from "./Rows";
import { onScroll, STICK_WITHIN, type StickState } from "./stick";
import { activityTime } from "./toolText";

const emptyItems: TimelineItem[] = [];

function rowKey(items: TimelineItem[], index: number, seen: Map<number, number>): string {
  const seq = items[index].seq;
  const first = seen.get(seq);
  if (first === undefined || first === index) {
    seen.set(seq, index);
    return String(seq);
  }
  return seq + "@" + index;
}

function ActivityRow({ sessionId }: { sessionId: string }) {
  const { store } = usePlatform();
  const session = useApp((s) => s.sessions[sessionId]);
  const since = useApp((s) => s.workingSince[sessionId]);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => {
      if (!document.hidden) setNow(Date.now());
    }, 1_000);
    return () => clearInterval(t);
  }, []);
  if (!session || session.state !== "working") return null;
  const label =
    session.activity === "compacting" ? "Compacting context"
    : session.activity === "reviewing" ? "Reviewing changes"
    : session.activity === "retrying" ? "Reconnecting"
    : session.thinkingTokens !== null ? "Thinking · ~" + (session.thinkingTokens >= 1000 ? (session.thinkingTokens / 1000).toFixed(1) + "k" : session.thinkingTokens) + " tokens"
    : "Waiting for response";
  const time = since !== undefined ? activityTime(now - since) : null;
  return (
    <div className="nv-activity" data-testid="activity-row">
      {session.plan && (
        <ol className="nv-plan">
          {session.plan.map((p, i) => (
            <li key={i} className={"nv-plan-" + p.status}>
              {p.status === "completed" ? "✓" : p.status === "in_progress" ? "▸" : "○"} {p.text}
            </li>
          ))}
        </ol>
      )}
      <span>{label}</span>
      {time && <span className="nv-time"> {time}</span>}
      <button type="button" title="Stop the turn" onClick={() => void store.getState().interrupt(sessionId)}>
        Stop
      </button>
    </div>
  );
}

export function Stream({ sessionId }: { sessionId: string }) {
  const { store } = usePlatform();
  const items = useApp((s) => s.chat[sessionId] ?? emptyItems);
  const history = useApp((s) => s.history[sessionId]);
  const session = useApp((s) => s.sessions[sessionId]);
  const project = useApp((s) => (session?.projectId ? s.projects[session.projectId] : undefined));
  const scroller = useRef<HTMLDivElement>(null);
  const stick = useRef<StickState>({ sticking: store.getState().stickToBottom[sessionId] ?? true, high: 0 });
  const touched = useRef(0);
  const olderHeight = useRef<number | null>(null);

  const seen = new Map<number, number>();
  const keys = items.map((_, i) => rowKey(items, i, seen));
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 64,
    overscan: 12,
    getItemKey: (i) => keys[i],
  });
  const ctx: RowContext = { sessionId, root: project?.path ?? null, projectId: session?.projectId ?? null };
  const total = virtualizer.getTotalSize();

  // Content grew: follow the bottom unless the user just scrolled up.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (olderHeight.current !== null) {
      el.scrollTop += el.scrollHeight - olderHeight.current;
      olderHeight.current = null;
      return;
    }
    if (!stick.current.sticking) return;
    if (Date.now() - touched.current < 500 && el.scrollTop < stick.current.high - 4) {
      stick.current = { sticking: false, high: el.scrollTop };
      store.getState().setStickToBottom(sessionId, false);
      return;
    }
    el.scrollTop = el.scrollHeight;
    requestAnimationFrame(() => {
      if (stick.current.sticking && el.scrollHeight - el.clientHeight - el.scrollTop <= STICK_WITHIN) el.scrollTop = el.scrollHeight;
    });
  }, [total, items, store, sessionId]);

  // Coming back: put the saved anchor back, or the bottom.
  useEffect(() => {
    const el = scroller.current;
    const anchor = store.getState().scrollAnchor[sessionId];
    if (el && !stick.current.sticking && anchor) {
      const index = items.findIndex((i) => i.seq === anchor.seq);
      if (index >= 0) {
        virtualizer.scrollToIndex(index, { align: "start" });
        requestAnimationFrame(() => {
          const start = virtualizer.measurementsCache[index]?.start;
          if (start !== undefined) el.scrollTop = start + anchor.offset;
        });
      }
    }
    return () => {
      const s = store.getState();
      const first = virtualizer.getVirtualItems().find((v) => v.end > (scroller.current?.scrollTop ?? 0));
      s.setStickToBottom(sessionId, stick.current.sticking);
      if (!stick.current.sticking && first && items[first.index]) {
        s.setScrollAnchor(sessionId, { seq: items[first.index].seq, offset: (scroller.current?.scrollTop ?? 0) - first.start });
      }
    };
    // only on opening and leaving the session
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  const handleScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const next = onScroll(stick.current, el.scrollTop, el.scrollHeight, el.clientHeight);
    if (next.sticking !== stick.current.sticking) store.getState().setStickToBottom(sessionId, next.sticking);
    stick.current = next;
    if (history?.more && !history.loading && el.scrollTop < 300 && items.length > 0) {
      olderHeight.current = el.scrollHeight;
      void store.getState().loadOlder(sessionId);
    }
  };
  const touch = () => (touched.current = Date.now());

  return (
    <div
      className="nv-stream"
      ref={scroller}
      onScroll={handleScroll}
      onWheel={(e) => e.deltaY < 0 && touch()}
      onPointerDown={touch}
      onKeyDown={(e) => ["PageUp", "ArrowUp", "Home"].includes(e.key) && touch()}
      data-testid="stream"
      tabIndex={-1}
    >
      {history?.more && (
        <button type="button" className="nv-older" onClick={() => void store.getState().loadOlder(sessionId)}>
          {history.loading ? "Loading earlier messages…" : "Load earlier messages"}
        </button>
      )}
      <div style={{ height: total, position: "relative" }}>
        {virtualizer.getVirtualItems().map((v) => (
          <div
            key={v.key}
            data-index={v.index}
            data-seq={items[v.index].seq}
            ref={virtualizer.measureElement}
            className={"nv-row" + (items[v.index].kind === "user" ? " nv-row-user" : "")}
            style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${v.start}px)` }}
          >
            <Row item={items[v.index]} ctx={ctx} />
          </div>
        ))}
      </div>
      {session?.pendingApproval && <ApprovalCard sessionId={sessionId} />}
      {session?.pendingQuestions.map((q) => <QuestionCard key={q.requestId} sessionId={sessionId} request={q} />)}
      <ActivityRow sessionId={sessionId} />
    </div>
  );
}
