// The host's status from the moment the host is known: subscribed before the application is shown,
// so a status the window sends while the main layout is still mounting (the host stopping right
// after it became ready) is kept for it rather than lost. Runs on the page's loop.
import { listen } from "../desktop/bridge";
import { describeHostStatus, type HostStatusView } from "../startup/hostStatus";

export interface HostStatusFollower {
  current(): HostStatusView;
  /** Calls `seen` with each later status; returns the function that stops it. */
  subscribe(seen: (status: HostStatusView) => void): () => void;
}

/** Resolves once the window delivers "host-status" events to it (or could not be asked to). */
export async function followHostStatus(initial: HostStatusView): Promise<HostStatusFollower> {
  let status = initial;
  const watchers = new Set<(status: HostStatusView) => void>();
  try {
    await listen("host-status", (e) => {
      const next = describeHostStatus(e.payload);
      if (!next) return;
      status = next;
      for (const seen of [...watchers]) seen(next);
    });
  } catch (e) {
    console.error("[norvanta] could not follow the host's status:", e);
  }
  return {
    current: () => status,
    subscribe(seen) {
      watchers.add(seen);
      return () => watchers.delete(seen);
    },
  };
}
