// Host answers are read leniently, so a list may hold entries the store cannot use (null, no id).
// Those are skipped, never fatal, and reported once per list for the page's life. Runs on the page's loop.
import type { StoreCtx } from "./storeContext";

function usableEntry(entry: unknown, key: string): boolean {
  if (entry === null || typeof entry !== "object" || Array.isArray(entry)) return false;
  const id = (entry as Record<string, unknown>)[key];
  return typeof id === "string" && id !== "";
}

/** The entries of a host list that are objects with a non-empty string under `key`; not a list: none. */
export function usableEntries<T>(ctx: Pick<StoreCtx, "deps" | "inner">, list: unknown, what: string, key = "id"): T[] {
  const all: unknown[] = Array.isArray(list) ? list : [];
  const kept = all.filter((entry) => usableEntry(entry, key));
  const skipped = all.length - kept.length + (Array.isArray(list) || list === undefined ? 0 : 1);
  if (skipped > 0 && !ctx.inner.loggedMalformed.has(what)) {
    ctx.inner.loggedMalformed.add(what);
    ctx.deps.log(`[norvanta] skipped ${skipped} unusable entr${skipped === 1 ? "y" : "ies"} of the host's ${what} answer`);
  }
  return kept as T[];
}
