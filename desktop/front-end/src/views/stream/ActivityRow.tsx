// The row at the end of a working session's stream: the agent's plan, what it is doing, the time
// since the turn started (updated just after each step boundary, once a minute while the row is off
// screen, never while the page is hidden), the background tasks note and Stop. Page's loop.
import { useEffect, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { backgroundStopLabel } from "../../store/selectors";
import { formatCount } from "../../store/timelineItems";
import { nextUpdateIn } from "./activityTimer";
import { activityTime } from "./toolText";

function useElapsed(since: number | undefined, row: React.RefObject<HTMLElement | null>): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (since === undefined) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let offScreen = false;
    const schedule = () => {
      clearTimeout(timer);
      timer = undefined;
      if (document.hidden) return;
      timer = setTimeout(tick, nextUpdateIn(Date.now() - since, offScreen));
    };
    const tick = () => {
      setNow(Date.now());
      schedule();
    };
    const onVisibility = () => (document.hidden ? (clearTimeout(timer), (timer = undefined)) : tick());
    document.addEventListener("visibilitychange", onVisibility);
    const observer =
      typeof IntersectionObserver === "function" && row.current
        ? new IntersectionObserver(([entry]) => {
            const was = offScreen;
            offScreen = !entry.isIntersecting;
            if (was && !offScreen) tick();
            else schedule();
          })
        : null;
    if (observer && row.current) observer.observe(row.current);
    tick();
    return () => {
      clearTimeout(timer);
      observer?.disconnect();
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [since, row]);
  return since === undefined ? 0 : now - since;
}

function lowerFirst(text: string): string {
  return text.charAt(0).toLowerCase() + text.slice(1);
}

export function ActivityRow({ sessionId }: { sessionId: string }) {
  const working = useApp((s) => s.sessions[sessionId]?.state === "working");
  const since = useApp((s) => s.workingSince[sessionId]);
  if (!working) return null;
  return <WorkingRow sessionId={sessionId} since={since} />;
}

function WorkingRow({ sessionId, since }: { sessionId: string; since: number | undefined }) {
  const { store } = usePlatform();
  // Field by field: the summary object changes with every streamed delta, these rarely do.
  const activity = useApp((s) => s.sessions[sessionId]?.activity ?? null);
  const thinkingTokens = useApp((s) => s.sessions[sessionId]?.thinkingTokens ?? null);
  const plan = useApp((s) => s.sessions[sessionId]?.plan ?? null);
  const note = useApp((s) => backgroundStopLabel(s.sessions[sessionId]?.backgroundTasks ?? []));
  const row = useRef<HTMLDivElement>(null);
  const elapsed = useElapsed(since, row);
  const label =
    activity === "compacting" ? "Compacting context"
    : activity === "reviewing" ? "Reviewing changes"
    : activity === "retrying" ? "Reconnecting"
    : thinkingTokens !== null ? "Thinking · ~" + formatCount(thinkingTokens) + " tokens"
    : "Waiting for response";
  const time = since !== undefined ? activityTime(elapsed) : null;
  return (
    <div className="nv-activity" data-testid="activity-row" ref={row}>
      {plan && plan.length > 0 && (
        <ol className="nv-plan">
          {plan.map((p, i) => (
            <li key={i} className={"nv-plan-" + p.status}>
              <span className="nv-plan-mark">{p.status === "completed" ? "✓" : p.status === "in_progress" ? "▸" : "○"}</span> {p.text}
            </li>
          ))}
        </ol>
      )}
      <span className="nv-activity-dot" aria-hidden />
      <span className="nv-activity-label">{label}</span>
      {time && <span className="nv-time" data-testid="activity-time">{time}</span>}
      {note && <span className="nv-hint nv-activity-note">{note}</span>}
      <span className="nv-spacer" />
      <button
        type="button"
        className="nv-stop"
        data-tooltip={note ? "Stop the turn — " + lowerFirst(note) : "Stop the turn"}
        onClick={() => void store.getState().interrupt(sessionId)}
      >
        Stop
      </button>
    </div>
  );
}
