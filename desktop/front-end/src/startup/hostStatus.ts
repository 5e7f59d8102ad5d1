// What the page shows: the start-up wait's outcome, then each later "host-status" event. Payloads
// that are not status objects (the bare string "shutdown" sent when the window ends) change
// nothing.
import type { HostWaitOutcome } from "./waitForHost";

export type HostStatusView =
  | { state: "starting"; text: string; hint?: string }
  | { state: "ready"; text: string; port: number }
  | { state: "restarting"; text: string; attempt: number }
  | { state: "failed"; text: string; message: string };

export const startingView: HostStatusView = { state: "starting", text: "Starting the agent host…" };

// The screen while the start-up wait runs.
export const startupView: HostStatusView = {
  state: "starting",
  text: "Starting the agent host…",
  hint: "On first run, your system may ask for folder access.",
};

export function readyView(port: number): HostStatusView {
  return { state: "ready", port, text: `Agent host ready on port ${port}` };
}

// The view for the start-up wait's outcome.
export function describeStartup(outcome: HostWaitOutcome): HostStatusView {
  if (outcome.ok) return readyView(outcome.port);
  return { state: "failed", message: outcome.message, text: "Could not start the agent host" };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The view for a payload, or null when the payload is not a host status.
export function describeHostStatus(payload: unknown): HostStatusView | null {
  if (!isObject(payload)) return null;
  switch (payload.state) {
    case "starting":
      return startingView;
    case "ready":
      if (typeof payload.port !== "number") return null;
      return readyView(payload.port);
    case "restarting": {
      if (typeof payload.attempt !== "number") return null;
      return {
        state: "restarting",
        attempt: payload.attempt,
        text: `Restarting the agent host (attempt ${payload.attempt})…`,
      };
    }
    case "failed": {
      const message = typeof payload.message === "string" ? payload.message : "";
      return { state: "failed", message, text: "The agent host stopped" };
    }
    default:
      return null;
  }
}
