// Keeps the navigation history in step with the store: every store change that shows another
// screen is recorded; back and forward show the entry they land on. Runs on the page's loop.
import { useCallback, useEffect, useRef, useState } from "react";
import type { StoreApi } from "zustand/vanilla";
import type { AppStore } from "../../store/storeContext";
import { canStep, currentScreen, emptyHistory, record, screenExists, step, type NavHistory, type Screen } from "./navigation";

function show(store: StoreApi<AppStore>, s: Screen) {
  const a = store.getState();
  if (s.kind === "settings") {
    a.toggleSettings(true);
    return;
  }
  if (a.settingsOpen) a.toggleSettings(false);
  if (s.kind === "session") a.focusSession(s.id);
  else if (s.kind === "project") a.focusProject(s.id);
  else if (s.kind === "app") a.openApp(s.projectId, s.appId);
  else a.setView(s.kind);
}

export function useNavigation(store: StoreApi<AppStore>) {
  const history = useRef<NavHistory>(emptyHistory);
  const stepping = useRef(false);
  const [, setVersion] = useState(0);

  useEffect(() => {
    const first = currentScreen(store.getState());
    if (first) history.current = record(history.current, first, false);
    return store.subscribe((state, before) => {
      if (stepping.current) return;
      const next = currentScreen(state);
      if (!next) return;
      const updated = record(history.current, next, before.settingsOpen && !state.settingsOpen);
      if (updated !== history.current) {
        history.current = updated;
        setVersion((v) => v + 1);
      }
    });
  }, [store]);

  const go = useCallback(
    (dir: -1 | 1) => {
      const state = store.getState();
      const { history: cleaned, target } = step(history.current, dir, (s) => screenExists(state, s));
      history.current = cleaned;
      if (target) {
        stepping.current = true;
        try {
          show(store, target);
        } finally {
          stepping.current = false;
        }
      }
      setVersion((v) => v + 1);
    },
    [store],
  );

  const state = store.getState();
  const exists = (s: Screen) => screenExists(state, s);
  return {
    back: () => go(-1),
    forward: () => go(1),
    canBack: canStep(history.current, -1, exists),
    canForward: canStep(history.current, 1, exists),
  };
}
