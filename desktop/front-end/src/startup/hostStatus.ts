// What the page shows for a "host-status" event. Payloads that are not status objects (the bare
// string "shutdown" sent when the window ends) change nothing.

export type HostStatusView =
  | { state: "starting"; text: string }
  | { state: "ready"; text: string; port: number }
  | { state: "restarting"; text: string; attempt: number }
  | { state: "failed"; text: string; message: string };

export const startingView: HostStatusView = { state: "starting", text: "Starting the agent host…" };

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
      return { state: "ready", port: payload.port, text: `Agent host ready on port ${payload.port}` };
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
