// Navigation history between screens: what the current screen is, recording changes, and walking
// back or forward past screens that no longer exist. Pure; runs on the page's loop.
import type { AppState } from "../../store/storeState";

export type Screen =
  | { kind: "session"; id: string }
  | { kind: "project"; id: string }
  | { kind: "app"; projectId: string | null; appId: string }
  | { kind: "grid" }
  | { kind: "orchestrator" }
  | { kind: "settings" };

export interface NavHistory {
  entries: Screen[];
  index: number;
}

/** Back and forward through the history, as the header's buttons, the keys and the palette use them. */
export interface NavControls {
  back(): void;
  forward(): void;
}

export const NAV_LIMIT = 50;

export const emptyHistory: NavHistory = { entries: [], index: -1 };

type ScreenState = Pick<AppState, "settingsOpen" | "view" | "focusedSessionId" | "focusedProjectId" | "focusedApp">;

export function currentScreen(s: ScreenState): Screen | null {
  if (s.settingsOpen) return { kind: "settings" };
  switch (s.view) {
    case "grid":
      return { kind: "grid" };
    case "orchestrator":
      return { kind: "orchestrator" };
    case "app":
      return s.focusedApp ? { kind: "app", projectId: s.focusedApp.projectId, appId: s.focusedApp.appId } : null;
    case "focus":
      if (s.focusedSessionId) return { kind: "session", id: s.focusedSessionId };
      if (s.focusedProjectId) return { kind: "project", id: s.focusedProjectId };
      return null;
  }
}

export function sameScreen(a: Screen | null, b: Screen | null): boolean {
  if (!a || !b || a.kind !== b.kind) return false;
  if ((a.kind === "session" || a.kind === "project") && (b.kind === "session" || b.kind === "project")) return a.id === b.id;
  if (a.kind === "app" && b.kind === "app") return a.projectId === b.projectId && a.appId === b.appId;
  return true;
}

/** Records a screen change; `settingsClosed` tells that the change closed the settings. */
export function record(h: NavHistory, next: Screen, settingsClosed: boolean): NavHistory {
  const current = h.entries[h.index];
  if (sameScreen(current, next)) return h;
  if (settingsClosed && current?.kind === "settings" && h.index > 0 && sameScreen(h.entries[h.index - 1], next)) {
    return { entries: h.entries, index: h.index - 1 };
  }
  const entries = [...h.entries.slice(0, h.index + 1), next].slice(-NAV_LIMIT);
  return { entries, index: entries.length - 1 };
}

/**
 * Walks one step in a direction: screens that no longer exist or equal the current one are dropped
 * on the way. Gives the cleaned history and the screen to show, or null when none is left.
 */
export function step(h: NavHistory, dir: -1 | 1, exists: (s: Screen) => boolean): { history: NavHistory; target: Screen | null } {
  const entries = [...h.entries];
  let index = h.index;
  const current = entries[index];
  let at = index + dir;
  while (at >= 0 && at < entries.length) {
    const s = entries[at];
    if (exists(s) && !sameScreen(s, current)) return { history: { entries, index: at }, target: s };
    entries.splice(at, 1);
    if (dir === -1) {
      index -= 1;
      at -= 1;
    }
  }
  return { history: { entries, index }, target: null };
}

export function canStep(h: NavHistory, dir: -1 | 1, exists: (s: Screen) => boolean): boolean {
  const current = h.entries[h.index];
  for (let at = h.index + dir; at >= 0 && at < h.entries.length; at += dir) {
    if (exists(h.entries[at]) && !sameScreen(h.entries[at], current)) return true;
  }
  return false;
}

export function screenExists(s: Pick<AppState, "sessions" | "projects" | "externalApps">, screen: Screen): boolean {
  switch (screen.kind) {
    case "session":
      return screen.id in s.sessions;
    case "project":
      return screen.id in s.projects;
    case "app":
      return s.externalApps.some((a) => a.appId === screen.appId && a.projectId === screen.projectId);
    default:
      return true;
  }
}
