// The frame of the application: header, sidebar, the main area with the screen the store names,
// the evidence panel's place, the waiting list, the toast and the global keys. Page's loop.
import { useEffect } from "react";
import { useApp, usePlatform } from "../../app/context";
import { backLabel, forwardLabel, shortcutLabel } from "../../app/desktop";
import { stateCounts } from "../../store/selectors";
import { Sidebar } from "../sidebar/Sidebar";
import { SessionView } from "../session/SessionView";
import { counterText } from "./format";
import { useGlobalKeys } from "./useGlobalKeys";
import { useNavigation } from "./useNavigation";
import { WaitingList } from "./WaitingList";
import { EvidencePanel } from "../evidence/EvidencePanel";
import { SettingsView } from "../settings/SettingsView";
import { AppViewScreen } from "../apps/AppViewScreen";
import { ImportDialog } from "../apps/AppDialogs";
import { GridScreen, OrchestratorScreen, ProjectScreen } from "../grid/GridScreens";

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
  const sessions = useApp((s) => s.sessions);
  const counts = stateCounts(sessions);
  const n = counts.approvals + counts.errors + counts.input;
  const tone = counts.approvals + counts.errors > 0 ? "signal" : counts.input > 0 ? "muted" : "faint";
  return (
    <button
      type="button"
      className={"nv-counter nv-tone-" + tone}
      aria-label="Waiting for input"
      title={"Waiting (" + shortcutLabel(desktop.shortcutKeys, "mod", "I") + ")"}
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
  if (view === "orchestrator") return <OrchestratorScreen />;
  if (view === "grid") return <GridScreen />;
  if (view === "app") return <AppViewScreen />;
  if (focusedSessionId) return <SessionView key={focusedSessionId} sessionId={focusedSessionId} />;
  if (focusedProjectId) return <ProjectScreen projectId={focusedProjectId} />;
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

export function MainLayout({ buildLine }: { buildLine: string | null }) {
  const { store, desktop } = usePlatform();
  const nav = useNavigation(store);
  useGlobalKeys(nav);
  const view = useApp((s) => s.view);
  const panelOpen = useApp((s) => s.panelOpen);
  const inboxOpen = useApp((s) => s.inboxOpen);
  const settingsOpen = useApp((s) => s.settingsOpen);
  const connection = useApp((s) => s.connection);
  const keys = desktop.shortcutKeys;
  const panelShown = panelOpen && view !== "orchestrator" && view !== "grid" && view !== "app";
  return (
    <div className="nv-app" data-connection={connection}>
      <header className="nv-header" data-drag-region>
        <span className="nv-title">NORVANTA</span>
        <button type="button" aria-label={"Back (" + backLabel(keys) + ")"} title={"Back (" + backLabel(keys) + ")"} disabled={!nav.canBack} onClick={nav.back}>
          ←
        </button>
        <button
          type="button"
          aria-label={"Forward (" + forwardLabel(keys) + ")"}
          title={"Forward (" + forwardLabel(keys) + ")"}
          disabled={!nav.canForward}
          onClick={nav.forward}
        >
          →
        </button>
        <WaitingCounter />
        <span className="nv-spacer" />
        {buildLine !== null && (
          <span id="host-build-text" className="nv-build-line">
            {buildLine}
          </span>
        )}
        <span className="nv-connection">{connection === "connected" ? "" : connection === "connecting" ? "Connecting" : "Disconnected"}</span>
        <button type="button" title="Settings (shortcuts · notifications · approval rules)" onClick={() => store.getState().toggleSettings(true)}>
          Settings
        </button>
      </header>
      <div className="nv-body">
        <Sidebar />
        <MainArea />
        {panelShown && <EvidencePanel />}
      </div>
      {settingsOpen && <SettingsView />}
      {inboxOpen && <WaitingList />}
      <ImportDialog />
      <Toast />
    </div>
  );
}
