// The application store: one zustand store holding everything the front end knows about the agent host,
// with its actions. Views read it through selectors; tests drive it without React. Runs on the page's loop.
import { createStore, type StoreApi } from "zustand/vanilla";
import { realTimers } from "../host/timers";
import { initialState } from "./storeState";
import {
  defaultStoreTimings, newInternals, silentDesktop, type AppStore, type StoreCtx, type StoreDeps,
  type StoreInternals,
} from "./storeContext";
import { coreActions } from "./coreActions";
import { timelineActions } from "./timelineActions";
import { sessionActions } from "./sessionActions";
import { projectActions } from "./projectActions";
import { dataActions } from "./dataActions";
import { layoutActions } from "./layoutActions";
import { appViewActions } from "./appViewActions";
import { foldNotifications, type FrameClock } from "./foldedNotify";

export interface AppStoreHandle {
  store: StoreApi<AppStore>;
  /** Bookkeeping beside the state, for tests and the frame registries. */
  inner: StoreInternals;
}

export type StoreOverrides = Partial<Omit<StoreDeps, "timings">> & {
  timings?: Partial<StoreDeps["timings"]>;
  /** Given, host events tell the views once per frame of this clock; else at once. */
  frames?: FrameClock;
};

export function createAppStore(overrides: StoreOverrides = {}): AppStoreHandle {
  const deps: StoreDeps = {
    timers: overrides.timers ?? realTimers,
    desktop: overrides.desktop ?? silentDesktop,
    timings: { ...defaultStoreTimings, ...overrides.timings },
    windowWidth: overrides.windowWidth ?? (() => (typeof window === "undefined" ? undefined : window.innerWidth)),
    log: overrides.log ?? ((line) => console.warn(line)),
  };
  const inner = newInternals();
  const store = createStore<AppStore>()((set, get) => {
    const ctx: StoreCtx = { get, set, deps, inner };
    return {
      ...initialState(),
      ...coreActions(ctx),
      ...timelineActions(ctx),
      ...sessionActions(ctx),
      ...projectActions(ctx),
      ...dataActions(ctx),
      ...layoutActions(ctx),
      ...appViewActions(ctx),
    };
  });
  if (overrides.frames) inner.fold = foldNotifications(store, overrides.frames);
  return { store, inner };
}
