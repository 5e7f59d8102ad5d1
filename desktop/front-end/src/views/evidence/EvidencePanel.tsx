// The evidence panel beside the main area: the focused session's (else the focused project's)
// changes, history, files and terminals, as a 32 px rail when closed. Owns the tab groups, their
// drag and drop, the split between two groups, the resize handle and Ctrl/⌘+Shift+1..4; the Git
// overlay and code viewer are mounted from here over the main area. Page's loop.
import { lazy, Suspense, useEffect, useLayoutEffect, useRef, useState, type DragEvent, type MouseEvent as ReactMouseEvent } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { shortcutLabel } from "../../platform/desktop";
import type { Project } from "../../protocol/projectRecords";
import { dropTab, fitTabs, normalizeLayout, PANEL_TAB_IDS, TAB_MIME, TAB_NAMES, type PanelLayout, type PanelTabId } from "./panelLayout";
import "./evidence.css";
import { useDismiss } from "../layout/useDismiss";

const DEFAULT_WIDTH = 340;

// The tabs' bodies and the overlay load when first shown: the rail and the tab bar need none of them,
// and the window's first screen waits for nothing it does not draw.
const TerminalTab = lazy(() => import("../terminals/TerminalTab").then((m) => ({ default: m.TerminalTab })));
const EvidenceOverlayView = lazy(() => import("./EvidenceOverlay").then((m) => ({ default: m.EvidenceOverlay })));
const FileTree = lazy(() => import("./FileTree").then((m) => ({ default: m.FileTree })));
const GitTab = lazy(() => import("./GitTab").then((m) => ({ default: m.GitTab })));
const HistoryTab = lazy(() => import("./HistoryTab").then((m) => ({ default: m.HistoryTab })));

function EvidenceOverlay({ project }: { project: Project }) {
  const shown = useApp((s) => s.overlay !== null);
  if (!shown) return null;
  return (
    <Suspense fallback={null}>
      <EvidenceOverlayView project={project} />
    </Suspense>
  );
}

/** The project the panel belongs to: the focused session's, else the focused project. */
export function usePanelProject(): Project | null {
  return useApp((s) => {
    const id = s.focusedSessionId ? (s.sessions[s.focusedSessionId]?.projectId ?? null) : s.focusedProjectId;
    return id ? (s.projects[id] ?? null) : null;
  });
}

function useRunning(projectId: string | null): boolean {
  return useApp((s) => (projectId ? Object.values(s.commandRuns[projectId] ?? {}).some((r) => r.running) : false));
}

function isGitTab(t: PanelTabId) {
  return t === "git" || t === "history";
}

function Rail({ project }: { project: Project }) {
  const { store, desktop } = usePlatform();
  const running = useRunning(project.id);
  const changed = project.git?.changedFiles ?? 0;
  const mod = shortcutLabel(desktop.shortcutKeys, "mod", "B");
  return (
    <aside className="nv-panel nv-ev-rail" data-slot="evidence" data-testid="evidence-rail">
      <button type="button" className="nv-ev-icon" data-tooltip={"Expand evidence panel (" + mod + ")"} aria-label="Expand evidence panel" onClick={() => store.getState().togglePanel(true)}>
        ‹
      </button>
      {changed > 0 && (
        <span className="nv-ev-count" data-tooltip={changed + " changed files"}>
          {changed}
        </span>
      )}
      {running && (
        <span className="nv-ev-running" data-tooltip="A command is running — open the terminal tab">
          ●
        </span>
      )}
      <span className="nv-ev-vertical">Evidence</span>
    </aside>
  );
}

