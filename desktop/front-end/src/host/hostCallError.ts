// The error a host call fails with: a message, a code and whether trying again may help.
// Shared by the connection client and everything that calls the host; runs on the page's loop.

export class HostCallError extends Error {
  readonly code: string;
  readonly retryable: boolean;

  constructor(code: string, message: string, retryable = false) {
    super(message);
    this.name = "HostCallError";
    this.code = code;
    this.retryable = retryable;
  }
}

const mayOrMayNot = " before an answer came — the host may or may not have done this; check before trying again";

export const MAX_PENDING_CALLS = 512;
export const MAX_QUEUED_BYTES = 67_108_864;

export const clientErrors = {
  connectionLost: () => new HostCallError("connection_lost", "Connection lost" + mayOrMayNot),
  hostRestarted: () => new HostCallError("connection_lost", "Host restarted" + mayOrMayNot),
  tooManyPending: () =>
    new HostCallError(
      "overloaded",
      `Too many requests are waiting for the host (${MAX_PENDING_CALLS}); this one was not sent`,
      true,
    ),
  tooManyBytes: () =>
    new HostCallError("overloaded", "Too much is waiting for the host to reconnect; this request was not sent", true),
  timeout: (method: string) => new HostCallError("timeout", "RPC timed out: " + method, true),
  unreadable: (method: string, reason: string) =>
    new HostCallError("internal", `Could not read the host's answer to ${method}: ${reason}`),
  malformed: (message: unknown) =>
    new HostCallError("internal", typeof message === "string" ? message : "Malformed response from the host"),
  unwritable: (method: string, reason: string) =>
    new HostCallError("internal", `Could not write the call to ${method}: ${reason}`),
  tooLarge: (method: string) => new HostCallError("internal", `The host's answer to ${method} was too large to read`),
  closed: () => new HostCallError("connection_closed", "Connection closed"),
};

/** The text of any failure, for toasts. */
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}

export function errorCode(error: unknown): string | undefined {
  return error instanceof HostCallError ? error.code : undefined;
}
