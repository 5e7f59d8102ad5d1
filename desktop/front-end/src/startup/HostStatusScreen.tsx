import { useEffect, useState } from "react";
import { listen, type Unlisten } from "../desktop/bridge";
import { describeHostStatus, describeStartup, startupView, type HostStatusView } from "./hostStatus";
import { followHostBuild, type HostBuildView } from "./hostBuild";
import { quitOnRequest } from "./quitOnRequest";
import { defaultHostWaitTimings, waitForHost, type HostWaitTimings } from "./waitForHost";

// Waits for the agent host, then shows every later status the window program reports.
export function HostStatusScreen({ timings = defaultHostWaitTimings }: { timings?: HostWaitTimings }) {
  const [view, setView] = useState<HostStatusView>(startupView);
  const [build, setBuild] = useState<HostBuildView | null>(null);
  useEffect(() => {
    let active = true;
    let unlisten: Unlisten | undefined;
    followHostBuild((b) => {
      if (active) setBuild(b);
    }).then(
      (u) => {
        if (active) unlisten = u;
        else u();
      },
      (e) => console.error("[norvanta] cannot listen to host-build:", e),
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, []);
  useEffect(() => {
    let active = true;
    let unlisten: Unlisten | undefined;
    quitOnRequest().then(
      (u) => {
        if (active) unlisten = u;
        else u();
      },
      (e) => console.error("[norvanta] cannot listen to quit-requested:", e),
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, []);
  useEffect(() => {
    const abort = new AbortController();
    let unlisten: Unlisten | undefined;
    waitForHost(timings, abort.signal).then((outcome) => {
      if (abort.signal.aborted) return;
      setView(describeStartup(outcome));
      // Registered in the same turn as the outcome: no later event can slip between the two.
      listen("host-status", (e) => {
        const next = describeHostStatus(e.payload);
        if (next) setView(next);
      }).then(
        (u) => {
          if (abort.signal.aborted) u();
          else unlisten = u;
        },
        (e) => console.error("[norvanta] cannot listen to host-status:", e),
      );
    });
    return () => {
      abort.abort();
      unlisten?.();
    };
  }, [timings]);
  return (
    <main className="host-status" data-state={view.state}>
      <p id="host-status-text">{view.text}</p>
      {view.state === "starting" && view.hint && <p id="host-status-hint">{view.hint}</p>}
      {view.state === "failed" && <pre id="host-status-message">{view.message}</pre>}
      {build && <p id="host-build-text">{build.text}</p>}
    </main>
  );
}
