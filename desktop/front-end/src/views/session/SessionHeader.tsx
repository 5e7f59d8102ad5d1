// The session header: crown, name, machine, who asked, the limit and goal badges, the background
// tasks badge with its list, the agent version notice, the saved-commands button (the command
// runner) and the restart button. A window drag region. Runs on the page's loop.
import { lazy, Suspense, useEffect, useMemo, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import type { BackgroundTask } from "../../protocol/sessionRecords";
import { toolOf } from "../../store/selectors";
import { settledSession } from "../../store/keptSelectors";
import type { SessionSummary } from "../../store/sessionSummary";
import { useLayer } from "../layout/layers";
import { backgroundBadge, goalBadge, limitBadge, newerVersion, taskKindLabels, taskStatusLabels } from "./sessionRules";

// The runner (and xterm.js with it) loads when first opened.
const CommandRunner = lazy(() => import("../terminals/CommandRunner").then((m) => ({ default: m.CommandRunner })));

function AskedBy({ askedBy }: { askedBy: string }) {
  const { store } = usePlatform();
  const asker = useApp(useMemo(() => settledSession(askedBy), [askedBy]));
  const projectName = useApp((s) => (asker?.projectId ? s.projects[asker.projectId]?.name : undefined));
  if (!asker) return <span className="nv-head-chip nv-faint">Asked by a session no longer here</span>;
  return (
    <button type="button" className="nv-head-chip nv-head-link" onClick={() => store.getState().focusSession(askedBy)}>
      ↩ Asked by {projectName ?? asker.name}
    </button>
  );
}

function TaskList({ session, onClose }: { session: SessionSummary; onClose(): void }) {
  const { store } = usePlatform();
  useLayer();
  const box = useRef<HTMLDivElement>(null);
  const [stopping, setStopping] = useState<Record<string, true>>({});
  useEffect(() => {
    const down = (e: MouseEvent) => !box.current?.contains(e.target as Node) && onClose();
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        onClose();
      }
    };
    document.addEventListener("mousedown", down, true);
    window.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("mousedown", down, true);
      window.removeEventListener("keydown", key, true);
    };
  }, [onClose]);
  useEffect(() => {
    if (session.backgroundTasks.length === 0) onClose();
  }, [session.backgroundTasks.length, onClose]);
  const ended = session.backgroundTasks.some((t) => t.status !== "running");
  const stop = async (t: BackgroundTask) => {
    setStopping((s) => ({ ...s, [t.id]: true }));
    await store.getState().stopBackgroundTask(session.id, t.id);
    setStopping(({ [t.id]: _gone, ...rest }) => rest);
  };
  return (
    <div className="nv-popover nv-tasks" ref={box} role="dialog" aria-label="Background tasks">
      <div className="nv-popover-head">
        <span>Background tasks</span>
        {ended && (
          <button type="button" className="nv-link" onClick={() => void store.getState().clearBackgroundTasks(session.id)}>
            Clear ended
          </button>
        )}
      </div>
      <ul>
        {session.backgroundTasks.map((t) => (
          <li key={t.id} className="nv-task" data-status={t.status}>
            <span className="nv-task-kind">{taskKindLabels[t.kind]}</span>
            <span className="nv-task-text">
              <span>{t.description}</span>
              {t.status === "running" && t.stopsWithTurn !== undefined ? (
                <small>{t.stopsWithTurn ? "stops with the turn" : "survives Stop"}</small>
              ) : (
                t.summary && t.summary !== t.description && <small>{t.summary}</small>
              )}
            </span>
            <span className={"nv-task-status nv-task-" + t.status}>{t.status === "running" && t.ambient ? "ambient" : taskStatusLabels[t.status]}</span>
            {t.status === "running" && t.stoppable && (
              <button type="button" className="nv-small-button" disabled={stopping[t.id] === true} onClick={() => void stop(t)}>
                {stopping[t.id] ? "Stopping…" : "Stop"}
              </button>
            )}
            {t.kind === "agent" && t.parentCallId && (
              <button type="button" className="nv-link" onClick={() => store.getState().toggleSubagentSteps(session.id, t.parentCallId!)}>
                steps
              </button>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}

function VersionNotice({ session }: { session: SessionSummary }) {
  const { store } = usePlatform();
  const tool = useApp((s) => toolOf(s.tools, session.tool));
  const versions = useApp((s) => (session.machine ? s.machineAgentVersions[session.machine] : s.agentVersions));
  useEffect(() => {
    if (session.live && session.machine && !versions) void store.getState().checkMachineAgentVersions(session.machine);
  }, [store, session.live, session.machine, versions]);
  const installed = versions?.installed[session.tool] ?? null;
  if (!session.live || !installed || !session.agentVersion || !newerVersion(installed, session.agentVersion)) return null;
  const tail = versions?.autoApply
    ? ". It restarts on " + installed + " by itself once it is idle; the conversation continues."
    : ". The conversation continues after a restart.";
  const text = tool.label + " " + installed + " installed — this session runs " + session.agentVersion;
  return (
    <span className="nv-head-chip nv-version" data-tooltip={text + tail}>
      {text}
      <button
        type="button"
        className="nv-small-button"
        data-tooltip="Restart every idle session on the installed version. Busy sessions keep running."
        onClick={() => void store.getState().applyAgentVersions(session.machine ?? undefined)}
      >
        Update idle sessions
      </button>
    </span>
  );
}

export function SessionHeader({ session, inPanel }: { session: SessionSummary; inPanel?: boolean }) {
  const { store } = usePlatform();
  const machineName = useApp((s) => (session.machine ? (s.machines[session.machine]?.name ?? session.machine) : null));
  const restarting = useApp((s) => s.resuming[session.id] === true);
  const [tasksOpen, setTasksOpen] = useState(false);
  const [runner, setRunner] = useState(false);
  const tasks = backgroundBadge(session.backgroundTasks);
  const goal = session.goal ? goalBadge(session.goal) : null;
  return (
    <header className={"nv-session-head" + (inPanel ? " nv-panel-head" : "")} data-drag-region={inPanel ? undefined : true} data-drag-handle={inPanel ? true : undefined}>
      {session.kind === "orchestrator" && (
        <span className="nv-crown" aria-label="Orchestrator">
          ♛
        </span>
      )}
      <h2>{session.name}</h2>
      {machineName && <span className="nv-head-chip nv-faint">{machineName}</span>}
      {session.askedBy && <AskedBy askedBy={session.askedBy} />}
      {session.limit && <span className="nv-head-chip nv-chip-signal">{limitBadge(session.limit)}</span>}
      {goal && (
        <span className="nv-head-chip nv-chip-goal" data-tooltip={goal.tooltip}>
          {goal.text}
        </span>
      )}
      {tasks && (
        <span className="nv-tasks-anchor">
          <button type="button" className="nv-head-chip nv-head-link" data-tooltip={tasks.tooltip} aria-expanded={tasksOpen} onClick={() => setTasksOpen((o) => !o)}>
            {tasks.text}
          </button>
          {tasksOpen && <TaskList session={session} onClose={() => setTasksOpen(false)} />}
        </span>
      )}
      <VersionNotice session={session} />
      <span className="nv-spacer" />
      {session.projectId && (
        <button type="button" className="nv-head-button" data-tooltip="Saved commands" aria-label="Saved commands" onClick={() => setRunner(true)}>
          ▶ Commands
        </button>
      )}
      <button
        type="button"
        className="nv-head-button"
        disabled={restarting}
        data-tooltip="Restart agent (chat history is kept)"
        onClick={() => void store.getState().restartSession(session.id)}
      >
        {/* The button's name is its label; while it restarts, the text says so. */}
        {restarting ? "Restarting the agent…" : "Restart agent (chat history is kept)"}
      </button>
      {runner && session.projectId && (
        <Suspense fallback={null}>
          <CommandRunner store={store} projectId={session.projectId} onClose={() => setRunner(false)} />
        </Suspense>
      )}
    </header>
  );
}
