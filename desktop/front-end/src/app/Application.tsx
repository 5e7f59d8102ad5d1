// The application once the host is known: the main layout with, above it, the host-stopped overlay
// and the quit dialog; a status line that follows the host's status for assistive technology.
// Runs on the page's loop.
import { useEffect, useState } from "react";
import { invoke } from "../desktop/bridge";
import type { HostStatusView } from "../startup/hostStatus";
import type { HostStatusFollower } from "./hostStatusFollower";
import { usePlatform } from "../platform/context";
import { setQuitHandler } from "./quitHandler";
import { QuitDialog } from "./QuitDialog";
import { LogHint } from "./LogHint";
import { MainLayout } from "./MainLayout";
import { useAppearance } from "../views/appearance/appearance";
import { BuildBar } from "../views/build/BuildBar";
import { onAppLink, parseAppLink } from "./appLinks";
import { installWindowDrag } from "./windowDrag";
import { registerGlobalShortcut } from "./globalShortcut";
import { useLayer } from "../views/layout/layers";

function HostStopped({ message, onRetry }: { message: string; onRetry: () => void }) {
  useLayer();
  return (
    <div className="nv-backdrop nv-host-stopped" role="alertdialog" aria-label="The agent host stopped">
      <div className="nv-dialog">
        <h2>The agent host stopped</h2>
        <pre id="host-status-message">{message}</pre>
        <LogHint />
        <button
          type="button"
          onClick={() => {
            onRetry();
            // A refused restart leaves the host stopped: the status it reports brings this screen back.
            invoke("restart_host").catch(() => {});
          }}
        >
          Retry
        </button>
      </div>
    </div>
  );
}

const stoppedBy = (status: HostStatusView) => (status.state === "failed" ? status.message : null);

export function Application({ statuses }: { statuses: HostStatusFollower }) {
  const platform = usePlatform();
  const [status, setStatus] = useState<HostStatusView>(() => statuses.current());
  const [stopped, setStopped] = useState<string | null>(() => stoppedBy(statuses.current()));
  const [quitOpen, setQuitOpen] = useState(false);
  useAppearance();
  const { store } = platform;

  useEffect(() => setQuitHandler(() => setQuitOpen(true)), []);
  useEffect(() => {
    const seen = (next: HostStatusView) => {
      setStatus(next);
      if (next.state === "failed") setStopped(next.message);
      if (next.state === "ready") setStopped(null);
    };
    // What came between the first render and this effect.
    if (statuses.current() !== status) seen(statuses.current());
    return statuses.subscribe(seen);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [statuses]);
  useEffect(() => {
    const toast = (text: string) => store.getState().setToast(text);
    const stopLinks = onAppLink((link) => {
      const parsed = parseAppLink(link);
      if (parsed.ok) store.getState().openImport(parsed.source, true);
      else toast("Ignored a link Norvanta cannot open: " + parsed.reason);
    });
    const stopDrag = installWindowDrag(window, toast);
    const focused = () => store.getState().setAppFocused(document.hasFocus() && document.visibilityState === "visible");
    window.addEventListener("focus", focused);
    window.addEventListener("blur", focused);
    document.addEventListener("visibilitychange", focused);
    void registerGlobalShortcut();
    return () => {
      stopLinks();
      stopDrag();
      window.removeEventListener("focus", focused);
      window.removeEventListener("blur", focused);
      document.removeEventListener("visibilitychange", focused);
    };
  }, [store]);

  return (
    <>
      <p id="host-status-text" className="nv-sr-only" role="status">
        {status.text}
      </p>
      <MainLayout banner={<BuildBar />} />
      {stopped !== null && <HostStopped message={stopped} onRetry={() => setStopped(null)} />}
      {quitOpen && <QuitDialog host={platform.host} keeperMode={platform.desktop.mode === "keeper"} onClose={() => setQuitOpen(false)} />}
    </>
  );
}
