// How app management writes durations, token counts and sizes, nests runs under their parents, and
// derives and checks app ids. Pure code; runs on the page's loop.
import type { AppRun } from "../../protocol/appRecords";

/** Usage durations: "42 s", "3m 5s", "2h 7m". */
export function usageDuration(ms: number): string {
  const s = Math.round(ms / 1000);
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + "m " + (s % 60) + "s";
  return Math.floor(s / 3600) + "h " + Math.floor((s % 3600) / 60) + "m";
}

/** A run's duration: "…" while running, "850 ms", "1.3 s". */
export function runDuration(ms: number | null): string {
  if (ms === null) return "…";
  return ms < 1000 ? Math.round(ms) + " ms" : (ms / 1000).toFixed(1) + " s";
}

export function tokenCount(n: number): string {
  if (n < 1000) return String(n);
  if (n < 1_000_000) return (n / 1000).toFixed(1) + "k";
  return (n / 1_000_000).toFixed(1) + "M";
}

export function formatBytes(n: number): string {
  if (n < 1024) return n + " B";
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KB";
  return (n / (1024 * 1024)).toFixed(1) + " MB";
}

export const RUN_INDENT_BASE = 12;
export const RUN_INDENT_STEP = 14;

/** Runs in display order with their depth: children under their parent in creation order. */
export function runTree(runs: AppRun[]): { run: AppRun; depth: number }[] {
  const ids = new Set(runs.map((r) => r.id));
  const children = new Map<string | null, AppRun[]>();
  for (const r of runs) {
    const parent = r.parentRunId !== null && ids.has(r.parentRunId) && r.parentRunId !== r.id ? r.parentRunId : null;
    children.set(parent, [...(children.get(parent) ?? []), r]);
  }
  for (const [parent, list] of children) {
    if (parent !== null) list.sort((a, b) => a.createdAt - b.createdAt);
  }
  const out: { run: AppRun; depth: number }[] = [];
  const seen = new Set<string>();
  const walk = (parent: string | null, depth: number) => {
    for (const r of children.get(parent) ?? []) {
      if (seen.has(r.id)) continue;
      seen.add(r.id);
      out.push({ run: r, depth });
      walk(r.id, depth + 1);
    }
  };
  walk(null, 0);
  return out;
}

export const APP_ID_MAX = 32;
const RESERVED_PREFIX = "norvanta";
const ATTACH_PREFIX = "app-";

/** The id a name suggests: accents removed, lower case, other runs turned into single hyphens. */
export function idFromName(name: string): string {
  return name
    .normalize("NFD")
    .replace(/\p{M}+/gu, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, APP_ID_MAX)
    .replace(/-+$/, "");
}

/** Why an id cannot be used, or null when it can. */
export function idProblem(id: string): string | null {
  if (id === "") return "Give the app an id: lowercase letters, digits and hyphens.";
  if (!/^[a-z0-9][a-z0-9-]{0,31}$/.test(id)) return "Use lowercase letters, digits and hyphens (up to 32), starting with a letter or digit.";
  if (id.startsWith(RESERVED_PREFIX)) return "Ids starting with \"" + RESERVED_PREFIX + "\" belong to Norvanta itself.";
  if (id.startsWith(ATTACH_PREFIX)) return "Ids starting with \"" + ATTACH_PREFIX + "\" are how apps attach to sessions. Pick another.";
  if (id === "control") return "\"control\" is reserved. Pick another.";
  return null;
}
