// The project screen: all sessions and apps of one project as equal panels, reordered by dragging
// their headers, hidden and shown again; the arrangement is saved with the workspace. Items of
// another project are refused while dragged. Panels are never squeezed below a least height: the
// screen scrolls then, and a session panel loads and draws its conversation once it comes within a
// view of the part shown, so that a project of hundreds of sessions opens as fast as one of a few.
// Runs on the page's loop.
import { useEffect, useRef, useState, type DragEvent } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { appKey } from "../../store/appViewTypes";
import { sortApps } from "../apps/frameRules";
import { cellBox, moveTo, PANEL_MIN_HEIGHT, projectColumns, projectScreenSessions, runsPast, tracks } from "./gridLayout";
import { AppPanelHead, boxInView, carriesPanel, droppedKey, ofProjectType, rightHalf, SessionPanel, useBoxSize, useKeepScroll, usePanelsInView } from "./panels";
import { useDragShield } from "../apps/dragShield";
import { FrameSlot } from "../apps/frameLayer";

/** Project panel keys: "session:<id>" and "app:<app id>". */
function fromDropped(key: string, projectId: string): string | null {
  if (!key.startsWith("app:")) return "session:" + key;
  const [project, appId] = key.slice(4).split("/");
  return project === projectId && appId ? "app:" + appId : null;
}

