// The completion gust: a short full-window animation when a turn completes in a session the user
// is looking at while the application has the focus; a newer completion restarts it. Page's loop.
import { useEffect, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { isShown } from "../../store/selectors";

export const GUST_MS = 1_100;

export function CompletionGust() {
  const { store } = usePlatform();
  const completion = useApp((s) => s.completion);
  const [playing, setPlaying] = useState<number | null>(null);
  useEffect(() => {
    if (!completion) return;
    const s = store.getState();
    // The settings cover whatever screen is under them.
    const visible = !s.settingsOpen && isShown(s, completion.sessionId);
    if (visible && s.appFocused) setPlaying(completion.at);
  }, [completion, store]);
  // Timed by what plays, so a completion that does not play leaves a running gust its own end.
  useEffect(() => {
    if (playing === null) return;
    const t = setTimeout(() => setPlaying(null), GUST_MS);
    return () => clearTimeout(t);
  }, [playing]);
  if (playing === null) return null;
  return <div key={playing} className="nv-gust" aria-hidden="true" data-testid="completion-gust" data-at={playing} />;
}
