// The platform object the views receive through React context, the types of what it carries (the
// desktop system, the capability record, the relaunch interface), and the store hook. Runs on the
// page's loop.
import { createContext, useContext, type ReactNode } from "react";
import { useStore } from "zustand";
import type { StoreApi } from "zustand/vanilla";
import type { HostPlatform } from "../host/platform";
import type { AppStore } from "../store/storeContext";
import type { DesktopInfo, ShortcutKeys } from "./desktop";

export interface Platform {
  host: HostPlatform;
  desktop: DesktopInfo;
  system: DesktopSystem;
  capabilities: Capabilities;
  store: StoreApi<AppStore>;
  /** Times the views use; tests shorten them. */
  timings: ViewTimings;
  /** Only in keeper mode. */
  relaunch?: Relaunch;
}

export interface DesktopSystem {
  notify(title: string, body: string): Promise<void>;
  alert(kind: string, sound: boolean): Promise<void>;
  setBadge(count: number): Promise<void>;
  openInIde(path: string, line?: number): Promise<void>;
  openUrl(url: string): Promise<void>;
  pickDirectory(): Promise<string | null>;
  pickFile(options: { title: string; extensions: string[] }): Promise<string | null>;
  startWindowDrag(): Promise<void>;
  setWindowAppearance(theme: "dark" | "light" | null, background: string): void;
  onAppLink(handler: (link: string) => void): () => void;
}

export interface Capabilities {
  osNotifications: boolean;
  dockBadge: boolean;
  globalShortcuts: boolean;
  processSupervision: boolean;
  openInIde: boolean;
  windowControlsInset: number;
  shortcutKeys: ShortcutKeys;
  fileManagerName: string;
  frameDragEndInPage: boolean;
  /**
   * Whether the engine scrolls a box for the up arrow held with a modifier and for the wheel with
   * Ctrl held, as it does without them.
   */
  modifiersScroll: boolean;
}

/** Whether the window could relaunch into an installed update now, and if not, why. */
export interface Readiness {
  ready: boolean;
  reason: string;
  version?: string;
  bundlePath?: string;
}

/** The relaunch of a keeper-mode window into an installed update. */
export interface Relaunch {
  check(): Promise<Readiness>;
  relaunch(): Promise<void>;
  /** Passes `busy` of the first snapshot and of every later one (null when it is not a boolean). */
  watchBusy(callback: (busy: boolean | null) => void): () => void;
}

export interface ViewTimings {
  toastMs: number;
  markReadMs: number;
  /** How often the automatic update apply looks again. */
  applyCheckMs: number;
  /** The palette asks for message hits this long after the last keystroke. */
  paletteSearchMs: number;
  /** The usage indicator fetches again after this long. */
  usageRefreshMs: number;
  /** A tooltip shows after the pointer rests on its element this long. */
  tooltipMs: number;
}

export const defaultViewTimings: ViewTimings = { toastMs: 2_500, markReadMs: 3_000, applyCheckMs: 5_000, paletteSearchMs: 150, usageRefreshMs: 300_000, tooltipMs: 500 };

const PlatformContext = createContext<Platform | null>(null);

export function PlatformProvider({ platform, children }: { platform: Platform; children: ReactNode }) {
  return <PlatformContext.Provider value={platform}>{children}</PlatformContext.Provider>;
}

export function usePlatform(): Platform {
  const platform = useContext(PlatformContext);
  if (!platform) throw new Error("usePlatform was called outside of PlatformProvider");
  return platform;
}

export function useApp<T>(select: (state: AppStore) => T): T {
  return useStore(usePlatform().store, select);
}

/** One entry of what this window offers. */
export function useCapability<K extends keyof Capabilities>(key: K): Capabilities[K] {
  return usePlatform().capabilities[key];
}

export function useActions(): AppStore {
  return usePlatform().store.getState();
}
