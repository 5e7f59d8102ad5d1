// One project in the sidebar: its header (fold, name, git and access marks, the folded summary, the
// actions menu), the trust question, and its sessions and apps. Runs on the page's loop.
import { useMemo, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import type { ExternalApp } from "../../protocol/appRecords";
import type { Project } from "../../protocol/projectRecords";
import type { SessionSummary } from "../../store/sessionSummary";
import { stateMarks } from "../layout/format";
import { openDialog } from "../dialogs/dialogState";
import { openInVsCodeLabel, useRemoteOpen } from "../machines/openRemote";
import { ActionsMenu, useMenu, type MenuItem } from "./ActionsMenu";
import { moveId } from "./order";
import { AppRow, INTERNAL_TYPE, PROJECT_TYPE, SessionRow, lowerHalf, useRowShared } from "./SidebarRows";
import { SideRowList } from "./SideRowList";
import { foldedSummary, projectTooltip, sessionRows, uncommittedTooltip } from "./sidebarRules";

/** Opens the dialog of a new app, which the app management views answer. */
export function requestNewApp(projectId: string | null): void {
  window.dispatchEvent(new CustomEvent("qv:new-app", { detail: { projectId } }));
}

export function TrustQuestion({ projectId }: { projectId: string }) {
  const { store } = usePlatform();
  return (
    <div className="nv-trust" role="group" aria-label="Trust this project?">
      <p className="nv-trust-title">Trust this project?</p>
      <p className="nv-trust-text">Trusting lets this project's apps run and its settings apply. Trust it only if you trust the code in this folder.</p>
      <div className="nv-trust-buttons">
        <button type="button" className="nv-btn" onClick={() => void store.getState().answerTrustAsk(false)}>
          Not now
        </button>
        <button type="button" className="nv-btn nv-btn-primary" data-project-id={projectId} onClick={() => void store.getState().answerTrustAsk(true)}>
          Trust
        </button>
      </div>
    </div>
  );
}

export function ProjectSection({ project, sessions, apps, projectOrder }: { project: Project; sessions: SessionSummary[]; apps: ExternalApp[]; projectOrder: string[] }) {
  const { store } = usePlatform();
  const folded = useApp((s) => s.foldedProjects.includes(project.id));
  const current = useApp((s) => s.view === "focus" && s.focusedProjectId === project.id && s.focusedSessionId === null);
  const asking = useApp((s) => s.trustAsk === project.id);
  const proposal = useApp((s) => s.worktreeProposals.some((p) => p.projectId === project.id));
  const machine = useApp((s) => (project.machine ? s.machines[project.machine] : undefined));
  const projectCount = useApp((s) => Object.keys(s.projects).length);
  const questions = useApp((s) => s.appQuestions);
  const shared = useRowShared();
  const [edge, setEdge] = useState<"above" | "below" | null>(null);
  const menu = useMenu();
  const remote = useRemoteOpen(project);
  const away = project.machine !== null && project.machine !== undefined && machine?.status !== "connected";
  const rows = sessionRows(sessions);
  // The same array while the ids stay: each row compares it when the section draws again, and a
  // new array at every draw made that a pass over the project's sessions for every row.
  const orderText = JSON.stringify(sessions.map((s) => s.id));
  const order = useMemo(() => JSON.parse(orderText) as string[], [orderText]);
  const summary = foldedSummary(sessions);
  const git = project.git;

  const items: MenuItem[] = [{ label: "New session", run: () => store.getState().openNewSession(project.id) }];
  if (!project.machine) items.push({ label: "New app…", run: () => requestNewApp(project.id) });
  if (remote?.available) items.push({ label: openInVsCodeLabel, title: remote.title, run: () => void remote.open(null) });
  if (git?.isRepo && !project.worktreeManager) items.push({ label: "Start worktree manager", run: () => openDialog({ kind: "worktreeManager", projectId: project.id }) });
  items.push({
    label: project.trusted ? "Stop trusting this project" : "Trust this project",
    run: () => void store.getState().setProjectTrusted(project.id, !project.trusted),
  });
  if (projectCount > 1) items.push({ label: "Collapse other projects", run: () => store.getState().foldOtherProjects(project.id) });
  items.push({ label: "Delete project…", danger: true, run: () => openDialog({ kind: "deleteProject", projectId: project.id }) });

  return (
    <section className={"nv-project" + (away ? " nv-away" : "")} data-project-id={project.id}>
      <div
        className={"nv-project-head" + (edge ? " nv-drop-" + edge : "")}
        draggable
        onDragStart={(e) => {
          e.dataTransfer.setData(PROJECT_TYPE, project.id);
          e.dataTransfer.setData(INTERNAL_TYPE, "1");
        }}
        onDragOver={(e) => {
          if (!e.dataTransfer.types.includes(PROJECT_TYPE)) return;
          e.preventDefault();
          setEdge(lowerHalf(e) ? "below" : "above");
        }}
        onDragLeave={() => setEdge(null)}
        onDrop={(e) => {
          setEdge(null);
          const moved = e.dataTransfer.getData(PROJECT_TYPE);
          if (!moved) return;
          e.preventDefault();
          const next = moveId(projectOrder, moved, project.id, lowerHalf(e));
          if (next !== projectOrder) void store.getState().reorderProjects(next);
        }}
      >
        <button
          type="button"
          className="nv-fold"
          aria-expanded={!folded}
          aria-label={(folded ? "Expand " : "Collapse ") + project.name}
          data-tooltip={(folded ? "Expand " : "Collapse ") + project.name}
          onClick={() => store.getState().toggleProjectFold(project.id)}
        >
          <span className={"nv-chevron" + (folded ? "" : " nv-open")}>›</span>
        </button>
        <button type="button" className={"nv-project-name" + (current ? " nv-current" : "")} aria-current={current ? "page" : undefined} data-tooltip={projectTooltip(project)} onClick={() => store.getState().focusProject(project.id)}>
          {project.name}
        </button>
        {git?.denied && (
          <span className="nv-mark-denied" data-tooltip="Folder access permission required">
            !
          </span>
        )}
        {git && !git.denied && git.changedFiles > 0 && (
          <span className="nv-changed" data-tooltip={uncommittedTooltip(git.changedFiles)}>
            {git.changedFiles}
          </span>
        )}
        {folded && summary.items.length > 0 && (
          <span className="nv-summary" data-tooltip={summary.tooltip} data-testid="folded-summary">
            {summary.items.map((i) => (
              <span key={i.state} className={"nv-summary-item nv-state-" + i.state}>
                {stateMarks[i.state].mark}
                {i.count}
              </span>
            ))}
          </span>
        )}
        <button
          type="button"
          className={"nv-project-more" + (proposal ? " nv-pulse" : "") + (menu.anchor ? " nv-open" : "")}
          aria-label={"Actions for " + project.name}
          aria-haspopup="menu"
          onClick={menu.toggle}
        >
          ⋯
        </button>
        {menu.anchor && <ActionsMenu anchor={menu.anchor} items={items} label={"Actions for " + project.name} onClose={menu.close} />}
      </div>
      {asking && <TrustQuestion projectId={project.id} />}
      {!folded && (rows.length > 0 || apps.length > 0) && (
        <SideRowList
          className="nv-rows"
          count={rows.length + apps.length}
          rowKey={(i) => (i < rows.length ? rows[i].session.id : "app " + apps[i - rows.length].appId)}
          row={(i) => {
            if (i < rows.length) return <SessionRow entry={rows[i]} order={order} shared={shared} />;
            const a = apps[i - rows.length];
            return <AppRow app={a} asks={questions.some((q) => q.app.appId === a.appId && q.app.projectId === a.projectId)} />;
          }}
        />
      )}
    </section>
  );
}
