// Small helpers the platform's method groups share: typed calls, "ok" answers and parameter objects
// that leave out arguments that were not given. Runs on the page's loop.
import type { MethodName, MethodParams, MethodResult } from "../protocol/methods";

export interface Caller {
  call<M extends MethodName>(method: M, params: MethodParams<M>): Promise<MethodResult<M>>;
}

/** The object of the given entries without those whose value is undefined. */
export function given<T extends Record<string, unknown>>(entries: T): T {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(entries)) if (value !== undefined) out[key] = value;
  return out as T;
}

export async function nothing(promise: Promise<unknown>): Promise<void> {
  await promise;
}
