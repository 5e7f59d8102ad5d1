// Screen and layout actions of the store: views, panels and their widths, overlays, dialogs, folds and
// per-project arrangements. No host calls beyond saving the layout. Runs on the page's loop.
import { errorMessage } from "../host/hostCallError";
import type { LayoutActions } from "./storeActions";
import type { StoreCtx } from "./storeContext";
import type { AppState, Overlay } from "./storeState";
import { clampPanelWidth, clampSidebarWidth } from "./selectors";

const PANEL_TABS = ["files", "git", "history", "terminal"];

interface PanelGroup {
  tabs: string[];
  active: string;
}

/** The panel tabs layout with `tab` active in the group that holds it (the first group when none does). */
export function withActiveTab(layout: unknown, tab: string): { groups: PanelGroup[] } {
  const groups = (layout as { groups?: unknown } | null)?.groups;
  const list: PanelGroup[] = Array.isArray(groups) && groups.length > 0
    ? (groups as PanelGroup[]).map((g) => ({ tabs: Array.isArray(g.tabs) ? g.tabs : [], active: g.active }))
    : [{ tabs: [...PANEL_TABS], active: PANEL_TABS[0]! }];
  const at = Math.max(0, list.findIndex((g) => g.tabs.includes(tab)));
  const group = list[at]!;
  list[at] = { tabs: group.tabs.includes(tab) ? group.tabs : [...group.tabs, tab], active: tab };
  return { groups: list };
}

export function layoutActions(ctx: StoreCtx): LayoutActions {
  const { get, set, deps } = ctx;
  const saved = (change: Partial<AppState>) => {
    set(change);
    get().saveWorkspace();
  };
  const toggle = (value: boolean, open?: boolean) => open ?? !value;
  const gitOverlay = (o: Omit<Extract<Overlay, { kind: "git" }>, "pick">): Overlay => {
    const previous = get().overlay;
    return { ...o, pick: previous?.kind === "git" ? previous.pick + 1 : 1 };
  };
  return {
    focusProject(projectId) {
      saved({ focusedProjectId: projectId, focusedSessionId: null, view: "focus", viewerPath: null, viewerProjectId: null, overlay: null });
    },
    setView(view) {
      saved({ view, introSeen: true });
    },
    togglePanel(open) {
      saved({ panelOpen: toggle(get().panelOpen, open) });
    },
    setPanelTab(tab) {
      saved({ panelLayout: withActiveTab(get().panelLayout, tab), panelOpen: true });
    },
    setPanelLayout(layout) {
      saved({ panelLayout: layout });
    },
    setPanelWidth(width) {
      const s = get();
      saved({ panelWidth: clampPanelWidth(width, deps.windowWidth(), s.prefs.textSize, s.sidebarWidth) });
    },
    setSidebarWidth(width) {
      const s = get();
      saved({ sidebarWidth: clampSidebarWidth(width, deps.windowWidth(), s.prefs.textSize, s.panelOpen, s.panelWidth) });
    },
    setPanelSplit(fraction) {
      const clamped = Math.min(0.85, Math.max(0.15, fraction));
      if (clamped !== get().panelSplit) saved({ panelSplit: clamped });
    },
    openFile(path, projectId, line) {
      set({ viewerPath: path, viewerProjectId: projectId, overlay: line !== undefined ? { kind: "viewer", line } : { kind: "viewer" } });
    },
    async revealFile(path, projectId) {
      const platform = get().platform;
      const project = projectId ?? (get().focusedSessionId ? get().sessions[get().focusedSessionId!]?.projectId : null) ?? null;
      if (!platform || project === null) return;
      const machineId = get().projects[project]?.machine;
      if (machineId) {
        set({ toast: path + " is on " + (get().machines[machineId]?.name ?? machineId) + ", not on this computer" });
        return;
      }
      try {
        const result = await platform.fs.reveal(project, path);
        if (!result.supported) set({ toast: result.reason ?? "Showing files is not available here" });
      } catch (error) {
        set({ toast: "Could not show " + path + ": " + errorMessage(error) });
      }
    },
    openGit(path, staged) {
      set({ overlay: gitOverlay({ kind: "git", sub: "changes", ...(path !== undefined ? { path } : {}), ...(staged !== undefined ? { staged } : {}) }) });
    },
    openCommit(sha) {
      set({ overlay: gitOverlay({ kind: "git", sub: "history", sha }) });
    },
    openBranches() {
      set({ overlay: gitOverlay({ kind: "git", sub: "branches" }) });
    },
    closeOverlay() {
      set({ overlay: null });
    },
    toggleInbox(open) {
      set({ inboxOpen: toggle(get().inboxOpen, open) });
    },
    togglePalette(open) {
      set({ paletteOpen: toggle(get().paletteOpen, open) });
    },
    toggleUsage(open) {
      set({ usageOpen: toggle(get().usageOpen, open) });
    },
    toggleSettings(open) {
      set({ settingsOpen: toggle(get().settingsOpen, open) });
    },
    openSettingsAt(category) {
      set({ settingsOpen: true, settingsRequest: { category, at: deps.timers.now() } });
    },
    openImport(source = "", fromLink = false) {
      set({ importDialog: { source, fromLink, at: deps.timers.now() }, settingsOpen: false });
    },
    closeImport() {
      set({ importDialog: null });
    },
    requestSettingsMenu(sessionId) {
      set({ settingsMenuRequest: { sessionId, at: deps.timers.now() } });
    },
    toggleDir(projectId, path) {
      const dirs = get().expandedDirs[projectId] ?? [];
      const next = dirs.includes(path) ? dirs.filter((d) => d !== path) : [...dirs, path];
      set({ expandedDirs: { ...get().expandedDirs, [projectId]: next } });
    },
    setShowIgnored: (flag) => saved({ showIgnored: flag }),
    setFoldComposer: (flag) => saved({ foldComposer: flag }),
    setSpinGrid: (flag) => saved({ spinGrid: flag }),
    setSpinSessionIcon: (flag) => saved({ spinSessionIcon: flag }),
    toggleProjectFold(projectId) {
      const folded = get().foldedProjects;
      saved({ foldedProjects: folded.includes(projectId) ? folded.filter((p) => p !== projectId) : [...folded, projectId] });
    },
    foldOtherProjects(projectId) {
      saved({ foldedProjects: Object.keys(get().projects).filter((p) => p !== projectId) });
    },
    arrangeProject(projectId, arrangement) {
      saved({ projectPanels: { ...get().projectPanels, [projectId]: arrangement } });
    },
    setPanelsInView(view) {
      set({ panelsInView: view });
    },
    setToast(text) {
      set({ toast: text });
    },
    openNewSession(projectId, options = {}) {
      const proposals = get().worktreeProposals;
      const at = proposals.findIndex((p) => p.projectId === projectId);
      if (at >= 0) {
        set({
          newSessionFor: projectId, newSessionWorktree: true, newSessionBranch: proposals[at]!.branch,
          worktreeProposals: proposals.filter((_, i) => i !== at),
        });
      } else {
        set({ newSessionFor: projectId, newSessionWorktree: options.worktree ?? false, newSessionBranch: "" });
      }
    },
  };
}

export { PANEL_TABS };
