// The window layout saved on the host: which keys are saved, the saver (one save in flight, newer layouts
// sent next, retries with growing waits or at the next connection) and restoring a saved layout.
// Runs on the page's loop.
import type { HostPlatform } from "../host/platform";
import type { AppState, ProjectPanels } from "./storeState";
import type { StoreCtx } from "./storeContext";
import { readSpan } from "./sessionBook";
import { readNotifyPolicy } from "./types";
import { clampPanelWidth, clampSidebarWidth } from "./selectors";
import type { PanelSpan } from "../protocol/projectRecords";
import { PANEL_TABS, withActiveTab } from "./layoutActions";


function firstTab(layout: unknown): string | null {
  if (layout === null || typeof layout !== "object") return null;
  const groups = (layout as { groups?: unknown }).groups;
  if (!Array.isArray(groups) || groups.length === 0) return null;
  const active = (groups[0] as { active?: unknown }).active;
  return typeof active === "string" ? active : null;
}

export function workspaceLayout(state: AppState): Record<string, unknown> {
  return {
    focusedSessionId: state.focusedSessionId, view: state.view, focusedApp: state.focusedApp, panelOpen: state.panelOpen,
    panelTab: firstTab(state.panelLayout), panelLayout: state.panelLayout, panelSplit: state.panelSplit,
    panelWidth: state.panelWidth, sidebarWidth: state.sidebarWidth, foldedProjects: state.foldedProjects,
    projectPanels: state.projectPanels, appSpans: state.appSpans, notifyPolicy: state.notifyPolicy,
    showIgnored: state.showIgnored, foldComposer: state.foldComposer, spinGrid: state.spinGrid,
    spinSessionIcon: state.spinSessionIcon, introSeen: state.introSeen,
  };
}

export function runSaver(ctx: StoreCtx): void {
  const { get, deps, inner } = ctx;
  const saver = inner.saver;
  const platform = get().platform;
  if (saver.inFlight || saver.pending === null || !platform) return;
  if (saver.timer !== null) {
    deps.timers.clearTimeout(saver.timer);
    saver.timer = null;
  }
  const sent = saver.pending;
  const generation = inner.attachGeneration;
  saver.inFlight = true;
  platform.workspace.save(sent).then(
    () => {
      if (generation !== inner.attachGeneration) return;
      saver.inFlight = false;
      if (saver.pending === sent) {
        saver.pending = null;
        saver.attempt = 0;
      } else {
        runSaver(ctx);
      }
    },
    () => {
      if (generation !== inner.attachGeneration) return;
      saver.inFlight = false;
      if (saver.pending !== sent) {
        runSaver(ctx);
        return;
      }
      if (get().connection !== "connected") return; // the next connection runs the saver
      const wait = deps.timings.saverWaitsMs[saver.attempt];
      saver.attempt += 1;
      if (wait === undefined) return;
      saver.timer = deps.timers.setTimeout(() => {
        saver.timer = null;
        runSaver(ctx);
      }, wait);
    },
  );
}

const strings = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];

export async function restoreWorkspace(ctx: StoreCtx, platform: HostPlatform): Promise<void> {
  const { get, set, deps, inner } = ctx;
  inner.saver.restoring = true;
  // The layout shows while the saved one loads: where the user goes meanwhile wins over where they were.
  const at = { view: get().view, session: get().focusedSessionId, app: get().focusedApp };
  try {
    let saved: Record<string, unknown> | null;
    try {
      saved = await platform.workspace.load();
    } catch {
      return;
    }
    if (!saved || get().platform !== platform) return;
    const update: Partial<AppState> = {};
    if (Array.isArray(saved.foldedProjects)) update.foldedProjects = strings(saved.foldedProjects);
    if (saved.projectPanels !== null && typeof saved.projectPanels === "object") {
      const panels: Record<string, ProjectPanels> = {};
      for (const [id, entry] of Object.entries(saved.projectPanels as Record<string, unknown>)) {
        if (entry === null || typeof entry !== "object" || Array.isArray(entry)) continue;
        const e = entry as { order?: unknown; hidden?: unknown };
        panels[id] = { order: strings(e.order), hidden: strings(e.hidden) };
      }
      update.projectPanels = panels;
    }
    if (saved.appSpans !== null && typeof saved.appSpans === "object") {
      const spans: Record<string, PanelSpan> = {};
      for (const [key, value] of Object.entries(saved.appSpans as Record<string, unknown>)) {
        const span = readSpan(value);
        if (span) spans[key] = span;
      }
      update.appSpans = spans;
    }
    const moved = get().view !== at.view || get().focusedSessionId !== at.session || get().focusedApp !== at.app;
    if (!moved && typeof saved.focusedSessionId === "string" && get().sessions[saved.focusedSessionId]) {
      update.focusedSessionId = saved.focusedSessionId;
      update.focusedProjectId = get().sessions[saved.focusedSessionId]!.projectId;
    }
    if (saved.introSeen === true) update.introSeen = true;
    if (typeof saved.panelOpen === "boolean") update.panelOpen = saved.panelOpen;
    if (saved.panelLayout !== undefined && saved.panelLayout !== null) {
      update.panelLayout = saved.panelLayout;
      if (typeof saved.panelSplit === "number" && Number.isFinite(saved.panelSplit)) update.panelSplit = saved.panelSplit;
    } else if (typeof saved.panelTab === "string" && PANEL_TABS.includes(saved.panelTab)) {
      update.panelLayout = withActiveTab(null, saved.panelTab);
    }
    const textSize = get().prefs.textSize;
    if (typeof saved.panelWidth === "number") {
      update.panelWidth = clampPanelWidth(saved.panelWidth, deps.windowWidth(), textSize, get().sidebarWidth);
    }
    if (typeof saved.sidebarWidth === "number") {
      update.sidebarWidth = clampSidebarWidth(saved.sidebarWidth, deps.windowWidth(), textSize, update.panelOpen ?? get().panelOpen, update.panelWidth ?? get().panelWidth);
    }
    if (saved.notifyPolicy !== undefined) update.notifyPolicy = readNotifyPolicy(saved.notifyPolicy);
    for (const key of ["showIgnored", "foldComposer", "spinGrid", "spinSessionIcon"] as const) {
      if (typeof saved[key] === "boolean") update[key] = saved[key];
    }
    set(update);
    if (moved) return;
    if (saved.view === "grid") set({ view: "grid" });
    else if (saved.view === "orchestrator") void get().openOrchestrator();
    else if (saved.view === "app") {
      const app = saved.focusedApp as { projectId?: unknown; appId?: unknown } | null;
      if (app && typeof app.appId === "string") {
        const projectId = typeof app.projectId === "string" ? app.projectId : null;
        if (get().externalApps.some((a) => a.appId === app.appId && a.projectId === projectId)) {
          get().openApp(projectId, app.appId);
        }
      }
    }
  } finally {
    inner.saver.restoring = false;
  }
}
