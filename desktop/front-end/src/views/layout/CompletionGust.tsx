// The completion gust: a short full-window animation when a turn completes in a session the user
// is looking at while the application has the focus; a newer completion restarts it. Page's loop.
import { useEffect, useState } from "react";
import { useApp, usePlatform } from "../../app/context";

export const GUST_MS = 1_100;

export function CompletionGust() {
  const { store } = usePlatform();
  const completion = useApp((s) => s.completion);
  const [playing, setPlaying] = useState<number | null>(null);
  useEffect(() => {
    if (!completion) return;
    const s = store.getState();
    const visible =
      !s.settingsOpen &&
      ((s.view === "focus" && s.focusedSessionId === completion.sessionId) ||
        (s.view === "grid" && s.gridPanels.some((p) => p.kind === "session" && p.sessionId === completion.sessionId)) ||
        (s.view === "orchestrator" && s.sessions[completion.sessionId]?.kind === "orchestrator"));
    if (!visible || !s.appFocused) return;
    setPlaying(completion.at);
    const t = setTimeout(() => setPlaying(null), GUST_MS);
    return () => clearTimeout(t);
  }, [completion, store]);
  if (playing === null) return null;
  return <div key={playing} className="nv-gust" aria-hidden="true" data-testid="completion-gust" />;
}