export function ProjectScreen({ projectId }: { projectId: string }) {
  const { store } = usePlatform();
  const project = useApp((s) => s.projects[projectId]);
  const [selectSessions] = useState(projectScreenSessions);
  const sessions = useApp(selectSessions);
  const allApps = useApp((s) => s.externalApps);
  const arrangement = useApp((s) => s.projectPanels[projectId]);
  const zoom = useApp((s) => s.prefs.textSize);
  const working = useApp((s) => s.workingSince);
  const spin = useApp((s) => s.spinGrid);
  const area = useRef<HTMLDivElement>(null);
  const size = useBoxSize(area);
  const shielded = useDragShield();
  const [dropping, setDropping] = useState(false);
  useEffect(() => {
    if (!shielded) setDropping(false);
  }, [shielded]);

  const sessionKeys = Object.values(sessions).filter((s) => s.projectId === projectId && s.kind !== "orchestrator" && s.parentSessionId === null).map((s) => "session:" + s.id);
  const apps = sortApps(allApps.filter((a) => a.projectId === projectId));
  const all = [...sessionKeys, ...apps.map((a) => "app:" + a.appId)];
  const order = arrangement?.order ?? [];
  const hidden = arrangement?.hidden ?? [];
  const shown = [...new Set([...order.filter((k) => all.includes(k)), ...all])].filter((k) => !hidden.includes(k));
  const hiddenShown = hidden.filter((k) => all.includes(k));
  const layout = projectColumns(shown.length, size.width * zoom, size.height * zoom);
  const cols = tracks(size.width, layout.cols);
  const rows = tracks(size.height, layout.rows, PANEL_MIN_HEIGHT);
  const scrolls = runsPast(rows, size.height);
  useKeepScroll(area, shown.join("|") + "@" + size.width + "x" + size.height);

  // The panels that have come within a view of the part shown keep their conversations drawn from
  // then on (and so their scroll and what is typed in them).
  const viewTop = useRef(0);
  const drawnKeys = useRef(new Set<string>());
  const [, drawMore] = useState(0);
  const rowOf = (i: number) => {
    const row = rows[Math.floor(i / layout.cols)]!;
    return { top: row.start, height: row.size };
  };
  const isNear = (i: number) => boxInView(rowOf(i), viewTop.current - size.height, 3 * size.height);
  for (const [i, key] of shown.entries()) if (!scrolls || isNear(i)) drawnKeys.current.add(key);

  const publishView = usePanelsInView("project:" + projectId, () =>
    scrolls
      ? shown.flatMap((key, i) => (key.startsWith("session:") && boxInView(rowOf(i), viewTop.current, size.height) ? [key.slice(8)] : []))
      : null,
  );

  const scrolled = () => {
    viewTop.current = area.current?.scrollTop ?? 0;
    publishView();
    if (shown.some((key, i) => !drawnKeys.current.has(key) && isNear(i))) drawMore((n) => n + 1);
  };

  useEffect(() => {
    for (const k of shown) if (k.startsWith("app:")) store.getState().ensurePinnedView(projectId, k.slice(4));
  }, [shown.join("|"), projectId, store]); // eslint-disable-line react-hooks/exhaustive-deps

  const save = (nextOrder: string[], nextHidden: string[]) => store.getState().arrangeProject(projectId, { order: nextOrder, hidden: nextHidden });
  const accepts = (e: DragEvent) => carriesPanel(e.dataTransfer) && e.dataTransfer.types.includes(ofProjectType(projectId));
  // Another project's items are not taken: no drop effect and no drop highlight.
  const over = (e: DragEvent) => {
    if (!carriesPanel(e.dataTransfer)) return;
    e.preventDefault();
    e.stopPropagation();
    const ok = accepts(e);
    e.dataTransfer.dropEffect = ok ? "move" : "none";
    setDropping(ok);
  };
  const drop = (e: DragEvent, target: string | null) => {
    setDropping(false);
    if (!carriesPanel(e.dataTransfer)) return;
    e.preventDefault();
    e.stopPropagation();
    if (!accepts(e)) return;
    const raw = droppedKey(e.dataTransfer);
    const key = raw ? fromDropped(raw, projectId) : null;
    if (!key || !all.includes(key)) return;
    save(moveTo(shown, key, target, target !== null && rightHalf(e)), hidden.filter((k) => k !== key));
  };
  const hide = (key: string) => {
    if (key.startsWith("app:")) void store.getState().dismissPinnedView(appKey(projectId, key.slice(4)));
    save(shown.filter((k) => k !== key), [...hidden.filter((k) => k !== key), key]);
  };
  const nameOf = (key: string) =>
    key.startsWith("session:") ? (sessions[key.slice(8)]?.name ?? key.slice(8)) : (apps.find((a) => a.appId === key.slice(4))?.name ?? key.slice(4));

  return (
    <section className="nv-main nv-project-screen" data-slot="project" data-project={projectId} data-cols={layout.cols}>
      <header className="nv-project-screen-head" data-drag-region>
        <h2>{project?.name ?? projectId}</h2>
        <span className="nv-muted">{project?.path}</span>
        <span className="nv-spacer" />
        {hiddenShown.length > 0 && (
          <span className="nv-hidden-panels">
            <span className="nv-muted">Hidden</span>
            {hiddenShown.map((k) => (
              <button key={k} type="button" className="nv-chip" data-tooltip={`Show ${nameOf(k)} on this screen again`} onClick={() => save(order, hidden.filter((h) => h !== k))}>
                {nameOf(k)}
              </button>
            ))}
          </span>
        )}
      </header>
      <div ref={area} className={"nv-grid-area" + (scrolls ? " nv-scrolls" : "") + (dropping ? " nv-drop-ok" : "")}
        data-frame-clip={scrolls ? "" : undefined} onDragOver={over} onDrop={(e) => drop(e, null)} onScroll={scrolled}>
        {all.length === 0 && (
          <div className="nv-empty-card">
            <p>Nothing in this project yet</p>
            <p className="nv-muted">Its sessions and apps appear here as panels you can arrange</p>
            <button type="button" className="nv-primary" onClick={() => store.getState().openNewSession(projectId)}>New session</button>
          </div>
        )}
        {all.length > 0 && shown.length === 0 && (
          <div className="nv-empty-card">
            <p>Drag this project's sessions and apps here from the sidebar</p>
            <p className="nv-muted">They keep running — this is another way to look at them</p>
          </div>
        )}
        {size.width > 0 && shown.map((key, i) => {
          const cell = { col: i % layout.cols, row: Math.floor(i / layout.cols), cols: 1, rows: 1 };
          const box = cellBox(cell, cols, rows);
          const style = { left: box.left, top: box.top, width: box.width, height: box.height };
          const handlers = { onDragOver: over, onDrop: (e: DragEvent) => drop(e, key) };
          if (key.startsWith("session:")) {
            const id = key.slice(8);
            return (
              <div key={key} className="nv-grid-cell" style={style} {...handlers}>
                <SessionPanel sessionId={id} dragProject={projectId} working={working[id] !== undefined} spin={spin}
                  drawn={drawnKeys.current.has(key)} removeLabel="Hide from this screen (the session keeps running)" onRemove={() => hide(key)} />
              </div>
            );
          }
          const appId = key.slice(4);
          return (
            <div key={key} className="nv-grid-cell" style={style} {...handlers}>
              <div className="nv-panel-box" data-app-panel={key}>
                <AppPanelHead app={apps.find((a) => a.appId === appId)} appId={appId} projectId={projectId} dragProject={projectId}
                  removeLabel="Hide from this screen (closes its view)" onRemove={() => hide(key)} />
                <FrameSlot viewKey={appKey(projectId, appId)} />
              </div>
            </div>
          );
        })}
      </div>
    </section>
  );
}
