// Closes a small menu on Escape or a press outside it. Page's loop.
import { useEffect, useRef } from "react";

/** While `open`, Escape or a mouse press outside `inside` (a selector) calls `close`. */
export function useDismiss(open: boolean, inside: string, close: () => void): void {
  // `close` may be a fresh closure each render; the listeners call the latest one.
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const onEvent = (e: Event) => {
      if (e instanceof KeyboardEvent && e.key !== "Escape") return;
      if (e instanceof MouseEvent && (e.target as Element).closest(inside)) return;
      latest.current();
    };
    window.addEventListener("keydown", onEvent);
    window.addEventListener("mousedown", onEvent);
    return () => {
      window.removeEventListener("keydown", onEvent);
      window.removeEventListener("mousedown", onEvent);
    };
  }, [open, inside]);
}
