// Following the bottom: the stick decision for each scroll. Within 80 px of the bottom the view
// sticks; while sticking it keeps sticking unless the position dropped more than 4 px below the
// highest one seen. At the very bottom the remembered position is the bottom itself: content that
// grew since then moved the bottom down, and a reader scrolling up from it must count as a drop.
// A view that let go sticks again only when it comes back down near the bottom: a reader's scroll up
// passes through the last 80 px as well. Pure.

export const STICK_WITHIN = 80;
export const HYSTERESIS = 4;

export interface StickState {
  sticking: boolean;
  /** The highest scroll position seen while sticking. */
  high: number;
}

export function onScroll(state: StickState, top: number, scrollHeight: number, clientHeight: number): StickState {
  const fromBottom = scrollHeight - clientHeight - top;
  if (fromBottom <= STICK_WITHIN && (state.sticking || top > state.high)) {
    return { sticking: true, high: fromBottom <= 1 ? top : Math.max(state.high, top) };
  }
  if (state.sticking && top >= state.high - HYSTERESIS) return { sticking: true, high: Math.max(state.high, top) };
  return { sticking: false, high: top };
}
