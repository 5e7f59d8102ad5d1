// The keys and mouse buttons that work everywhere. The handler listens on the window in the bubble
// phase, so keys that a terminal or a field already handled (default prevented) stay theirs.
// Runs on the page's loop.
import { useEffect } from "react";
import { usePlatform } from "../platform/context";
import { nextWaiting, waitingList } from "../store/selectors";
import { inTerminal, isEditable, keyDigit, keyLetter } from "../views/layout/keys";
import { layerAbove } from "../views/layout/layers";
import type { NavControls } from "../views/layout/navigation";
import { sidebarFirstSessions } from "../views/sidebar/sidebarRules";

export function useGlobalKeys(nav: NavControls) {
  const { store, desktop } = usePlatform();
  const metaMod = desktop.shortcutKeys.join === "";

  useEffect(() => {
    const nextWaitingSession = () => {
      const s = store.getState();
      const next = nextWaiting(waitingList(s.sessions, Date.now()), s.focusedSessionId ?? undefined);
      if (next) s.focusSession(next.session.id, { preferGrid: true });
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const s = store.getState();
      const mod = metaMod ? e.metaKey : e.ctrlKey;
      const editable = isEditable(e.target);
      const letter = keyLetter(e);
      if (!e.isComposing && !e.shiftKey && !editable) {
        const back = metaMod ? e.metaKey && e.key === "[" : e.altKey && !e.ctrlKey && e.key === "ArrowLeft";
        const forward = metaMod ? e.metaKey && e.key === "]" : e.altKey && !e.ctrlKey && e.key === "ArrowRight";
        if ((back || forward) && !layerAbove(s, "settings")) {
          e.preventDefault();
          if (back) nav.back();
          else nav.forward();
          return;
        }
      }
      if (mod && !e.altKey) {
        if (inTerminal(e.target)) return;
        if (!e.shiftKey && letter === "k" && !layerAbove(s, "palette")) {
          e.preventDefault();
          s.togglePalette();
          return;
        }
        if (!e.shiftKey && letter === "i" && !layerAbove(s, "inbox")) {
          e.preventDefault();
          s.toggleInbox();
          return;
        }
        if (layerAbove(s)) return;
        if (!e.shiftKey && letter === "b") {
          e.preventDefault();
          s.togglePanel();
          return;
        }
        if (e.shiftKey && letter === "a") {
          e.preventDefault();
          nextWaitingSession();
          return;
        }
        const digit = keyDigit(e);
        if (!e.shiftKey && digit !== null) {
          // The N-th project as the sidebar shows it, and its first row.
          const first = sidebarFirstSessions(Object.values(s.projects), Object.values(s.sessions), s.machines)[digit - 1];
          if (first) {
            e.preventDefault();
            s.focusSession(first);
          }
          return;
        }
      }
      if (e.key === "Escape" && !editable && s.inboxOpen && !layerAbove(s, "inbox")) s.toggleInbox(false);
    };
    const onMouseDown = (e: MouseEvent) => {
      if (e.button === 3 || e.button === 4) e.preventDefault();
    };
    const onMouseUp = (e: MouseEvent) => {
      if ((e.button === 3 || e.button === 4) && layerAbove(store.getState(), "settings")) return;
      if (e.button === 3) {
        e.preventDefault();
        nav.back();
      } else if (e.button === 4) {
        e.preventDefault();
        nav.forward();
      }
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("mousedown", onMouseDown);
    window.addEventListener("mouseup", onMouseUp);
    window.addEventListener("qv:next-waiting", nextWaitingSession);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("mousedown", onMouseDown);
      window.removeEventListener("mouseup", onMouseUp);
      window.removeEventListener("qv:next-waiting", nextWaitingSession);
    };
  }, [store, nav, metaMod]);
}
