// Folds the store's change notifications caused by host events into one per frame. While an answer
// streams the host sends thousands of deltas a second; each one changes the state, and telling
// every subscribed view about each of them costs more than the page has (every selector of every
// mounted view runs per notification). The state itself still changes at once, so actions and
// `getState` always see every event; only the telling waits for the next frame. Changes made outside
// host events (what the user types, clicks) are told at once, together with any that were waiting,
// so an input bound to the store never lags a keystroke. Runs on the page's loop.
import type { StoreApi } from "zustand/vanilla";

export interface FrameClock {
  /** Runs the callback before the next paint; returns a cancel function. */
  nextFrame(callback: () => void): () => void;
}

/**
 * The page's frames, with a timer beside them: a hidden window gets no frames, and what it is told
 * must still catch up (a hidden page's timers run, if slowly).
 */
export const pageFrames: FrameClock = {
  nextFrame(callback) {
    let done = false;
    const once = () => {
      if (done) return;
      done = true;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      callback();
    };
    const frame = requestAnimationFrame(once);
    const timer = setTimeout(once, 100);
    return () => {
      done = true;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  },
};

export interface FoldedNotify {
  /** Runs `apply`; the notifications of the state changes it makes wait for the next frame. */
  folding(apply: () => void): void;
  /** Tells what waits now (tests, and before the page goes away). */
  flush(): void;
}

/** Puts the folding between the store and its subscribers. Subscribe after this, never before. */
export function foldNotifications<T>(store: StoreApi<T>, clock: FrameClock): FoldedNotify {
  type Listener = (state: T, previous: T) => void;
  const listeners = new Set<Listener>();
  let depth = 0;
  // The state the subscribers last heard of, while a change waits to be told.
  let waitingSince: { previous: T } | null = null;
  let cancel: (() => void) | null = null;

  const tell = (state: T, previous: T) => {
    for (const listener of [...listeners]) listener(state, previous);
  };
  const flush = () => {
    cancel?.();
    cancel = null;
    const waiting = waitingSince;
    waitingSince = null;
    if (waiting) tell(store.getState(), waiting.previous);
  };

  store.subscribe((state, previous) => {
    if (depth > 0) {
      if (!waitingSince) {
        waitingSince = { previous };
        cancel = clock.nextFrame(flush);
      }
      return;
    }
    const since = waitingSince ? waitingSince.previous : previous;
    cancel?.();
    cancel = null;
    waitingSince = null;
    tell(state, since);
  });
  store.subscribe = (listener: Listener) => {
    listeners.add(listener);
    return () => listeners.delete(listener);
  };

  return {
    folding(apply) {
      depth += 1;
      try {
        apply();
      } finally {
        depth -= 1;
      }
    },
    flush,
  };
}
