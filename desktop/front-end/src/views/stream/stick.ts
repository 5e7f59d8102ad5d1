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

/** What a key pressed on the list asks of it: to scroll up, to go to the bottom, or neither. */
export type ScrollKey = "up" | "bottom" | null;

/**
 * The keys that scroll a focused list up or to its end. A key held with a shortcut's modifier is a
 * shortcut, not a scroll; Shift goes only with Space, whose scroll it turns upwards. Where the
 * engine scrolls a line up for the up arrow whatever modifier is held (`modifiersScroll`), the up
 * arrow scrolls with any.
 */
export function scrollKey(
  e: { key: string; shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean },
  modifiersScroll = false,
): ScrollKey {
  if (e.key === "ArrowUp" && modifiersScroll) return "up";
  if (e.ctrlKey || e.altKey || e.metaKey) return null;
  if (e.key === " ") return e.shiftKey ? "up" : null;
  if (e.shiftKey) return null;
  if (e.key === "PageUp" || e.key === "ArrowUp" || e.key === "Home") return "up";
  return e.key === "End" ? "bottom" : null;
}
