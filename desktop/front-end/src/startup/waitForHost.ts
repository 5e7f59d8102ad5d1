// The start-up wait for the agent host. The window program may report "host-status" ready (or
// failed) before the page listens, so the wait also asks: it settles on the first of a "host-status"
// ready or failed event, a `host_info` answer with a token, a `host_error` answer with a text, or
// the time-out (after one last `host_error`). Once settled, the timers and the subscription are
// removed and later answers are ignored.
import { invoke, listen, type Unlisten } from "../desktop/bridge";

export type HostWaitOutcome =
  | { ok: true; port: number; token: string }
  | { ok: false; message: string };

export interface HostWaitTimings {
  // How long the wait lasts before it fails.
  timeoutMs: number;
  // The pause between two rounds of `host_info` and `host_error`.
  pollMs: number;
}

export const defaultHostWaitTimings: HostWaitTimings = { timeoutMs: 30_000, pollMs: 400 };

export const notReadyInTimeText = "agent-host did not become ready in time";

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function address(value: unknown): HostWaitOutcome | null {
  if (!isObject(value) || typeof value.token !== "string" || typeof value.port !== "number") return null;
  return { ok: true, port: value.port, token: value.token };
}

// The outcome a "host-status" payload settles the wait with, or null for one that does not.
function outcomeOfStatus(payload: unknown): HostWaitOutcome | null {
  if (!isObject(payload)) return null;
  if (payload.state === "ready") return address(payload);
  if (payload.state === "failed") {
    return { ok: false, message: typeof payload.message === "string" ? payload.message : "" };
  }
  return null;
}

// Waits for the host. An aborted wait stops asking and never settles.
export function waitForHost(
  timings: HostWaitTimings = defaultHostWaitTimings,
  signal?: AbortSignal,
): Promise<HostWaitOutcome> {
  return new Promise((resolve) => {
    let done = false;
    let unlisten: Unlisten | undefined;
    let poll: ReturnType<typeof setInterval> | undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;

    const stop = () => {
      done = true;
      clearInterval(poll);
      clearTimeout(timer);
      unlisten?.();
      unlisten = undefined;
      signal?.removeEventListener("abort", stop);
    };
    const settle = (outcome: HostWaitOutcome | null) => {
      if (done || !outcome) return;
      stop();
      resolve(outcome);
    };
    if (signal?.aborted) return;
    signal?.addEventListener("abort", stop);

    listen("host-status", (e) => settle(outcomeOfStatus(e.payload))).then(
      (u) => {
        if (done) u();
        else unlisten = u;
      },
      () => {},
    );
    const ask = () => {
      invoke("host_info").then(
        (info) => settle(address(info)),
        () => {},
      );
      invoke("host_error").then(
        (text) => settle(typeof text === "string" ? { ok: false, message: text } : null),
        () => {},
      );
    };
    ask();
    poll = setInterval(ask, timings.pollMs);
    timer = setTimeout(() => {
      clearInterval(poll);
      invoke("host_error").then(
        (text) => settle({ ok: false, message: typeof text === "string" ? text : notReadyInTimeText }),
        () => settle({ ok: false, message: notReadyInTimeText }),
      );
    }, timings.timeoutMs);
  });
}
