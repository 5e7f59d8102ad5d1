// The sidebar: projects grouped by machine, each with its sessions, reordered by dragging; rows
// renamed by double click; the add-project button. Everything it changes goes through store
// actions. Runs on the page's loop.
import { useState } from "react";
import { useApp, usePlatform } from "../../app/context";
import { invoke } from "../../desktop/bridge";
import type { Project } from "../../protocol/projectRecords";
import type { SessionSummary } from "../../store/sessionSummary";
import { stateMarks } from "../layout/format";
import { moveId } from "./order";

const PROJECT_TYPE = "application/x-qv-project";
const SESSION_TYPE = "application/x-qv-session";

function lowerHalf(e: React.DragEvent): boolean {
  const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
  return e.clientY > r.top + r.height / 2;
}

function SessionRow({ session, focused }: { session: SessionSummary; focused: boolean }) {
  const { store } = usePlatform();
  const [editing, setEditing] = useState(false);
  const unread = session.lastSeq > session.lastReadSeq;
  const mark = stateMarks[session.state];
  const finish = (value: string) => {
    setEditing(false);
    const name = value.trim();
    if (name === "" || name === session.name) return;
    void store.getState().rename(session.id, name);
  };
  return (
    <li
      className={"nv-session-row" + (focused ? " nv-selected" : "") + (unread ? " nv-unread" : "")}
      draggable={!editing && session.parentSessionId === null}
      data-session-id={session.id}
      onDragStart={(e) => {
        e.dataTransfer.setData(SESSION_TYPE, session.id);
        if (session.projectId) e.dataTransfer.setData("application/x-qv-of-project." + encodeURIComponent(session.projectId).toLowerCase(), "");
      }}
      onDragOver={(e) => e.dataTransfer.types.includes(SESSION_TYPE) && e.preventDefault()}
      onDrop={(e) => {
        const moved = e.dataTransfer.getData(SESSION_TYPE);
        if (!moved || !session.projectId) return;
        e.preventDefault();
        const s = store.getState();
        const order = Object.values(s.sessions).filter((x) => x.projectId === session.projectId).map((x) => x.id);
        const next = moveId(order, moved, session.id, lowerHalf(e));
        if (next !== order) void s.reorderSessions(session.projectId, next);
      }}
      onClick={() => store.getState().focusSession(session.id)}
      onDoubleClick={() => setEditing(true)}
    >
      <span className={"nv-mark nv-state-" + session.state} title={mark.label}>
        {mark.mark}
      </span>
      {editing ? (
        <input
          autoFocus
          defaultValue={session.name}
          aria-label="Session name"
          onBlur={(e) => finish(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") finish(e.currentTarget.value);
            else if (e.key === "Escape") setEditing(false);
            e.stopPropagation();
          }}
        />
      ) : (
        <span className="nv-name">{session.name}</span>
      )}
      {session.merged && <span className="nv-badge">merged</span>}
      {session.pr && <span className="nv-badge">PR #{session.pr.number}</span>}
    </li>
  );
}

function ProjectSection({ project, sessions }: { project: Project; sessions: SessionSummary[] }) {
  const { store } = usePlatform();
  const focusedSessionId = useApp((s) => s.focusedSessionId);
  const folded = useApp((s) => s.foldedProjects.includes(project.id));
  return (
    <section className="nv-project" data-project-id={project.id}>
      <div
        className="nv-project-head"
        draggable
        onDragStart={(e) => e.dataTransfer.setData(PROJECT_TYPE, project.id)}
        onDragOver={(e) => e.dataTransfer.types.includes(PROJECT_TYPE) && e.preventDefault()}
        onDrop={(e) => {
          const moved = e.dataTransfer.getData(PROJECT_TYPE);
          if (!moved) return;
          e.preventDefault();
          const s = store.getState();
          const order = Object.keys(s.projects);
          const next = moveId(order, moved, project.id, lowerHalf(e));
          if (next !== order) void s.reorderProjects(next);
        }}
      >
        <button type="button" className="nv-fold" aria-expanded={!folded} onClick={() => store.getState().toggleProjectFold(project.id)}>
          {folded ? "▸" : "▾"}
        </button>
        <span className="nv-name" title={project.path} onClick={() => store.getState().focusProject(project.id)}>
          {project.name}
        </span>
        {project.git?.branch && <span className="nv-git">{project.git.branch}</span>}
        <button type="button" title="New session" onClick={() => store.getState().openNewSession(project.id)}>
          +
        </button>
      </div>
      {!folded && (
        <ul>
          {sessions.map((s) => (
            <SessionRow key={s.id} session={s} focused={s.id === focusedSessionId} />
          ))}
        </ul>
      )}
    </section>
  );
}

export function Sidebar() {
  const { store } = usePlatform();
  const projects = useApp((s) => s.projects);
  const sessions = useApp((s) => s.sessions);
  const machines = useApp((s) => s.machines);
  const width = useApp((s) => s.sidebarWidth);
  const groups = new Map<string, Project[]>();
  for (const p of Object.values(projects)) {
    const key = p.machine ?? "";
    groups.set(key, [...(groups.get(key) ?? []), p]);
  }
  const sessionsOf = (id: string) => Object.values(sessions).filter((s) => s.projectId === id && s.kind !== "orchestrator");
  const addProject = async () => {
    try {
      const path = await invoke<string | null>("plugin:dialog|open", { options: { directory: true, multiple: false, title: "Choose project directory" } });
      if (typeof path === "string" && path !== "") await store.getState().addProject(path);
    } catch (e) {
      store.getState().setToast("Could not add project: " + String(e instanceof Error ? e.message : e));
    }
  };
  return (
    <nav className="nv-sidebar" style={{ width }} aria-label="Projects">
      <button type="button" className="nv-orchestrator" onClick={() => void store.getState().openOrchestrator()}>
        Orchestrator
      </button>
      <button type="button" className="nv-grid" onClick={() => store.getState().setView("grid")}>
        Grid
      </button>
      {[...groups.entries()].map(([machine, list]) => (
        <div key={machine} className="nv-machine-group">
          {(groups.size > 1 || machine !== "") && <h4>{machine === "" ? "This computer" : (machines[machine]?.name ?? machine)}</h4>}
          {list.map((p) => (
            <ProjectSection key={p.id} project={p} sessions={sessionsOf(p.id)} />
          ))}
        </div>
      ))}
      <button type="button" className="nv-add-project" onClick={() => void addProject()}>
        Add project
      </button>
    </nav>
  );
}
