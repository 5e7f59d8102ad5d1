// The sidebar: the resize handle, the orchestrator and grid buttons, projects grouped by machine
// with their sessions and apps, the user's own apps, and the add-project button. Everything it
// changes goes through store actions. Runs on the page's loop.
import { STATUS_LABELS } from "../machines/machineRules";
import { useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { invoke } from "../../desktop/bridge";
import { errorMessage } from "../../host/hostCallError";
import type { ExternalApp } from "../../protocol/appRecords";
import type { GridPanel, Project } from "../../protocol/projectRecords";
import type { SessionSummary } from "../../store/sessionSummary";
import { gridPanelKey } from "../../store/sessionBook";
import { openDialog } from "../dialogs/dialogState";
import { ProjectSection, requestNewApp } from "./ProjectSection";
import { APP_TYPE, AppRow, INTERNAL_TYPE, SESSION_TYPE, SessionRow, useRowShared } from "./SidebarRows";
import { SideRowList, SideScrollerContext, useSideScroller } from "./SideRowList";
import { machineGroups, machineTooltip, orchestratorTooltip, sessionRows, sidebarSessions, type MachineGroup } from "./sidebarRules";
import "./sidebar.css";

const DEFAULT_WIDTH = 240;

function ResizeHandle({ sidebar }: { sidebar: React.RefObject<HTMLElement | null> }) {
  const { store } = usePlatform();
  const start = (e: React.PointerEvent) => {
    e.preventDefault();
    const left = sidebar.current?.getBoundingClientRect().left ?? 0;
    const body = document.body.style;
    const before = { cursor: body.cursor, select: body.userSelect };
    body.cursor = "col-resize";
    body.userSelect = "none";
    const move = (m: PointerEvent) => store.getState().setSidebarWidth(m.clientX - left);
    const up = () => {
      body.cursor = before.cursor;
      body.userSelect = before.select;
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  return (
    <div
      className="nv-resize"
      role="separator"
      aria-orientation="vertical"
      aria-label="Drag to resize width · double-click to reset"
      data-tooltip="Drag to resize width · double-click to reset"
      onPointerDown={start}
      onDoubleClick={() => store.getState().setSidebarWidth(DEFAULT_WIDTH)}
    />
  );
}

function GridButton() {
  const { store } = usePlatform();
  const count = useApp((s) => s.gridPanels.length);
  const [over, setOver] = useState(false);
  const accepts = (types: readonly string[]) => types.includes(SESSION_TYPE) || types.includes(APP_TYPE);
  return (
    <button
      type="button"
      className={"nv-nav-button" + (over ? " nv-drop-target" : "")}
      data-tooltip="See sessions and apps side by side."
      data-testid="grid-button"
      onClick={() => store.getState().setView("grid")}
      onDragOver={(e) => {
        if (!accepts(e.dataTransfer.types)) return;
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        setOver(false);
        const sessionId = e.dataTransfer.getData(SESSION_TYPE);
        const app = e.dataTransfer.getData(APP_TYPE);
        let panel: GridPanel | null = null;
        if (sessionId) panel = { kind: "session", sessionId };
        else if (app) {
          const at = app.indexOf("/");
          const projectId = app.slice(0, at);
          panel = { kind: "app", projectId: projectId === "_user" ? null : projectId, appId: app.slice(at + 1) };
        }
        if (!panel) return;
        e.preventDefault();
        const s = store.getState();
        const key = gridPanelKey(panel);
        if (!s.gridPanels.some((p) => gridPanelKey(p) === key)) void s.setGridPanels([...s.gridPanels, panel]);
        s.setView("grid");
      }}
    >
      <span className="nv-nav-icon" aria-hidden>
        ▦
      </span>
      Grid
      <span className="nv-nav-count">{count}</span>
    </button>
  );
}

function OrchestratorButton() {
  const { store } = usePlatform();
  const id = useApp((s) => s.orchestratorId);
  const current = useApp((s) => s.view === "orchestrator");
  return (
    <button
      type="button"
      className={"nv-nav-button" + (current ? " nv-current" : "")}
      data-tooltip={orchestratorTooltip(id !== null)}
      data-testid="orchestrator-button"
      draggable={id !== null}
      onDragStart={(e) => {
        if (!id) return;
        e.dataTransfer.setData(SESSION_TYPE, id);
        e.dataTransfer.setData(INTERNAL_TYPE, "1");
      }}
      onClick={() => void store.getState().openOrchestrator()}
    >
      <span className="nv-nav-icon" aria-hidden>
        ♛
      </span>
      Orchestrator
      <span className="nv-evolving">Evolving</span>
    </button>
  );
}

// An app's sessions are not reordered by drag; one array, so that a row compares it at once.
const noOrder: string[] = [];

function UserApps({ apps, sessions, dim }: { apps: ExternalApp[]; sessions: SessionSummary[]; dim?: boolean }) {
  const questions = useApp((s) => s.appQuestions);
  const shared = useRowShared();
  // Each app, followed by its sessions.
  const rows = apps.flatMap((a) => [a, ...sessionRows(sessions.filter((s) => s.appId === a.appId))]);
  return (
    <SideRowList
      className={"nv-rows" + (dim ? " nv-away" : "")}
      count={rows.length}
      rowKey={(i) => {
        const r = rows[i];
        return "session" in r ? r.session.id : "app " + r.appId;
      }}
      row={(i) => {
        const r = rows[i];
        if ("session" in r) return <SessionRow entry={r} order={noOrder} shared={shared} />;
        return <AppRow app={r} asks={questions.some((q) => q.app.appId === r.appId && q.app.projectId === null)} />;
      }}
    />
  );
}

function YourApps({ apps, sessions }: { apps: ExternalApp[]; sessions: SessionSummary[] }) {
  const { store } = usePlatform();
  return (
    <section className="nv-your-apps">
      <div className="nv-section-head">
        <span>Your apps</span>
        <span className="nv-spacer" />
        <button type="button" className="nv-icon-button" aria-label="Import an app from a folder, a .zip, or a link" data-tooltip="Import an app from a folder, a .zip, or a link" onClick={() => store.getState().openImport()}>
          ⤓
        </button>
        <button type="button" className="nv-icon-button" aria-label="New app for every project" data-tooltip="New app for every project" onClick={() => requestNewApp(null)}>
          +
        </button>
      </div>
      {apps.length > 0 && <UserApps apps={apps} sessions={sessions} />}
    </section>
  );
}

function MachineSection({ group, sessionsOf, appsOf, order }: { group: MachineGroup; sessionsOf(id: string): SessionSummary[]; appsOf(p: Project): ExternalApp[]; order: string[] }) {
  const { store } = usePlatform();
  const apps = useApp((s) => s.externalApps).filter((a) => a.machine === group.id);
  const connected = group.machine?.status === "connected";
  return (
    <section className="nv-machine" data-machine-id={group.id}>
      <div className="nv-section-head">
        <button type="button" className="nv-machine-name" data-tooltip={machineTooltip(group)} onClick={() => store.getState().openSettingsAt("machines")}>
          <span className={"nv-dot" + (connected ? " nv-dot-on" : "")} aria-hidden />
          {group.name}
          <span className="nv-machine-state">{group.machine ? (STATUS_LABELS[group.machine.status] ?? group.machine.status.replace(/_/g, " ")) : "gone"}</span>
        </button>
        <span className="nv-spacer" />
        <button
          type="button"
          className="nv-icon-button"
          aria-label={"Add a project on " + group.name}
          data-tooltip={connected ? "Add a project on " + group.name : group.name + " is not connected"}
          disabled={!connected}
          onClick={() => openDialog({ kind: "addRemote", machineId: group.id })}
        >
          +
        </button>
      </div>
      {group.projects.map((p) => (
        <ProjectSection key={p.id} project={p} sessions={sessionsOf(p.id)} apps={appsOf(p)} projectOrder={order} />
      ))}
      {group.projects.length === 0 && <p className="nv-empty-note">{connected ? "No projects here yet. Add one with +." : "No projects listed."}</p>}
      {apps.length > 0 && (
        <>
          <p className="nv-subhead">Apps</p>
          <UserApps apps={apps} sessions={[]} dim={!connected} />
        </>
      )}
    </section>
  );
}

export function Sidebar() {
  const { store } = usePlatform();
  const projects = useApp((s) => s.projects);
  const [selectSessions] = useState(sidebarSessions);
  const sessions = useApp(selectSessions);
  const machines = useApp((s) => s.machines);
  const apps = useApp((s) => s.externalApps);
  const width = useApp((s) => s.sidebarWidth);
  const hint = useApp((s) => s.addProjectHint);
  const [adding, setAdding] = useState(false);
  const self = useRef<HTMLElement>(null);
  const [scrollElement, setScrollElement] = useState<HTMLDivElement | null>(null);
  const scroller = useSideScroller(scrollElement);
  const list = Object.values(projects);
  const order = list.map((p) => p.id);
  const local = list.filter((p) => !p.machine);
  const remote = machineGroups(list, machines);
  const all = Object.values(sessions).filter((s) => s.kind !== "orchestrator");
  const sessionsOf = (id: string) => all.filter((s) => s.projectId === id);
  const appsOf = (p: Project) => apps.filter((a) => a.projectId === p.id && !a.machine);
  const userApps = apps.filter((a) => a.projectId === null && !a.machine);
  const appSessions = all.filter((s) => s.projectId === null && s.appId !== null);
  const addProject = async () => {
    setAdding(true);
    try {
      const path = await invoke<string | null>("plugin:dialog|open", { options: { directory: true, multiple: false, title: "Choose project directory" } });
      if (typeof path === "string" && path !== "") await store.getState().addProject(path);
    } catch (e) {
      store.getState().setToast("Could not add project: " + errorMessage(e));
    } finally {
      setAdding(false);
    }
  };
  const localProjects = local.map((p) => <ProjectSection key={p.id} project={p} sessions={sessionsOf(p.id)} apps={appsOf(p)} projectOrder={order} />);
  return (
    <nav className="nv-sidebar nv-side" ref={self} style={{ width }} aria-label="Projects">
      <ResizeHandle sidebar={self} />
      <div className="nv-side-nav">
        <OrchestratorButton />
        <GridButton />
      </div>
      <div className="nv-side-list" ref={setScrollElement}>
        <SideScrollerContext.Provider value={scroller}>
          {remote.length === 0 ? (
            <>
              {localProjects}
              {local.length === 0 && (
                <div className="nv-empty-note">
                  <p>No projects yet.</p>
                  <p>
                    Start with <b>Add project</b> below.
                  </p>
                </div>
              )}
              <YourApps apps={userApps} sessions={appSessions} />
            </>
          ) : (
            <>
              <p className="nv-group-head">This computer</p>
              {localProjects}
              <YourApps apps={userApps} sessions={appSessions} />
              {remote.map((g) => (
                <MachineSection key={g.id} group={g} sessionsOf={sessionsOf} appsOf={appsOf} order={order} />
              ))}
            </>
          )}
        </SideScrollerContext.Provider>
      </div>
      <button
        type="button"
        className={"nv-add-project" + (hint ? " nv-hinted" : "")}
        disabled={adding}
        data-tooltip={remote.length > 0 ? "Register a directory on this computer for agents to run in" : "Register a directory for agents to run in"}
        onClick={() => void addProject()}
      >
        <span aria-hidden>+</span> {remote.length > 0 ? "Add project on this computer" : "Add project"}
      </button>
    </nav>
  );
}
