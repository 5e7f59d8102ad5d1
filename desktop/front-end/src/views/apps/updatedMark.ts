// "Updated" beside an app view's title: shown for 8 s after the view was opened again on new code;
// a timer renders again when the 8 s end, so the mark goes away by itself. Runs on the page's loop.
import { useEffect, useState } from "react";

export const UPDATED_SHOWN_MS = 8_000;

/** Whether the mark shows at `now` for a view updated at `updatedAt`. */
export function updatedShown(updatedAt: number | null | undefined, now: number): boolean {
  return typeof updatedAt === "number" && now - updatedAt < UPDATED_SHOWN_MS;
}

export function useUpdatedMark(updatedAt: number | null | undefined, clock: () => number = Date.now): boolean {
  const [now, setNow] = useState(clock);
  useEffect(() => {
    if (updatedAt === undefined || updatedAt === null) return;
    setNow(clock());
    const left = updatedAt + UPDATED_SHOWN_MS - clock();
    if (left <= 0) return;
    const timer = setTimeout(() => setNow(clock()), left + 1);
    return () => clearTimeout(timer);
  }, [updatedAt, clock]);
  return updatedShown(updatedAt, now);
}
