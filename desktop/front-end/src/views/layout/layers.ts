// What counts as "something open above the page": every modal, dialog, overlay and menu (each
// raises the store's open-layer count while it is up), the waiting list, the usage drop-down, the
// palette and the settings. Every key handler that works across the page asks here first, so a
// single key never answers through something the user is looking at. Page's loop.
import { useLayoutEffect } from "react";
import { usePlatform } from "../../platform/context";
import type { AppState } from "../../store/storeState";

type Own = "inbox" | "palette" | "usage" | "settings";

/** True while anything is open above the page; `own` is left out (the layer a key toggles itself). */
export function layerAbove(s: Pick<AppState, "openLayers" | "inboxOpen" | "usageOpen" | "settingsOpen" | "paletteOpen" | "overlay">, own?: Own): boolean {
  return (
    s.openLayers > 0 ||
    (s.inboxOpen && own !== "inbox") ||
    (s.usageOpen && own !== "usage") ||
    (s.settingsOpen && own !== "settings") ||
    (s.paletteOpen && own !== "palette") ||
    s.overlay !== null
  );
}

/**
 * Counts the calling layer as open above the page while it is mounted and `open`: from before it is
 * first painted, so a key pressed the moment it shows never acts through it.
 */
export function useLayer(open = true): void {
  const { store } = usePlatform();
  useLayoutEffect(() => {
    if (!open) return;
    store.setState((s) => ({ openLayers: s.openLayers + 1 }));
    return () => store.setState((s) => ({ openLayers: Math.max(0, s.openLayers - 1) }));
  }, [store, open]);
}
