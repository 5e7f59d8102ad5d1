// The application once the host is known: the main layout with, above it, the host-stopped overlay
// and the quit dialog; a status line that follows the host's status for assistive technology.
// Runs on the page's loop.
import { useEffect, useState } from "react";
import { invoke, listen, type Unlisten } from "../desktop/bridge";
import { describeHostStatus, type HostStatusView } from "../startup/hostStatus";
import { usePlatform } from "./context";
import { setQuitHandler } from "./quitHandler";
import { QuitDialog } from "./QuitDialog";
import { LogHint } from "./LogHint";
import { MainLayout } from "../views/layout/MainLayout";
import { useAppearance } from "./appearance";
import { BuildBar } from "../views/build/BuildBar";
import { onAppLink, parseAppLink } from "./appLinks";
import { installWindowDrag } from "./windowDrag";
import { registerGlobalShortcut } from "./globalShortcut";

function follow(subscribe: () => Promise<Unlisten>): () => void {
  let active = true;
  let stop: Unlisten | undefined;
  subscribe().then(
    (u) => (active ? (stop = u) : u()),
    () => {},
  );
  return () => {
    active = false;
    stop?.();
  };
}

export function Application({ initialStatus }: { initialStatus: HostStatusView }) {
  const platform = usePlatform();
  const [status, setStatus] = useState<HostStatusView>(initialStatus);
  const [stopped, setStopped] = useState<string | null>(null);
  const [quitOpen, setQuitOpen] = useState(false);
  useAppearance();
  const { store } = platform;

  useEffect(() => setQuitHandler(() => setQuitOpen(true)), []);
  useEffect(
    () =>
      follow(() =>
        listen("host-status", (e) => {
          const next = describeHostStatus(e.payload);
          if (!next) return;
          setStatus(next);
          if (next.state === "failed") setStopped(next.message);
          if (next.state === "ready") setStopped(null);
        }),
      ),
    [],
  );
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
      {stopped !== null && (
        <div className="nv-backdrop nv-host-stopped" role="alertdialog" aria-label="The agent host stopped">
          <div className="nv-dialog">
            <h2>The agent host stopped</h2>
            <pre id="host-status-message">{stopped}</pre>
            <LogHint />
            <button
              type="button"
              onClick={() => {
                setStopped(null);
                invoke("restart_host").catch(() => {});
              }}
            >
              Retry
            </button>
          </div>
        </div>
      )}
      {quitOpen && <QuitDialog host={platform.host} keeperMode={platform.desktop.mode === "keeper"} onClose={() => setQuitOpen(false)} />}
    </>
  );
}
