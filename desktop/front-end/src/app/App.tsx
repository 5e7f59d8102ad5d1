// The application root: the start-up sequence (starting screen, the wait for the agent host, the
// failure screen with Retry), then the platform object, the store and the main layout with the
// host-stopped overlay and the quit dialog. Runs on the page's loop.
import { useCallback, useEffect, useState } from "react";
import { invoke, listen } from "../desktop/bridge";
import { createHostPlatform, loopbackUrl, type EndpointNotice } from "../host/platform";
import { pageFrames } from "../store/foldedNotify";
import { createAppStore } from "../store/appStore";
import { readyView, startupView } from "../startup/hostStatus";
import { followHostStatus, type HostStatusFollower } from "./hostStatusFollower";
import { defaultHostWaitTimings, waitForHost, type HostWaitTimings } from "../startup/waitForHost";
import { PlatformProvider, defaultViewTimings, type Platform, type ViewTimings } from "../platform/context";
import { readDesktopInfo } from "../platform/desktop";
import { Application } from "./Application";
import { LogHint } from "./LogHint";
import { CrashBoundary } from "./CrashBoundary";
import { createRelaunch } from "./relaunch";
import { createDesktopSystem, desktopCapabilities } from "./system";

type Phase = { kind: "starting" } | { kind: "failed"; message: string } | { kind: "ready"; platform: Platform; statuses: HostStatusFollower };

function onEndpointChange(handler: (notice: EndpointNotice) => void): () => void {
  let stop: (() => void) | null = null;
  let stopped = false;
  listen("host-status", (e) => {
    const p = e.payload as Record<string, unknown> | null;
    if (p && typeof p === "object" && p.state === "ready" && typeof p.port === "number" && typeof p.token === "string") {
      handler({ port: p.port, token: p.token });
    }
  }).then(
    (u) => (stopped ? u() : (stop = u)),
    () => {},
  );
  return () => {
    stopped = true;
    stop?.();
  };
}

/** The screen while the host is awaited; the page's markup holds the same until the first render. */
export function StartingScreen() {
  return (
    <main className="host-status" data-state="starting">
      <p id="host-status-text">{startupView.text}</p>
      <p id="host-status-hint">{startupView.state === "starting" ? startupView.hint : ""}</p>
    </main>
  );
}

export function App({
  hostWait = defaultHostWaitTimings,
  viewTimings = defaultViewTimings,
}: {
  hostWait?: HostWaitTimings;
  viewTimings?: ViewTimings;
}) {
  const [phase, setPhase] = useState<Phase>({ kind: "starting" });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    if (phase.kind !== "starting") return;
    const abort = new AbortController();
    waitForHost(hostWait, abort.signal).then(async (outcome) => {
      if (abort.signal.aborted) return;
      if (!outcome.ok) {
        setPhase({ kind: "failed", message: outcome.message });
        return;
      }
      const desktop = await readDesktopInfo();
      const host = createHostPlatform({
        hostUrl: loopbackUrl(outcome.port),
        token: outcome.token,
        onEndpointChange,
        nativeFiles: {
          trashPath: (path: string) => invoke<void>("trash_path", { path }),
          revealPath: (path: string) => invoke<void>("reveal_path", { path }),
        },
      });
      const relaunch = desktop.mode === "keeper" ? createRelaunch() : undefined;
      const system = createDesktopSystem();
      const { store } = createAppStore({
        frames: pageFrames,
        desktop: { notify: system.notify, alert: system.alert, setBadge: system.setBadge, relaunch: relaunch && (() => relaunch.relaunch()) },
      });
      void store.getState().attach(host).catch((e) => console.error("[norvanta] attach failed:", e));
      const statuses = await followHostStatus(readyView(outcome.port));
      if (abort.signal.aborted) return;
      setPhase({ kind: "ready", platform: { host, desktop, system, capabilities: desktopCapabilities(desktop), store, timings: viewTimings, relaunch }, statuses });
    });
    return () => abort.abort();
  }, [phase.kind, attempt, hostWait, viewTimings]);

  const retry = useCallback(() => {
    setPhase({ kind: "starting" });
    invoke("restart_host")
      .catch(() => false)
      .finally(() => setAttempt((n) => n + 1));
  }, []);

  if (phase.kind === "starting") return <StartingScreen />;
  if (phase.kind === "failed") {
    return (
      <main className="host-status" data-state="failed">
        <p id="host-status-text">Could not start the agent host</p>
        <pre id="host-status-message">{phase.message}</pre>
        <LogHint />
        <button type="button" onClick={retry}>
          Retry
        </button>
      </main>
    );
  }
  return (
    <PlatformProvider platform={phase.platform}>
      <CrashBoundary>
        <Application statuses={phase.statuses} />
      </CrashBoundary>
    </PlatformProvider>
  );
}
