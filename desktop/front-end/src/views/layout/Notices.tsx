// The notice cards at the top right: one per notice of the store, opening or dismissing it; notices
// of sessions visible on the current screen are dismissed at once while the application is
// focused. Page's loop.
import { useEffect } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { isShown } from "../../store/selectors";
import type { AppStore } from "../../store/storeContext";

const KIND_TEXT = { approval: "Awaiting approval", error: "Error", done: "Finished" } as const;

/** Sessions the current screen shows. */
function visibleSessions(s: AppStore): Set<string> {
  const ids = new Set<string>();
  if (s.settingsOpen) return ids;
  if (s.view === "focus" && s.focusedSessionId) ids.add(s.focusedSessionId);
  if (s.view === "orchestrator") for (const x of Object.values(s.sessions)) if (x.kind === "orchestrator") ids.add(x.id);
  // A screen of panels shows what the store counts as shown there: not hidden, and in its view.
  if (s.view === "grid") for (const p of s.gridPanels) if (p.kind === "session" && isShown(s, p.sessionId)) ids.add(p.sessionId);
  if (s.view === "focus" && !s.focusedSessionId && s.focusedProjectId) for (const id of Object.keys(s.sessions)) if (isShown(s, id)) ids.add(id);
  return ids;
}

/** The sessions with a notice that the current screen shows, as one text (stable while unchanged). */
function shownNoticeIds(s: AppStore): string {
  if (s.notices.length === 0) return "";
  const seen = visibleSessions(s);
  return s.notices.filter((n) => seen.has(n.sessionId)).map((n) => n.sessionId).join("\n");
}

function machineName(s: AppStore, sessionId: string): string | undefined {
  const id = s.sessions[sessionId]?.machine;
  return id ? s.machines[id]?.name : undefined;
}

// Each part subscribes to what it shows, so a streamed answer never draws the notices again.
export function Notices() {
  const { store } = usePlatform();
  const notices = useApp((s) => s.notices);
  const focused = useApp((s) => s.appFocused);
  const shown = useApp(shownNoticeIds);

  useEffect(() => {
    if (!focused || shown === "") return;
    store.getState().dismissNotices(shown.split("\n"));
  }, [focused, shown, store]);

  if (notices.length === 0) return null;
  return (
    <div className="nv-notices" aria-live="polite">
      {notices.map((n) => {
        return (
          <div key={n.sessionId + n.kind} className={"nv-notice nv-notice-" + n.kind} data-testid="notice">
            <button type="button" className="nv-notice-open" onClick={() => store.getState().focusSession(n.sessionId, { preferGrid: true })}>
              <span className="nv-notice-kind">{KIND_TEXT[n.kind as keyof typeof KIND_TEXT] ?? n.kind}</span>
              <span className="nv-notice-name">{n.name}</span>
              <NoticeMachine sessionId={n.sessionId} />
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

function NoticeMachine({ sessionId }: { sessionId: string }) {
  const machine = useApp((s) => machineName(s, sessionId));
  return machine ? <span className="nv-faint">{machine}</span> : null;
}
