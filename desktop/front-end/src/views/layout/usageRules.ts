// The usage indicator's rules: which window is the weekly one, the ring's colour, reset times and
// token counts as text. Pure; page's loop.

export interface UsageWindowLike {
  id: string;
  label: string;
  percent: number;
  resetsAt: string | null;
}

export function weeklyWindow<W extends UsageWindowLike>(windows: W[]): W | null {
  const weekly = windows.filter((w) => w.id.startsWith("weekly") || /^\d+w$/.test(w.label.trim()));
  return weekly.reduce<W | null>((best, w) => (best === null || w.percent > best.percent ? w : best), null);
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
  if (n >= 1e9) return (n / 1e9).toFixed(1) + "B";
  if (n >= 1e6) return (n / 1e6).toFixed(1) + "M";
  if (n >= 1e3) return Math.round(n / 1e3) + "k";
  return String(n);
}
