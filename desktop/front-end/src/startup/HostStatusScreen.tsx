import { useEffect, useState } from "react";
import { listen } from "../desktop/bridge";
import { describeHostStatus, startingView, type HostStatusView } from "./hostStatus";

// Shows the latest host status the window program reported.
export function HostStatusScreen() {
  const [view, setView] = useState<HostStatusView>(startingView);
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    listen("host-status", (e) => {
      const next = describeHostStatus(e.payload);
      if (next) setView(next);
    }).then(
      (u) => {
        if (gone) u();
        else unlisten = u;
      },
      (e) => console.error("[norvanta] cannot listen to host-status:", e),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);
  return (
    <main className="host-status" data-state={view.state}>
      <p id="host-status-text">{view.text}</p>
      {view.state === "failed" && <pre id="host-status-message">{view.message}</pre>}
    </main>
  );
}
