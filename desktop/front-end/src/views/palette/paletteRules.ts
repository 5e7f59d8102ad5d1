// The command palette's result list from the query: sessions, projects, actions and message hits,
// in that order and with their limits. Pure; the palette calls it on the page's loop.
import type { ShortcutKeys } from "../../platform/desktop";
import { backLabel, forwardLabel, shortcutLabel } from "../../platform/desktop";
import type { SessionSummary } from "../../store/sessionSummary";
import { keptSessions, sameOn } from "../../store/keptSelectors";

export type ActionId = "settings" | "git" | "panel" | "back" | "forward" | "waiting" | "next-waiting";

export type PaletteItem =
  | { kind: "session"; id: string; label: string; detail: string }
  | { kind: "project"; id: string; label: string; detail: string }
  | { kind: "action"; id: ActionId; label: string; detail: string }
  | { kind: "message"; id: string; sessionId: string; label: string; detail: string };

export const KIND_NAMES = { session: "Session", project: "Folder", message: "Chat", action: "Action" } as const;

export interface MessageHit {
  sessionId: string;
  seq: number;
  snippet: string;
}

export function paletteActions(keys: ShortcutKeys): { id: ActionId; label: string; detail: string }[] {
  return [
    { id: "settings", label: "Open settings", detail: "Notifications · permissions · shortcuts" },
    { id: "git", label: "Open Git", detail: "Changes · history · branches" },
    { id: "panel", label: "Evidence panel", detail: shortcutLabel(keys, "mod", "B") + " · Git · files" },
    { id: "back", label: "Go back", detail: backLabel(keys) + " · the screen before" },
    { id: "forward", label: "Go forward", detail: forwardLabel(keys) + " · the screen after" },
    { id: "waiting", label: "Waiting list", detail: shortcutLabel(keys, "mod", "I") + " · everything waiting on you" },
    { id: "next-waiting", label: "Jump to next waiting", detail: shortcutLabel(keys, "mod", "⇧A") + " · approvals first" },
  ];
}

/** Whether the message search runs for this query (at least two characters once trimmed). */
export function searchesMessages(query: string): boolean {
  return query.trim().length >= 2;
}

export function paletteItems(
  query: string,
  sessions: SessionSummary[],
  projects: { id: string; name: string; path: string }[],
  keys: ShortcutKeys,
  hits: MessageHit[],
): PaletteItem[] {
  const q = query.toLowerCase();
  const has = (text: string) => text.toLowerCase().includes(q);
  const projectName = (id: string | null) => projects.find((p) => p.id === id)?.name ?? "Orchestrator";
  const items: PaletteItem[] = [];
  for (const s of sessions.filter((s) => has(s.name)).slice(0, 8)) {
    items.push({ kind: "session", id: s.id, label: s.name, detail: projectName(s.projectId) });
  }
  for (const p of projects.filter((p) => has(p.name)).slice(0, 5)) {
    items.push({ kind: "project", id: p.id, label: p.name, detail: p.path });
  }
  for (const a of paletteActions(keys).filter((a) => has(a.label))) items.push({ kind: "action", ...a });
  if (searchesMessages(query)) {
    hits.slice(0, 10).forEach((h, i) => {
      const name = sessions.find((s) => s.id === h.sessionId)?.name ?? "Chat";
      items.push({ kind: "message", id: h.sessionId + ":" + h.seq + ":" + i, sessionId: h.sessionId, label: h.snippet.trim().slice(0, 80), detail: name });
    });
  }
  return items;
}

/**
 * The sessions for the palette, kept while each is listed alike (its name and project): the list is
 * not built again, nor the selected row scrolled back into view, at each delta of an answer.
 */
export function paletteSessions() {
  return keptSessions(sameOn(["name", "projectId"]));
}
