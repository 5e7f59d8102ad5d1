// The application store: one zustand store holding everything the front end knows about the agent host,
// with its actions. Views read it through selectors; tests drive it without React. Runs on the page's loop.
import { createStore, type StateCreator, type StoreApi } from "zustand/vanilla";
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

/**
 * zustand merges a change with Object.assign onto an empty object. The store's state has a couple of
 * hundred keys (its actions live in it), and built that way each new state object ends up in the
 * engine's slow dictionary form: every change then cost tens of microseconds, paid once per host
 * event, thousands of times a second while an answer streams. A spread copies the state's shape
 * whole and stays fast (under a microsecond). Same rules as zustand's: a function is given the
 * state, a result identical to the state changes nothing, `replace` takes the value as it is.
 */
export function spreadMerge<T extends object>(creator: StateCreator<T>): StateCreator<T> {
  return (set, get, api) => {
    const setState: StoreApi<T>["setState"] = (partial: T | Partial<T> | ((state: T) => T | Partial<T>), replace?: boolean) => {
      const state = get();
      const next = typeof partial === "function" ? partial(state) : partial;
      if (Object.is(next, state)) return;
      if (replace === true || typeof next !== "object" || next === null) set(next as T, true);
      else set({ ...state, ...next }, true);
    };
    api.setState = setState;
    return creator(setState, get, api);
  };
}

export function createAppStore(overrides: StoreOverrides = {}): AppStoreHandle {
  const deps: StoreDeps = {
    timers: overrides.timers ?? realTimers,
    desktop: overrides.desktop ?? silentDesktop,
    timings: { ...defaultStoreTimings, ...overrides.timings },
    windowWidth: overrides.windowWidth ?? (() => (typeof window === "undefined" ? undefined : window.innerWidth)),
    log: overrides.log ?? ((line) => console.warn(line)),
  };
  const inner = newInternals();
  const store = createStore<AppStore>()(spreadMerge((set, get) => {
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
  }));
  if (overrides.frames) inner.fold = foldNotifications(store, overrides.frames);
  return { store, inner };
}
