// What every group of store actions shares: the store's get and set, the injected timers and desktop
// alerts, and the bookkeeping that lives beside the state (event buffer, pending sends, recovery and
// saver generations). Runs on the page's loop.
import type { StoreApi } from "zustand/vanilla";
import type { Timers } from "../host/timers";
import type { AppState } from "./storeState";
import type { AppActions } from "./storeActions";
import type { BufferedEvents, StateTally } from "./sessionBook";
import { LocalNumbers } from "./timelineItems";
import type { DraftAttachment } from "./storeState";
import type { SessionState } from "../protocol/ids";
import type { FoldedNotify } from "./foldedNotify";

export type AppStore = AppState & AppActions;

/** What the window program offers the store for alerts; every member may fail. */
export interface DesktopAlerts {
  notify(title: string, body: string): Promise<void>;
  alert(kind: string, sound: boolean): Promise<void>;
  setBadge(count: number): Promise<void>;
  relaunch?(): Promise<void>;
}

export const silentDesktop: DesktopAlerts = {
  notify: async () => {},
  alert: async () => {},
  setBadge: async () => {},
};

export interface StoreTimings {
  recoveryWaitsMs: readonly number[];
  historyWaitsMs: readonly number[];
  saverWaitsMs: readonly number[];
  gitDebounceMs: number;
  handoffPollMs: number;
  handoffTurnWaitMs: number;
  handoffNoteWaitMs: number;
  reloadWindowMs: number;
}

export const defaultStoreTimings: StoreTimings = {
  recoveryWaitsMs: [1_000, 5_000, 30_000],
  historyWaitsMs: [1_000, 5_000, 30_000],
  saverWaitsMs: [1_000, 5_000, 30_000],
  gitDebounceMs: 800,
  handoffPollMs: 500,
  handoffTurnWaitMs: 600_000,
  handoffNoteWaitMs: 600_000,
  reloadWindowMs: 60_000,
};

export interface StoreDeps {
  timers: Timers;
  desktop: DesktopAlerts;
  timings: StoreTimings;
  /** The window's inner width, for the side column clamps. */
  windowWidth: () => number | undefined;
  /** One diagnostic line (malformed host answers). */
  log: (line: string) => void;
}

export interface PendingSend {
  sessionId: string;
  text: string;
  attachments: DraftAttachment[];
  previousState: SessionState;
}

export interface StoreInternals {
  ids: LocalNumbers;
  buffers: Map<string, BufferedEvents>;
  pendingSends: Map<number, PendingSend>;
  recoveryGeneration: number;
  touchedSets: Set<Set<string>>;
  unsubscribe: (() => void)[];
  attachGeneration: number;
  saver: { pending: Record<string, unknown> | null; inFlight: boolean; attempt: number; restoring: boolean; timer: unknown };
  handoffs: Set<string>;
  gitTimers: Map<string, unknown>;
  /** Projects whose folder went to the trash while their delete has not succeeded yet. */
  trashedProjectFolders: Set<string>;
  appsRefresh: { running: Promise<void> | null; again: Promise<void> | null };
  closedInstances: Set<string>;
  /** Folds the notifications of host events into one per frame, where the page gives frames. */
  fold: FoldedNotify | null;
  liveAt: number;
  reloads: Map<string, number[]>;
  inlineFrames: Map<string, { teardown(): Promise<void> | void }>;
  pinnedFrames: Map<string, { teardown(): Promise<void> | void }>;
  /** The start-up load in flight (one at a time) and the generation of its timed retries. */
  startup: { running: Promise<void> | null; retryGeneration: number };
  /**
   * Per session, the timeline items shown when the host's stream was lost (a resync), and whether the
   * host then listed the session as working. The next history page removes those of them it lacks
   * unless the session still works: what a lost stream showed but the host never stored.
   */
  resyncStale: Map<string, { items: Set<object>; hostWorking: boolean }>;
  /** Per session, the load of its first history page while none has come. */
  firstLoads: Map<string, Promise<void>>;
  /** Inline views being reopened (session id, line break, call id), so a second ask joins the first. */
  reopening: Map<string, Promise<void>>;
  /** Host lists whose malformed entries were already logged (once per list for the page's life). */
  loggedMalformed: Set<string>;
  /** Session state counts of the last summaries a state change was told for (badge, "all done"). */
  stateTally: StateTally | null;
}

export interface StoreCtx {
  get: () => AppStore;
  set: StoreApi<AppStore>["setState"];
  deps: StoreDeps;
  inner: StoreInternals;
}

export function newInternals(): StoreInternals {
  return {
    ids: new LocalNumbers(),
    buffers: new Map(),
    pendingSends: new Map(),
    recoveryGeneration: 0,
    touchedSets: new Set(),
    unsubscribe: [],
    attachGeneration: 0,
    saver: { pending: null, inFlight: false, attempt: 0, restoring: false, timer: null },
    handoffs: new Set(),
    gitTimers: new Map(),
    trashedProjectFolders: new Set(),
    appsRefresh: { running: null, again: null },
    closedInstances: new Set(),
    fold: null,
    liveAt: 0,
    reloads: new Map(),
    inlineFrames: new Map(),
    pinnedFrames: new Map(),
    startup: { running: null, retryGeneration: 0 },
    loggedMalformed: new Set(),
    reopening: new Map(),
    firstLoads: new Map(),
    resyncStale: new Map(),
    stateTally: null,
  };
}
