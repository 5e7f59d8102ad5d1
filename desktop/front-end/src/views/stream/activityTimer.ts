// When the activity row's elapsed time next changes: just after the next step boundary (every 1 s
// under 10 s, 5 s under a minute, 10 s under 10 minutes, then 60 s), and every 60 s while the row
// is off screen. Pure.

/** Past the boundary by this much, so the shown text has already changed when the timer fires. */
const PAST_BOUNDARY_MS = 25;

export function stepOf(elapsedMs: number): number {
  if (elapsedMs < 10_000) return 1_000;
  if (elapsedMs < 60_000) return 5_000;
  if (elapsedMs < 600_000) return 10_000;
  return 60_000;
}

export function nextUpdateIn(elapsedMs: number, offScreen: boolean): number {
  const step = offScreen ? 60_000 : stepOf(Math.max(0, elapsedMs));
  const into = ((elapsedMs % step) + step) % step;
  return step - into + PAST_BOUNDARY_MS;
}
