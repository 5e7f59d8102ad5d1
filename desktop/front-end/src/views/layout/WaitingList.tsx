// The waiting list: every session waiting on the user in the waiting order, re-sorted every second,
// moved through with the arrow keys or j/k. Runs on the page's loop.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { waitingList, waitingListSessions } from "../../store/selectors";
import { elapsed, stateMarks, waitTone } from "./format";

const reason = { waiting_approval: "Needs approval", error: "Error", waiting_input: "Waiting for input" } as Record<string, string>;

export function WaitingList() {
  const { store } = usePlatform();
  const [selectSessions] = useState(waitingListSessions);
  const sessions = useApp(selectSessions);
  const projects = useApp((s) => s.projects);
  const machines = useApp((s) => s.machines);
  // Anchored under the waiting counter, kept 8 px inside the window.
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    const counter = document.querySelector('[data-testid="waiting-counter"]')?.getBoundingClientRect();
    const width = box.current?.offsetWidth ?? 0;
    if (counter) setPlace({ left: Math.max(8, Math.min(counter.left, window.innerWidth - width - 8)), top: counter.bottom + 4 });
  }, []);
  const [now, setNow] = useState(() => Date.now());
  const [at, setAt] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1_000);
    box.current?.focus();
    return () => clearInterval(t);
  }, []);
  const list = waitingList(sessions, now);
  const close = () => store.getState().toggleInbox(false);
  const open = (id: string) => {
    store.getState().focusSession(id, { preferGrid: true });
    close();
  };
  const onKey = (e: React.KeyboardEvent) => {
    const k = e.key;
    if (k === "ArrowDown" || k === "j") setAt((i) => Math.min(i + 1, list.length - 1));
    else if (k === "ArrowUp" || k === "k") setAt((i) => Math.max(i - 1, 0));
    else if (k === "Enter" && list[at]) open(list[at].session.id);
    else if (k === "Escape") close();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div className="nv-backdrop nv-clear" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div
        className="nv-waiting"
        role="dialog"
        aria-label="Waiting"
        tabIndex={-1}
        ref={box}
        onKeyDown={onKey}
        data-testid="waiting-list"
        style={place ? { position: "absolute", left: place.left, top: place.top, margin: 0 } : undefined}
      >
        <h3>
          Waiting <span>{list.length}</span>
        </h3>
        <p className="nv-hint">
          <kbd>↑</kbd>
          <kbd>↓</kbd> Move <kbd>↵</kbd> Open <kbd>esc</kbd> Close
        </p>
        {list.length === 0 ? (
          <p>
            Nothing waiting<br />
            <span className="nv-hint">Finished agents collect here</span>
          </p>
        ) : (
          <ul>
            {list.map((e, i) => {
              const s = e.session;
              const project = s.projectId ? projects[s.projectId]?.name : "Orchestrator";
              return (
                <li key={s.id} aria-selected={i === at} className={i === at ? "nv-selected" : ""} onClick={() => open(s.id)}>
                  <span className={"nv-mark nv-state-" + s.state}>{stateMarks[s.state].mark}</span> {s.name} · {project ?? ""}
                  {s.machine ? " · " + (machines[s.machine]?.name ?? s.machine) : ""} · {reason[s.state]}{" "}
                  <span className={"nv-tone-" + waitTone(e.waitingMs)}>{elapsed(e.waitingMs)}</span>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </div>
  );
}
