// The frame of the application: header, sidebar, the main area with the screen the store names,
// the evidence panel's place, the waiting list, the toast and the global keys. Page's loop.
import { useEffect, useState, type ReactNode } from "react";
import "./shell.css";
import { useApp, usePlatform, useCapability } from "../../app/context";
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
import { ImportDialog, NewAppRequests } from "../apps/AppDialogs";
import { GridScreen, OrchestratorScreen, ProjectScreen } from "../grid/GridScreens";
import { UpdateLine } from "../build/UpdateLine";
import { CommandPalette } from "../palette/CommandPalette";
import { UsageIndicator } from "./UsageIndicator";
import { Notices } from "./Notices";
import { FirstRun } from "./FirstRun";
import { CompletionGust } from "./CompletionGust";
import { Dialogs } from "../dialogs/Dialogs";
import { FrameLayer } from "../apps/frameLayer";
import { TooltipLayer } from "./Tooltip";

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
  const firstRun = useApp((s) => !s.introSeen && Object.keys(s.projects).length === 0 && Object.keys(s.sessions).length === 0);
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
      {paletteOpen && <CommandPalette nav={nav} />}
      <CompletionGust />
      {settingsMounted && <SettingsView open={settingsOpen} />}
      {inboxOpen && <WaitingList />}
      <Dialogs />
      <ImportDialog />
      <NewAppRequests />
      <Toast />
      <TooltipLayer />
    </div>
  );
}