function TabBar({ group, index, layout, project, onLayout }: { group: PanelLayout["groups"][0]; index: number; layout: PanelLayout; project: Project; onLayout(l: PanelLayout): void }) {
  const bar = useRef<HTMLDivElement>(null);
  const measure = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(1000);
  const [widths, setWidths] = useState<number[]>([]);
  const [menu, setMenu] = useState(false);
  const running = useRunning(project.id);
  const repo = project.git?.isRepo !== false;
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return;
    const read = () => {
      setWidth(el.clientWidth);
      setWidths([...(measure.current?.children ?? [])].map((c) => (c as HTMLElement).offsetWidth));
    };
    read();
    const ro = new ResizeObserver(read);
    ro.observe(el);
    return () => ro.disconnect();
  }, [group.tabs.length]);
  useDismiss(menu, ".nv-ev-more-menu", () => setMenu(false));
  const fit = widths.length === group.tabs.length ? fitTabs(group.tabs, widths, group.active, width) : { shown: group.tabs, hidden: [] as PanelTabId[] };
  const activate = (t: PanelTabId) => onLayout({ groups: layout.groups.map((g, i) => (i === index ? { ...g, active: t } : g)) });
  const dragged = (e: DragEvent) => e.dataTransfer.getData(TAB_MIME) as PanelTabId;
  const label = (t: PanelTabId) => (
    <>
      {TAB_NAMES[t]}
      {t === "terminal" && running && <span className="nv-ev-running" data-tooltip="A command is running — open the terminal tab"> ●</span>}
    </>
  );
  return (
    <div
      ref={bar}
      className="nv-ev-tabbar"
      role="tablist"
      onDragOver={(e) => e.dataTransfer.types.includes(TAB_MIME) && e.preventDefault()}
      onDrop={(e) => {
        if (!e.dataTransfer.types.includes(TAB_MIME)) return;
        e.preventDefault();
        onLayout(dropTab(layout, dragged(e), { kind: "bar", group: index }));
      }}
    >
      <div ref={measure} className="nv-ev-tabbar nv-ev-measure" aria-hidden="true">
        {group.tabs.map((t) => (
          <span key={t} className="nv-ev-tab">
            {label(t)}
          </span>
        ))}
      </div>
      {fit.shown.map((t) => (
        <button
          key={t}
          type="button"
          role="tab"
          draggable
          data-tab={t}
          aria-selected={t === group.active}
          className={"nv-ev-tab" + (t === group.active ? " nv-ev-active" : "")}
          disabled={!repo && isGitTab(t)}
          onClick={() => activate(t)}
          onDragStart={(e) => e.dataTransfer.setData(TAB_MIME, t)}
          onDragOver={(e) => e.dataTransfer.types.includes(TAB_MIME) && e.preventDefault()}
          onDrop={(e) => {
            if (!e.dataTransfer.types.includes(TAB_MIME)) return;
            e.preventDefault();
            e.stopPropagation();
            const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
            onLayout(dropTab(layout, dragged(e), { kind: "tab", group: index, tab: t, after: e.clientX > box.left + box.width / 2 }));
          }}
        >
          {label(t)}
        </button>
      ))}
      {fit.hidden.length > 0 && (
        <span className="nv-ev-more-wrap">
          <button type="button" className="nv-ev-tab" data-tooltip={fit.hidden.map((t) => TAB_NAMES[t]).join(" · ")} onClick={() => setMenu(!menu)}>
            …
          </button>
          {menu && (
            <span className="nv-ev-more-menu" role="menu">
              {fit.hidden.map((t) => (
                <button key={t} type="button" role="menuitem" disabled={!repo && isGitTab(t)} onClick={() => (activate(t), setMenu(false))}>
                  {TAB_NAMES[t]}
                </button>
              ))}
            </span>
          )}
        </span>
      )}
    </div>
  );
}

function TabBody({ tab, project }: { tab: PanelTabId; project: Project }) {
  return (
    <Suspense fallback={<p className="nv-ev-note">Loading…</p>}>
      <TabContent tab={tab} project={project} />
    </Suspense>
  );
}

function TabContent({ tab, project }: { tab: PanelTabId; project: Project }) {
  const { store } = usePlatform();
  const repo = project.git?.isRepo !== false;
  if (!repo && isGitTab(tab)) {
    return (
      <div className="nv-ev-scroll">
        <p className="nv-ev-note">Not a git repository</p>
        <FileTree project={project} />
      </div>
    );
  }
  if (tab === "git") return <GitTab project={project} />;
  if (tab === "history") return <HistoryTab project={project} />;
  if (tab === "files") return <FileTree project={project} />;
  return (
    <div className="nv-ev-terminal">
      <TerminalTab store={store} projectId={project.id} />
    </div>
  );
}

function Resizer() {
  const { store } = usePlatform();
  const start = (e: ReactMouseEvent) => {
    e.preventDefault();
    const x0 = e.clientX;
    const w0 = store.getState().panelWidth;
    const move = (m: MouseEvent) => store.getState().setPanelWidth(w0 + (x0 - m.clientX));
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };
  return <div className="nv-ev-resizer" role="separator" aria-orientation="vertical" onMouseDown={start} onDoubleClick={() => store.getState().setPanelWidth(DEFAULT_WIDTH)} />;
}

