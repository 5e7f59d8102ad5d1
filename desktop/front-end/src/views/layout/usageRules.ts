// The usage indicator's rules: which window is the weekly one, the ring's colour, reset times and
// token counts as text. Pure; page's loop.

export interface UsageWindowLike {
  id: string;
  label: string;
  percent: number;
  resetsAt: string | null;
  scope?: string | null;
}

export function weeklyWindow<W extends UsageWindowLike>(windows: W[]): W | null {
  const weekly = windows.filter((w) => w.id.startsWith("weekly") || /^\d+w$/.test(w.label.trim()));
  return weekly.reduce<W | null>((best, w) => (best === null || w.percent > best.percent ? w : best), null);
}

/** A ring's tooltip: who it belongs to, then its weekly window; a window without a scope leaves it out. */
export function ringTooltip(owner: string, weekly: UsageWindowLike | null): string {
  if (!weekly) return owner + "\nWeekly usage unknown";
  return owner + "\n" + weekly.label + (weekly.scope ? " · " + weekly.scope : "") + " — " + Math.round(weekly.percent) + "% used";
}

export function ringTone(percent: number): "signal" | "text" | "muted" {
  return percent >= 90 ? "signal" : percent >= 70 ? "text" : "muted";
}

export function resetText(resetsAt: string | null, now: number): string {
  const at = resetsAt === null ? NaN : Date.parse(resetsAt);
  if (!Number.isFinite(at)) return "reset time unknown";
  const mins = Math.floor((at - now) / 60_000);
  if (mins < 1) return "resets soon";
  if (mins < 60) return "resets in " + mins + "m";
  const hours = Math.floor(mins / 60);
  if (hours < 24) return "resets in " + hours + "h " + (mins % 60) + "m";
  return "resets in " + Math.floor(hours / 24) + "d " + (hours % 24) + "h";
}

export function tokenCount(n: number): string {
  // The unit is chosen after rounding, so 999,999 reads "1.0M" rather than "1000k".
  const whole = Math.round(n);
  if (Math.abs(whole) < 1e3) return String(whole);
  if (Math.abs(Math.round(n / 1e3)) < 1e3) return Math.round(n / 1e3) + "k";
  if (Math.abs(Math.round(n / 1e5)) < 1e4) return (n / 1e6).toFixed(1) + "M";
  return (n / 1e9).toFixed(1) + "B";
}

/** The calendar day of a moment in local time, as the host writes days: "2026-01-07". */
export function localDay(ms: number): string {
  const d = new Date(ms);
  return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
}

export interface DayTokens {
  date: string;
  tokens: number;
}

/** The seven days up to and including today, oldest first; a day the host did not list counts 0. */
export function lastSevenDays(daily: DayTokens[], now: number): DayTokens[] {
  const byDay = new Map<string, number>();
  for (const d of daily) {
    if (!Number.isFinite(d.tokens)) continue;
    const day = d.date.slice(0, 10);
    byDay.set(day, (byDay.get(day) ?? 0) + d.tokens);
  }
  const today = new Date(now);
  const days: DayTokens[] = [];
  for (let back = 6; back >= 0; back -= 1) {
    // Noon keeps a daylight saving change from landing on the neighbouring day.
    const date = localDay(new Date(today.getFullYear(), today.getMonth(), today.getDate() - back, 12).getTime());
    days.push({ date, tokens: byDay.get(date) ?? 0 });
  }
  return days;
}
