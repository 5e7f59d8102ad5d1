// The frame of the application: header, sidebar, the main area with the screen the store names,
// the evidence panel's place, the waiting list, the toast and the global keys. Page's loop.
import { lazy, Suspense, useEffect, useMemo, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import "../views/layout/shell.css";
import { useApp, usePlatform, useCapability } from "../platform/context";
import { backLabel, forwardLabel, shortcutLabel } from "../platform/desktop";
import { stateCounts, stateCountSessions } from "../store/selectors";
import { Sidebar } from "../views/sidebar/Sidebar";
import { SessionView } from "../views/session/SessionView";
import { counterText } from "../views/layout/format";
import { useGlobalKeys } from "./useGlobalKeys";
import { useNavigation } from "../views/layout/useNavigation";
import { WaitingList } from "../views/layout/WaitingList";
import { EvidencePanel } from "../views/evidence/EvidencePanel";
import { NewAppRequests } from "../views/apps/NewAppRequests";
import { UpdateLine } from "../views/build/UpdateLine";
import { UsageIndicator } from "../views/layout/UsageIndicator";
import { Notices } from "../views/layout/Notices";
import { FirstRun } from "../views/layout/FirstRun";
import { CompletionGust } from "../views/layout/CompletionGust";
import { dialogStore } from "../views/dialogs/dialogState";
import { FrameLayer } from "../views/apps/frameLayer";
import { TooltipLayer } from "../views/layout/Tooltip";

// Views not on the first screen load when first shown, so that the first paint waits only for the
// frame, the sidebar and the session.
const SettingsView = lazy(() => import("../views/settings/SettingsView").then((m) => ({ default: m.SettingsView })));
const AppViewScreen = lazy(() => import("../views/grid/AppViewScreen").then((m) => ({ default: m.AppViewScreen })));
const ImportDialog = lazy(() => import("../views/apps/AppDialogs").then((m) => ({ default: m.ImportDialog })));
const GridScreen = lazy(() => import("../views/grid/GridScreens").then((m) => ({ default: m.GridScreen })));
const OrchestratorScreen = lazy(() => import("../views/grid/GridScreens").then((m) => ({ default: m.OrchestratorScreen })));
const ProjectScreen = lazy(() => import("../views/grid/GridScreens").then((m) => ({ default: m.ProjectScreen })));
const CommandPalette = lazy(() => import("../views/palette/CommandPalette").then((m) => ({ default: m.CommandPalette })));
const Dialogs = lazy(() => import("../views/dialogs/Dialogs").then((m) => ({ default: m.Dialogs })));

/** The session and project dialogs, loaded when one first opens. */
function DialogLayer() {
  const newSession = useApp((s) => s.newSessionFor !== null);
  const dialog = useStore(dialogStore, (s) => s.dialog !== null);
  return newSession || dialog ? <Dialogs /> : null;
}

function ImportLayer() {
  const open = useApp((s) => s.importDialog !== null);
  return open ? <ImportDialog /> : null;
}

function Toast() {
  const { store, timings } = usePlatform();
  const toast = useApp((s) => s.toast);
  useEffect(() => {
    if (toast === null) return;
    const t = setTimeout(() => store.getState().setToast(null), timings.toastMs);
    return () => clearTimeout(t);
  }, [toast, store, timings.toastMs]);
  if (toast === null) return null;
  return (
    <div className="nv-toast" role="status" data-testid="toast">
      {toast}
    </div>
  );
}

function WaitingCounter() {
  const { store, desktop } = usePlatform();
  const [selectSessions] = useState(stateCountSessions);
  const sessions = useApp(selectSessions);
  const { n, tone } = useMemo(() => {
    const counts = stateCounts(sessions);
    return { n: counts.approvals + counts.errors + counts.input, tone: counts.approvals + counts.errors > 0 ? "signal" : counts.input > 0 ? "muted" : "faint" };
  }, [sessions]);
  return (
    <button
      type="button"
      className={"nv-counter nv-tone-" + tone}
      aria-label="Waiting for input"
      data-tooltip={"Waiting (" + shortcutLabel(desktop.shortcutKeys, "mod", "I") + ")"}
      data-testid="waiting-counter"
      onClick={() => store.getState().toggleInbox()}
    >
      {counterText(n)}
    </button>
  );
}

function MainArea() {
  const view = useApp((s) => s.view);
  const focusedSessionId = useApp((s) => s.focusedSessionId);
  const focusedProjectId = useApp((s) => s.focusedProjectId);
  const { desktop } = usePlatform();
  const later = (screen: ReactNode) => <Suspense fallback={<section className="nv-main" />}>{screen}</Suspense>;
  if (view === "orchestrator") return later(<OrchestratorScreen />);
  if (view === "grid") return later(<GridScreen />);
  if (view === "app") return later(<AppViewScreen />);
  if (focusedSessionId) return <SessionView key={focusedSessionId} sessionId={focusedSessionId} />;
  if (focusedProjectId) return later(<ProjectScreen projectId={focusedProjectId} />);
  return (
    <section className="nv-main nv-empty">
      <p>Select a project or session</p>
      <p className="nv-hint">
        <kbd>{desktop.shortcutKeys.mod}</kbd>
        <kbd>I</kbd> shows everything waiting on you
      </p>
    </section>
  );
}

export function MainLayout({ banner }: { banner?: ReactNode }) {
  const { store, desktop } = usePlatform();
  const nav = useNavigation(store);
  useGlobalKeys(nav);
  const view = useApp((s) => s.view);
  const inboxOpen = useApp((s) => s.inboxOpen);
  const settingsOpen = useApp((s) => s.settingsOpen);
  // Mounted at the first opening and kept: closing hides them with what was open or typed.
  const [settingsMounted, setSettingsMounted] = useState(false);
  if (settingsOpen && !settingsMounted) setSettingsMounted(true);
  const connection = useApp((s) => s.connection);
  const paletteOpen = useApp((s) => s.paletteOpen);
  const firstRun = useApp((s) => !s.initialLoading && !s.introSeen && Object.keys(s.projects).length === 0 && Object.keys(s.sessions).length === 0);
  const loading = useApp((s) => s.initialLoading);
  const keys = desktop.shortcutKeys;
  const inset = useCapability("windowControlsInset");
  // Closed, the panel still shows as its rail.
  const panelShown = view !== "orchestrator" && view !== "grid" && view !== "app";
  return (
    <div className="nv-app" data-connection={connection}>
      <header className="nv-header" data-drag-region style={{ ["--controls-inset" as string]: inset + "px" }}>
        <span className="nv-title">NORVANTA</span>
        <button type="button" aria-label={"Back (" + backLabel(keys) + ")"} data-tooltip={"Back (" + backLabel(keys) + ")"} disabled={!nav.canBack} onClick={nav.back}>
          ←
        </button>
        <button
          type="button"
          aria-label={"Forward (" + forwardLabel(keys) + ")"}
          data-tooltip={"Forward (" + forwardLabel(keys) + ")"}
          disabled={!nav.canForward}
          onClick={nav.forward}
        >
          →
        </button>
        <WaitingCounter />
        {loading && <span role="status" className="nv-loading">Loading…</span>}
        <span className="nv-spacer" />
        <UpdateLine />
        <UsageIndicator />
        <button
          type="button"
          className="nv-button nv-quiet"
          data-tooltip="Settings (shortcuts · notifications · approval rules)"
          onClick={() => store.getState().toggleSettings(true)}
        >
          Settings
        </button>
      </header>
      {banner}
      <div className="nv-body">
        <FrameLayer>
          <Sidebar />
          <Notices />
          {firstRun ? (
            <FirstRun />
          ) : (
            <>
              <MainArea />
              {panelShown && <EvidencePanel />}
            </>
          )}
        </FrameLayer>
      </div>
      <Suspense fallback={null}>
        {paletteOpen && <CommandPalette nav={nav} />}
        {settingsMounted && <SettingsView open={settingsOpen} />}
        <DialogLayer />
        <ImportLayer />
      </Suspense>
      <CompletionGust />
      {inboxOpen && <WaitingList />}
      <NewAppRequests />
      <Toast />
      <TooltipLayer />
    </div>
  );
}
