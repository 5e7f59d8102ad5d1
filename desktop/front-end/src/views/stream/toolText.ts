// How much of a tool's output a collapsed card shows. Pure.

export const SHOWN_LINES = 3;

export function clipResult(result: string): { shown: string; hidden: number } {
  const lines = result.replace(/\s+$/, "").split("\n");
  return { shown: lines.slice(0, SHOWN_LINES).join("\n"), hidden: Math.max(0, lines.length - SHOWN_LINES) };
}

export function liveTail(live: string): string {
  return live.replace(/\s+$/, "").split("\n").slice(-SHOWN_LINES).join("\n");
}

/** The elapsed time of a working turn, in the activity row's steps. */
export function activityTime(ms: number): string | null {
  const s = Math.floor(ms / 1000);
  if (s < 2) return null;
  if (s < 10) return s + "s";
  if (s < 60) return Math.floor(s / 5) * 5 + "s";
  const m = Math.floor(s / 60);
  if (m < 10) return m + "m " + Math.floor((s % 60) / 10) * 10 + "s";
  if (m < 60) return m + "m";
  return Math.floor(m / 60) + "h " + (m % 60) + "m";
}