function Groups({ project }: { project: Project }) {
  const { store } = usePlatform();
  const saved = useApp((s) => s.panelLayout);
  const split = useApp((s) => s.panelSplit);
  const box = useRef<HTMLDivElement>(null);
  const layout = normalizeLayout(saved);
  const setLayout = (l: PanelLayout) => l !== layout && store.getState().setPanelLayout(l);
  const startSplit = (e: ReactMouseEvent) => {
    e.preventDefault();
    const move = (m: MouseEvent) => {
      const r = box.current?.getBoundingClientRect();
      if (r && r.height > 0) store.getState().setPanelSplit((m.clientY - r.top) / r.height);
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };
  const two = layout.groups.length === 2;
  return (
    <div ref={box} className="nv-ev-groups">
      {layout.groups.map((g, i) => (
        <div key={i} className="nv-ev-group" style={two ? { flex: `${i === 0 ? split : 1 - split} 1 0` } : { flex: "1 1 0" }} data-group={i}>
          {i === 1 && <div className="nv-ev-split" role="separator" aria-orientation="horizontal" onMouseDown={startSplit} onDoubleClick={() => store.getState().setPanelSplit(0.5)} />}
          <TabBar group={g} index={i} layout={layout} project={project} onLayout={setLayout} />
          <div
            className="nv-ev-body"
            onDragOver={(e) => e.dataTransfer.types.includes(TAB_MIME) && e.preventDefault()}
            onDrop={(e) => {
              if (!e.dataTransfer.types.includes(TAB_MIME)) return;
              e.preventDefault();
              const r = e.currentTarget.getBoundingClientRect();
              setLayout(dropTab(layout, e.dataTransfer.getData(TAB_MIME) as PanelTabId, { kind: "body", group: i, lowerHalf: e.clientY > r.top + r.height / 2 }));
            }}
          >
            <TabBody tab={g.active} project={project} />
          </div>
        </div>
      ))}
    </div>
  );
}

export function EvidencePanel() {
  const { store, desktop } = usePlatform();
  const project = usePanelProject();
  const open = useApp((s) => s.panelOpen);
  const width = useApp((s) => s.panelWidth);
  const projectId = project?.id ?? null;

  useEffect(() => {
    if (projectId) store.getState().refreshProjectGit(projectId);
  }, [projectId, store]);

  // Ctrl/⌘+Shift+1..4 pick a tab (git and history only in a repository) and open the panel.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = desktop.shortcutKeys.join === "" ? e.metaKey : e.ctrlKey;
      if (!mod || !e.shiftKey || e.altKey) return;
      const n = /^Digit([1-4])$/.exec(e.code)?.[1];
      if (!n || !projectId) return;
      const tab = PANEL_TAB_IDS[Number(n) - 1]!;
      if (isGitTab(tab) && store.getState().projects[projectId]?.git?.isRepo === false) return;
      e.preventDefault();
      const layout = normalizeLayout(store.getState().panelLayout);
      store.getState().setPanelLayout({ groups: layout.groups.map((g) => (g.tabs.includes(tab) ? { ...g, active: tab } : g)) });
      store.getState().togglePanel(true);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [desktop, projectId, store]);

  if (!project) return null;
  if (!open) {
    return (
      <>
        <Rail project={project} />
        <EvidenceOverlay project={project} />
      </>
    );
  }
  const mod = shortcutLabel(desktop.shortcutKeys, "mod", "B");
  return (
    <>
      <aside className="nv-panel nv-ev" data-slot="evidence" data-testid="evidence-panel" style={{ width }}>
        <Resizer />
        <header className="nv-ev-head">
          <span className="nv-ev-project" data-tooltip={project.path}>
            {project.name}
          </span>
          {project.git?.isRepo && project.git.branch !== "" && (
            <button type="button" className="nv-ev-branch" data-tooltip="Switch branch" onClick={() => store.getState().openBranches()}>
              ⎇ {project.git.branch}
            </button>
          )}
          <span className="nv-spacer" />
          <button type="button" className="nv-ev-icon" data-tooltip={"Collapse panel (" + mod + ")"} aria-label="Collapse panel" onClick={() => store.getState().togglePanel(false)}>
            ›
          </button>
        </header>
        <Groups project={project} />
      </aside>
      <EvidenceOverlay project={project} />
    </>
  );
}
