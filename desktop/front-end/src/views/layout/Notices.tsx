// The notice cards at the top right: one per notice of the store, opening or dismissing it; notices
// of sessions visible on the current screen are dismissed at once while the application is
// focused. Page's loop.
import { useEffect } from "react";
import { useApp, usePlatform } from "../../app/context";
import type { AppStore } from "../../store/storeContext";

const KIND_TEXT = { approval: "Awaiting approval", error: "Error", done: "Finished" } as const;

/** Sessions the current screen shows. */
function visibleSessions(s: AppStore): Set<string> {
  const ids = new Set<string>();
  if (s.settingsOpen) return ids;
  if (s.view === "focus" && s.focusedSessionId) ids.add(s.focusedSessionId);
  if (s.view === "orchestrator") for (const x of Object.values(s.sessions)) if (x.kind === "orchestrator") ids.add(x.id);
  if (s.view === "grid") for (const p of s.gridPanels) if (p.kind === "session") ids.add(p.sessionId);
  if (s.view === "focus" && !s.focusedSessionId && s.focusedProjectId) {
    for (const x of Object.values(s.sessions)) if (x.projectId === s.focusedProjectId) ids.add(x.id);
  }
  return ids;
}

export function Notices() {
  const { store } = usePlatform();
  const notices = useApp((s) => s.notices);
  const sessions = useApp((s) => s.sessions);
  const machines = useApp((s) => s.machines);
  const focused = useApp((s) => s.appFocused);
  const state = useApp((s) => s);

  useEffect(() => {
    if (!focused || notices.length === 0) return;
    const seen = visibleSessions(state);
    const gone = notices.filter((n) => seen.has(n.sessionId)).map((n) => n.sessionId);
    if (gone.length > 0) store.getState().dismissNotices(gone);
  }, [focused, notices, state, store]);

  if (notices.length === 0) return null;
  return (
    <div className="nv-notices" aria-live="polite">
      {notices.map((n) => {
        const machineId = sessions[n.sessionId]?.machine;
        const machine = machineId ? machines[machineId]?.name : undefined;
        return (
          <div key={n.sessionId + n.kind} className={"nv-notice nv-notice-" + n.kind} data-testid="notice">
            <button type="button" className="nv-notice-open" onClick={() => store.getState().focusSession(n.sessionId, { preferGrid: true })}>
              <span className="nv-notice-kind">{KIND_TEXT[n.kind as keyof typeof KIND_TEXT] ?? n.kind}</span>
              <span className="nv-notice-name">{n.name}</span>
              {machine && <span className="nv-faint">{machine}</span>}
            </button>
            <button type="button" className="nv-notice-close" aria-label="Dismiss" onClick={() => store.getState().dismissNotices([n.sessionId])}>
              ×
            </button>
          </div>
        );
      })}
    </div>
  );
}
